/* Built with stdcall as the default calling convention (-mrtd, what /Gz is
 * to Visual C++) and linked against an import library. Every function and
 * callback of both headers must still be cdecl, or this program does not
 * compile (a PFN_ type or a callback that differs from its function) or
 * moves its stack pointer on a call. */
#include <stdio.h>
#include <string.h>

#include "api_table.h"

/* Each PFN_ type is the type of its function (an error under -Werror when
 * the conventions differ). */
#define SAME_TYPE(name)        \
    do {                       \
        PFN_##name p_ = &name; \
        (void)p_;              \
    } while (0)

static void CheckTypes(void) {
    SAME_TYPE(ZORV_Initialize);
    SAME_TYPE(ZORV_DeInitialize);
    SAME_TYPE(ZORV_Set_Max_Channel_Number);
    SAME_TYPE(ZORV_GetZORVApiVer);
    SAME_TYPE(ZORV_Create);
    SAME_TYPE(ZORV_Destroy);
    SAME_TYPE(ZORV_Status_Check);
    SAME_TYPE(ZORV_Write);
    SAME_TYPE(ZORV_Write_UrgentData);
    SAME_TYPE(ZORV_Read);
    SAME_TYPE(PELU_Session_Write);
    SAME_TYPE(PELU_Session_Read);
    SAME_TYPE(PELU_Session_Check);
    SAME_TYPE(PELU_Session_Channel_ON);
    SAME_TYPE(PELU_Session_Channel_OFF);
    SAME_TYPE(AT);
    SAME_TYPE(RT);
    SAME_TYPE(PELU_Session_Close);
    SAME_TYPE(PELU_Session_Create_Custom);
    SAME_TYPE(PELU_Loopback_DefaultConfig);
    SAME_TYPE(PELU_Loopback_Create);
    SAME_TYPE(PELU_Loopback_FailWrites);
    SAME_TYPE(PELU_Loopback_FailReads);
    SAME_TYPE(PELU_Loopback_SetLinkQuality);
    SAME_TYPE(PELU_Loopback_SetSessionMode);
    SAME_TYPE(PELU_Loopback_SetPollInterval);
    SAME_TYPE(PELU_Loopback_SetImpairment);
    SAME_TYPE(PELU_Loopback_GetCounters);
    SAME_TYPE(PELU_Udp_DefaultOptions);
    SAME_TYPE(PELU_Udp_Listen);
    SAME_TYPE(PELU_Udp_ListenerPort);
    SAME_TYPE(PELU_Udp_Accept);
    SAME_TYPE(PELU_Udp_CloseListener);
    SAME_TYPE(PELU_Udp_Connect);
    SAME_TYPE(PELU_Udp_GetCounters);
}

/* A caller-supplied session whose callbacks are built here, under the
 * stdcall default: the library calls them as the header declares. */
typedef struct Recorded {
    unsigned char chid;
    char data[8];
    int length;
} Recorded;

static int PELU_CALL RecordWrite(void *user, unsigned char ChID, const char *data, int length) {
    Recorded *r = (Recorded *)user;
    r->chid = ChID;
    r->length = length;
    memcpy(r->data, data, (size_t)length < sizeof r->data ? (size_t)length : sizeof r->data);
    return length;
}

static int PELU_CALL ReplayRead(void *user, unsigned char ChID, char *buffer, int size,
                                unsigned int timeoutMs) {
    const Recorded *r = (const Recorded *)user;
    (void)timeoutMs;
    if (ChID != r->chid || size < r->length) return PELU_ER_READ_TIMEOUT;
    memcpy(buffer, r->data, (size_t)r->length);
    return r->length;
}

static int PELU_CALL Quality(void *user) {
    (void)user;
    return 3;
}

static unsigned int PELU_CALL Interval(void *user) {
    (void)user;
    return 42;
}

static int CustomSession(void) {
    int failures = 0;
    Recorded rec = {0, {0}, 0};
    PELU_SessionOps ops = {RecordWrite, ReplayRead, NULL, NULL, NULL, Quality, Interval};
    int sid = -1;
    int r = 0;
    unsigned int rt = 0;
    char buf[8] = {0};
    ZORV_BALANCED(&failures, sid = PELU_Session_Create_Custom(&ops, &rec));
    if (sid < 0) return failures + 1;
    ZORV_BALANCED(&failures, r = PELU_Session_Write(sid, "abc", 3, 7));
    if (r != 3 || rec.chid != 7 || rec.length != 3 || memcmp(rec.data, "abc", 3) != 0) {
        fprintf(stderr, "custom write gave %d (ChID %u, %d bytes)\n", r, rec.chid, rec.length);
        ++failures;
    }
    ZORV_BALANCED(&failures, r = PELU_Session_Read(sid, buf, sizeof buf, 10, 7));
    if (r != 3 || memcmp(buf, "abc", 3) != 0) {
        fprintf(stderr, "custom read gave %d\n", r);
        ++failures;
    }
    ZORV_BALANCED(&failures, r = AT(sid, ZORV_QUERY_GUARD));
    ZORV_BALANCED(&failures, rt = RT(sid, ZORV_QUERY_GUARD));
    if (r != 3 || rt != 42) {
        fprintf(stderr, "AT gave %d, RT %u\n", r, rt);
        ++failures;
    }
    ZORV_BALANCED(&failures, PELU_Session_Close(sid));
    return failures;
}

int __cdecl main(void) {
    CheckTypes();
    const ApiTable api = {ZORV_GetZORVApiVer,
                          ZORV_Initialize,
                          ZORV_DeInitialize,
                          ZORV_Create,
                          ZORV_Write,
                          ZORV_Read,
                          ZORV_Status_Check,
                          ZORV_Destroy,
                          PELU_Loopback_DefaultConfig,
                          PELU_Loopback_Create,
                          PELU_Loopback_SetPollInterval,
                          PELU_Session_Close};
    int failures = CustomSession();
    /* Direct calls through the import library, before initialisation. */
    ChannelStatus status;
    char buf[4];
    int r = 0;
    ZORV_BALANCED(&failures, r = ZORV_Status_Check(-1, &status));
    if (r != ZORV_ER_NOT_INITIALIZED) ++failures;
    ZORV_BALANCED(&failures, r = ZORV_Read(-1, buf, sizeof buf, 0));
    if (r != ZORV_ER_NOT_INITIALIZED) ++failures;
    ZORV_BALANCED(&failures, ZORV_Write_UrgentData(ZORV_URGENT_GUARD, -1, "x", 1));
    ZORV_BALANCED(&failures, r = ZORV_Set_Max_Channel_Number(0));
    failures += ExchangeOverLoopback(&api);
    if (failures != 0) {
        fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    printf("stdcall default: every call balanced, callbacks and a loopback exchange work\n");
    return 0;
}
