/*
 * echo_client: sends bytes to echo_server and checks that each comes back.
 *
 *   echo_client HOST PORT BYTES [SEED]
 *
 * Connects to the server, opens ZORV channel 1, writes BYTES bytes of a
 * pattern that SEED (default 1) picks while reading the echo, and compares
 * every byte that comes back with what it sent. Clients with different
 * seeds send different bytes, so a server that mixed up two clients'
 * streams is caught. Exit status: 0 when all BYTES came back unchanged, 1
 * otherwise, 2 on a usage error.
 */
#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <stdio.h>
#include <stdlib.h>

#define CHANNEL 1
#define CONNECT_TIMEOUT_MS 10000u
#define CREATE_TIMEOUT_MS 10000
/* Reads while sending wait briefly; once everything is sent, longer. */
#define READ_WHILE_SENDING_MS 1
#define READ_TIMEOUT_MS 1000
/* Give up when the echo stops for this many reads in a row. */
#define MAX_IDLE_READS 30

/* The pattern byte at stream offset i for a seed. */
static unsigned char pattern(long long i, unsigned seed) {
    unsigned long long x = (unsigned long long)i * 2654435761u + seed * 40503u;
    return (unsigned char)(x ^ (x >> 13));
}

int main(int argc, char **argv) {
    char out[8 * 1024], in[16 * 1024];
    long long total, sent = 0, received = 0;
    unsigned seed = 1;
    int sid, channel, idle = 0, status = 1;
    long port;

    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: echo_client HOST PORT BYTES [SEED]\n");
        return 2;
    }
    port = strtol(argv[2], NULL, 10);
    total = strtoll(argv[3], NULL, 10);
    if (argc == 5) seed = (unsigned)strtoul(argv[4], NULL, 10);
    if (port < 1 || port > 65535 || total < 1) {
        fprintf(stderr, "echo_client: PORT must be 1..65535 and BYTES at least 1\n");
        return 2;
    }

    sid = PELU_Udp_Connect(argv[1], (unsigned short)port, CONNECT_TIMEOUT_MS, NULL);
    if (sid < 0) {
        fprintf(stderr, "echo_client: cannot reach %s port %ld (%d)\n", argv[1], port, sid);
        return 1;
    }
    if (ZORV_Initialize() < 0) {
        PELU_Session_Close(sid);
        return 1;
    }
    channel = ZORV_Create(sid, CREATE_TIMEOUT_MS, CHANNEL);
    if (channel < 0) {
        fprintf(stderr, "echo_client: ZORV_Create failed (%d)\n", channel);
        ZORV_DeInitialize();
        PELU_Session_Close(sid);
        return 1;
    }

    while (received < total && idle < MAX_IDLE_READS) {
        int n, i;
        if (sent < total) {
            int chunk =
                total - sent < (long long)sizeof out ? (int)(total - sent) : (int)sizeof out;
            for (i = 0; i < chunk; i++) out[i] = (char)pattern(sent + i, seed);
            if (ZORV_Write(channel, out, chunk) != chunk) {
                fprintf(stderr, "echo_client: ZORV_Write failed\n");
                break;
            }
            sent += chunk;
        }
        n = ZORV_Read(channel, in, (uint32_t)sizeof in,
                      sent < total ? READ_WHILE_SENDING_MS : READ_TIMEOUT_MS);
        if (n == ZORV_ER_TIMEOUT) {
            if (sent == total) idle++;
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "echo_client: ZORV_Read failed (%d)\n", n);
            break;
        }
        idle = 0;
        for (i = 0; i < n; i++) {
            if ((unsigned char)in[i] != pattern(received + i, seed)) {
                fprintf(stderr, "echo_client: byte %lld came back changed\n", received + i);
                total = -1; /* ends the loop; reported below */
                break;
            }
        }
        if (total < 0) break;
        received += n;
    }
    if (total > 0 && received == total) {
        printf("echo_client %u: %lld bytes echoed intact\n", seed, received);
        status = 0;
    } else if (total > 0) {
        fprintf(stderr, "echo_client: %lld of %lld bytes came back\n", received, total);
    }
    /* Every byte is back: closing now ends the server's read of the stream. */
    ZORV_Destroy(channel);
    ZORV_DeInitialize();
    PELU_Session_Close(sid);
    return status;
}
