/*
 * echo_server: sends every byte back to each of many clients at once.
 *
 *   echo_server PORT [CLIENTS]
 *
 * One UDP listener on PORT (0: any free port) accepts peers again and again;
 * each accepted peer is a session of its own, served by a thread of its own
 * that opens ZORV channel 1 on it and writes back whatever it reads, until
 * the client closes its end. With CLIENTS the server stops accepting after
 * that many and exits once they are served; without, it runs until killed.
 * Try it with echo_client, several at once:
 *
 *   ./echo_server 9000 &
 *   ./echo_client 127.0.0.1 9000 1000000 1 & ./echo_client 127.0.0.1 9000 1000000 2
 *
 * Exit status: 0 when every client was served to the end of its stream, 1
 * otherwise (with a message on standard error), 2 on a usage error.
 */
#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#define CHANNEL 1
/* Clients served at once; the channel table holds one channel for each. */
#define MAX_CLIENTS 64
/* A wait for the next peer is cut into slices, so the loop stays lively. */
#define ACCEPT_SLICE_MS 500u
#define CREATE_TIMEOUT_MS 10000
#define READ_TIMEOUT_MS 1000

struct client {
    int sid;
    int number;
    int ok; /* set by the client's thread when its stream ended well */
    pthread_t thread;
};

/* Echoes one client's stream. The client closes its end once it has read
 * every byte back, so the end of its stream is the end of the work. */
static void *serve_client(void *arg) {
    struct client *c = arg;
    char buffer[16 * 1024];
    long long echoed = 0;
    int channel = ZORV_Create(c->sid, CREATE_TIMEOUT_MS, CHANNEL);
    if (channel < 0) {
        fprintf(stderr, "echo_server: client %d: ZORV_Create failed (%d)\n", c->number, channel);
        PELU_Session_Close(c->sid);
        return NULL;
    }
    for (;;) {
        int n = ZORV_Read(channel, buffer, (uint32_t)sizeof buffer, READ_TIMEOUT_MS);
        if (n > 0) {
            /* ZORV_Write queues every byte it is given, or fails. */
            int w = ZORV_Write(channel, buffer, n);
            if (w != n) {
                fprintf(stderr, "echo_server: client %d: ZORV_Write failed (%d)\n", c->number, w);
                break;
            }
            echoed += n;
        } else if (n == ZORV_ER_TIMEOUT) {
            continue;
        } else {
            if (n == ZORV_ER_END_OF_DATA) {
                c->ok = 1;
            } else {
                fprintf(stderr, "echo_server: client %d: ZORV_Read failed (%d)\n", c->number, n);
            }
            break;
        }
    }
    ZORV_Destroy(channel);
    PELU_Session_Close(c->sid);
    fprintf(stderr, "echo_server: client %d: echoed %lld bytes%s\n", c->number, echoed,
            c->ok ? "" : ", cut short");
    return NULL;
}

int main(int argc, char **argv) {
    static struct client clients[MAX_CLIENTS];
    char *end = NULL;
    long port, wanted = 0;
    int listener, accepted = 0, served_ok = 0, i;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: echo_server PORT [CLIENTS]\n");
        return 2;
    }
    errno = 0;
    port = strtol(argv[1], &end, 10);
    if (errno != 0 || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "echo_server: PORT must be 0..65535\n");
        return 2;
    }
    if (argc == 3) {
        wanted = strtol(argv[2], &end, 10);
        if (*end != '\0' || wanted < 1 || wanted > MAX_CLIENTS) {
            fprintf(stderr, "echo_server: CLIENTS must be 1..%d\n", MAX_CLIENTS);
            return 2;
        }
    }

    ZORV_Set_Max_Channel_Number(MAX_CLIENTS);
    if (ZORV_Initialize() < 0) {
        fprintf(stderr, "echo_server: ZORV_Initialize failed\n");
        return 1;
    }
    /* One listener for every client: each PELU_Udp_Accept hands out the
     * session of the next peer that completed its handshake. */
    listener = PELU_Udp_Listen(NULL, (unsigned short)port, NULL);
    if (listener < 0) {
        fprintf(stderr, "echo_server: cannot listen on UDP port %ld (%d)\n", port, listener);
        ZORV_DeInitialize();
        return 1;
    }
    fprintf(stderr, "echo_server: listening on UDP port %d\n", PELU_Udp_ListenerPort(listener));

    /* This simple server keeps a slot per client for its whole life, so it
     * serves at most MAX_CLIENTS; a real one would reuse finished slots. */
    while (accepted < (wanted > 0 ? wanted : MAX_CLIENTS)) {
        struct client *c = &clients[accepted];
        int sid = PELU_Udp_Accept(listener, ACCEPT_SLICE_MS);
        if (sid == PELU_ER_NO_PEER) continue; /* nobody yet */
        if (sid < 0) {
            fprintf(stderr, "echo_server: PELU_Udp_Accept failed (%d)\n", sid);
            break;
        }
        c->sid = sid;
        c->number = accepted + 1;
        c->ok = 0;
        if (pthread_create(&c->thread, NULL, serve_client, c) != 0) {
            fprintf(stderr, "echo_server: cannot start a thread\n");
            PELU_Session_Close(sid);
            break;
        }
        accepted++;
    }
    PELU_Udp_CloseListener(listener);

    for (i = 0; i < accepted; i++) {
        pthread_join(clients[i].thread, NULL);
        served_ok += clients[i].ok;
    }
    ZORV_DeInitialize();
    fprintf(stderr, "echo_server: served %d of %d clients to the end\n", served_ok, accepted);
    return accepted > 0 && served_ok == accepted ? 0 : 1;
}
