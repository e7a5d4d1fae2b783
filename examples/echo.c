/*
 * echo: receives one ZORV stream over UDP and writes it to standard output.
 *
 *   echo PORT [CHANNEL]
 *
 * Listens on UDP port PORT (0: any free port), waits for one peer, opens ZORV
 * channel CHANNEL (default 1) on the session with it, and copies every byte
 * that arrives to standard output until the peer closes its end. For example,
 * in two terminals:
 *
 *   ./echo 9000 > received.bin
 *   zorvcat send 127.0.0.1 9000 file.bin
 *
 * Two libraries are at work. PELUAPIs makes the session: a pair of peers that
 * exchange datagrams, here over UDP, which may lose, duplicate or reorder
 * them. ZORVAPIs runs a channel on that session: the bytes that one peer
 * writes reach the other whole and in order.
 *
 * Exit status: 0 when the whole stream was received, 1 on an error (with a
 * message on standard error), 2 on a usage error.
 */
#include <PELUAPIs.h>
#include <ZORVAPIs.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* How long to wait for a peer to greet us, and then for it to open the same
 * channel, in milliseconds. */
#define ACCEPT_TIMEOUT_MS 30000u
#define CREATE_TIMEOUT_MS 10000

/* How long one ZORV_Read may wait for data. A read that times out is simply
 * retried: a peer that has gone away is noticed by the channel's heartbeat,
 * which ends the channel with an error instead. */
#define READ_TIMEOUT_MS 1000

/* A name for the error codes this program can meet, for the messages. */
static const char *error_name(int code) {
    switch (code) {
    case ZORV_ER_NOT_INITIALIZED: return "ZORV_ER_NOT_INITIALIZED";
    case ZORV_ER_ALREADY_INITIALIZED: return "ZORV_ER_ALREADY_INITIALIZED";
    case ZORV_ER_NO_FREE_CHANNEL: return "ZORV_ER_NO_FREE_CHANNEL";
    case ZORV_ER_OUT_OF_MEMORY: return "ZORV_ER_OUT_OF_MEMORY";
    case ZORV_ER_THREAD_CREATE_FAILED: return "ZORV_ER_THREAD_CREATE_FAILED";
    case ZORV_ER_MUTEX_CREATE_FAILED: return "ZORV_ER_MUTEX_CREATE_FAILED";
    case ZORV_ER_CHANNEL_STOPPED: return "ZORV_ER_CHANNEL_STOPPED";
    case ZORV_ER_TIMEOUT: return "ZORV_ER_TIMEOUT";
    case ZORV_ER_INVALID_CHANNEL: return "ZORV_ER_INVALID_CHANNEL";
    case ZORV_ER_END_OF_DATA: return "ZORV_ER_END_OF_DATA";
    case ZORV_ER_INVALID_ARGUMENT: return "ZORV_ER_INVALID_ARGUMENT";
    case PELU_ER_READ_TIMEOUT: return "PELU_ER_READ_TIMEOUT";
    case PELU_ER_INVALID_SID: return "PELU_ER_INVALID_SID";
    case PELU_ER_INVALID_ARGUMENT: return "PELU_ER_INVALID_ARGUMENT";
    case PELU_ER_OUT_OF_MEMORY: return "PELU_ER_OUT_OF_MEMORY";
    case PELU_ER_ADDRESS: return "PELU_ER_ADDRESS";
    case PELU_ER_NO_PEER: return "PELU_ER_NO_PEER";
    case PELU_ER_SOCKET: return "PELU_ER_SOCKET";
    case PELU_ER_CH_NOT_ON: return "PELU_ER_CH_NOT_ON";
    case PELU_ER_SESSION_CLOSE_BY_REMOTE: return "PELU_ER_SESSION_CLOSE_BY_REMOTE";
    case PELU_ER_REMOTE_TIMEOUT_DISCONNECT: return "PELU_ER_REMOTE_TIMEOUT_DISCONNECT";
    default: return "unknown error";
    }
}

/* Parses a whole decimal number in [0, max]; returns 0 on success. */
static int parse_number(const char *text, long max, long *out) {
    char *end = NULL;
    long value;
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) return -1;
    *out = value;
    return 0;
}

/* Copies the channel's stream to standard output. Returns 0 once the peer
 * has finished and every byte was read, or the error that ended the stream. */
static int copy_stream(int channel) {
    char buffer[64 * 1024];
    for (;;) {
        int n = ZORV_Read(channel, buffer, (uint32_t)sizeof buffer, READ_TIMEOUT_MS);
        if (n > 0) {
            if (fwrite(buffer, 1, (size_t)n, stdout) != (size_t)n) {
                fprintf(stderr, "echo: writing standard output failed\n");
                return -1;
            }
        } else if (n == ZORV_ER_TIMEOUT) {
            continue; /* nothing yet; the channel is still open */
        } else if (n == ZORV_ER_END_OF_DATA) {
            return 0; /* the peer closed its end after its last byte */
        } else {
            fprintf(stderr, "echo: ZORV_Read failed: %s (%d)\n", error_name(n), n);
            return n;
        }
    }
}

int main(int argc, char **argv) {
    long port, channel_number = 1;
    int listener, sid, channel, rc, status = 1;

    if (argc < 2 || argc > 3 || parse_number(argv[1], 65535, &port) != 0 ||
        (argc == 3 && parse_number(argv[2], 255, &channel_number) != 0)) {
        fprintf(stderr, "usage: echo PORT [CHANNEL]\n"
                        "  PORT     UDP port to listen on, 0 for any free port\n"
                        "  CHANNEL  ZORV channel number 0..255, default 1\n");
        return 2;
    }

    /* 1. A UDP session: listen on every local address, accept one peer. The
     *    listener could serve more; this echo closes it after the first, and
     *    the session keeps the socket. */
    listener = PELU_Udp_Listen(NULL, (unsigned short)port, NULL);
    if (listener < 0) {
        fprintf(stderr, "echo: cannot listen on UDP port %ld: %s (%d)\n", port,
                error_name(listener), listener);
        return 1;
    }
    /* Reported on standard error, since standard output carries the stream. */
    fprintf(stderr, "echo: listening on UDP port %d\n", PELU_Udp_ListenerPort(listener));

    sid = PELU_Udp_Accept(listener, ACCEPT_TIMEOUT_MS);
    if (sid < 0) {
        fprintf(stderr, "echo: no peer: %s (%d)\n", error_name(sid), sid);
        PELU_Udp_CloseListener(listener);
        return 1;
    }
    PELU_Udp_CloseListener(listener);

    /* 2. The channel library, then one channel on the session. ZORV_Create
     *    returns once the peer has opened the same channel number. */
    rc = ZORV_Initialize();
    if (rc < 0) {
        fprintf(stderr, "echo: ZORV_Initialize failed: %s (%d)\n", error_name(rc), rc);
    } else {
        channel = ZORV_Create(sid, CREATE_TIMEOUT_MS, (uint8_t)channel_number);
        if (channel < 0) {
            fprintf(stderr, "echo: ZORV_Create on channel %ld failed: %s (%d)\n",
                    channel_number, error_name(channel), channel);
        } else {
            /* 3. Read until the peer has finished. */
            if (copy_stream(channel) == 0) status = 0;
            /* Closing runs the close exchange with the peer. */
            ZORV_Destroy(channel);
        }
        ZORV_DeInitialize();
    }

    /* 4. The session, and the listener whose session it was. */
    PELU_Session_Close(sid);

    if (fflush(stdout) != 0) {
        fprintf(stderr, "echo: writing standard output failed\n");
        status = 1;
    }
    return status;
}
