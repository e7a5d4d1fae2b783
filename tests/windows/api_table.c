/*
 * Runs a ping/pong exchange over a loopback pair between two threads, with the library reached
 * through the caller's table and each table call wrapped in the stack check. The calling thread
 * makes the pair, initialises the library and only then starts the peer on the second session.
 * Both threads open channel 1 on their own session and trade one message each way. The peer counts
 * into its own Peer, and that count is added after the join, before de-initialisation and the
 * closing of the sessions.
 */
#include "api_table.h"

#include <stdio.h>
#include <string.h>

typedef struct Peer {
    const ApiTable *api;
    int sid;
    /* Written by the peer thread alone while it runs; the caller reads it after the join, so it
       needs no lock. */
    int failures;
} Peer;

/* The second end: opens, answers "ping" with "pong", closes. */
static void __cdecl PeerMain(void *raw) {
    Peer *peer = (Peer *)raw;
    const ApiTable *api = peer->api;
    int ch = -1;
    int n = 0;
    char buf[16] = {0};
    ZORV_BALANCED(&peer->failures, ch = api->Create(peer->sid, 5000, 1));
    if (ch < 0) {
        fprintf(stderr, "peer: ZORV_Create gave %d\n", ch);
        ++peer->failures;
        return;
    }
    ZORV_BALANCED(&peer->failures, n = api->Read(ch, buf, sizeof buf, 5000));
    if (n != 4 || memcmp(buf, "ping", 4) != 0) {
        fprintf(stderr, "peer: read %d bytes, not \"ping\"\n", n);
        ++peer->failures;
    }
    /* The reply goes out even after a wrong ping, so the other end gets its four bytes instead of
       waiting out its read. */
    ZORV_BALANCED(&peer->failures, n = api->Write(ch, "pong", 4));
    if (n != 4) ++peer->failures;
    ZORV_BALANCED(&peer->failures, n = api->Destroy(ch));
    if (n != 0) ++peer->failures;
}

int ExchangeOverLoopback(const ApiTable *api) {
    int failures = 0;
    int r = 0;
    int sidA = -1;
    int sidB = -1;
    PELU_LoopbackConfig cfg;

    ZORV_BALANCED(&failures, r = api->GetZORVApiVer());
    if (r != 0x01030700) {
        fprintf(stderr, "ZORV_GetZORVApiVer gave %x\n", (unsigned)r);
        ++failures;
    }
    ZORV_BALANCED(&failures, api->LoopbackDefaultConfig(&cfg));
    ZORV_BALANCED(&failures, r = api->LoopbackCreate(&cfg, &sidA, &sidB));
    if (r != 0) {
        fprintf(stderr, "PELU_Loopback_Create gave %d\n", r);
        return failures + 1;
    }
    /* A short handshake poll keeps the test quick. */
    ZORV_BALANCED(&failures, api->LoopbackSetPollInterval(sidA, 5));
    ZORV_BALANCED(&failures, api->LoopbackSetPollInterval(sidB, 5));
    ZORV_BALANCED(&failures, r = api->Initialize());
    if (r <= 0) {
        fprintf(stderr, "ZORV_Initialize gave %d\n", r);
        return failures + 1;
    }

    /* The thread works on this stack object, so the function must not return before the join; a
       failed Create below still falls through to it. */
    Peer peer = {api, sidB, 0};
    void *thread = TestThreadStart(PeerMain, &peer);
    if (thread == NULL) return failures + 1;

    int ch = -1;
    int n = 0;
    char buf[16] = {0};
    ChannelStatus status;
    ZORV_BALANCED(&failures, ch = api->Create(sidA, 5000, 1));
    if (ch >= 0) {
        ZORV_BALANCED(&failures, n = api->Write(ch, "ping", 4));
        if (n != 4) ++failures;
        ZORV_BALANCED(&failures, n = api->Read(ch, buf, sizeof buf, 5000));
        if (n != 4 || memcmp(buf, "pong", 4) != 0) {
            fprintf(stderr, "read %d bytes, not \"pong\"\n", n);
            ++failures;
        }
        ZORV_BALANCED(&failures, r = api->StatusCheck(ch, &status));
        if (r != 0 || status.nHeartbeatLimit != 10) {
            fprintf(stderr, "ZORV_Status_Check gave %d, limit %d\n", r, status.nHeartbeatLimit);
            ++failures;
        }
        ZORV_BALANCED(&failures, r = api->Destroy(ch));
        if (r != 0) ++failures;
    } else {
        fprintf(stderr, "ZORV_Create gave %d\n", ch);
        ++failures;
    }
    TestThreadJoin(thread);
    failures += peer.failures;

    ZORV_BALANCED(&failures, r = api->DeInitialize());
    if (r != 0) ++failures;
    ZORV_BALANCED(&failures, api->SessionClose(sidA));
    ZORV_BALANCED(&failures, api->SessionClose(sidB));
    return failures;
}
