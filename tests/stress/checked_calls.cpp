/*
 * Wraps the library calls of the stress test: a CallWatch bounds the time, gCalls counts the call,
 * and the result is compared with the codes allowed for those arguments. A result outside that set
 * goes to Fail, yet the wrapper still returns it unchanged, so the caller decides how to go on. An
 * urgent write has no result to check.
 */
#include "stress/checked_calls.h"

#include <PELUAPIs.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "stress/call_watch.h"

uint64_t gSeed = 0;
std::atomic<int> gFailures{0};
std::atomic<uint64_t> gCalls{0};
std::shared_mutex gCreateGate;

void Fail(const char *format, ...) {
    // fetch_add returns the count before this failure, so failures 1 to 20 are printed and the
    // 21st is only counted.
    if (gFailures.fetch_add(1) >= 20) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "zorv_stress: FAIL (seed %llu): %s\n",
                 static_cast<unsigned long long>(gSeed), text);
}

bool IsSessionError(int r) {
    return OneOf(
        r, {PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_REMOTE_TIMEOUT_DISCONNECT, PELU_ER_CH_NOT_ON});
}

namespace {

bool IsInjectedWriteCode(int r) {
    return std::find(std::begin(kInjectedWriteCodes), std::end(kInjectedWriteCodes), r) !=
           std::end(kInjectedWriteCodes);
}

}  // namespace

int Create(int sid, int32_t timeout, uint8_t chid) {
    // The limit is the call's own timeout plus the slack: 700 ms gives 0.7 + 5 = 5.7 s. The id is
    // -1 because no channel exists yet.
    CallWatch watch("ZORV_Create", -1, timeout / 1000.0 + kSlackSeconds);
    ++gCalls;
    const int r = ZORV_Create(sid, timeout, chid);
    if (r < 0 &&
        !OneOf(r, {ZORV_ER_NO_FREE_CHANNEL, ZORV_ER_OUT_OF_MEMORY, ZORV_ER_THREAD_CREATE_FAILED,
                   ZORV_ER_TIMEOUT}) &&
        !IsSessionError(r)) {
        Fail("ZORV_Create(sid %d, chid %u) returned %d", sid, chid, r);
    }
    return r;
}

int Destroy(int id) {
    CallWatch watch("ZORV_Destroy", id, kDestroyLimitSeconds);
    ++gCalls;
    const int r = ZORV_Destroy(id);
    if (r != 0) Fail("ZORV_Destroy(%d) returned %d", id, r);
    return r;
}

int Status(int id, ChannelStatus *status) {
    CallWatch watch("ZORV_Status_Check", id, kSlackSeconds);
    ++gCalls;
    const int r = ZORV_Status_Check(id, status);
    if (r != 0 && r != ZORV_ER_CHANNEL_STOPPED) Fail("ZORV_Status_Check(%d) returned %d", id, r);
    // The fields are examined only after a result of 0. A missed count of 11, one above the limit,
    // still passes.
    if (r == 0 && (status->nHeartbeatLimit != 10 || status->nMissedHeartbeats < 0 ||
                   status->nMissedHeartbeats > 11)) {
        Fail("ZORV_Status_Check(%d): heartbeats %d of %d", id, status->nMissedHeartbeats,
             status->nHeartbeatLimit);
    }
    return r;
}

int Write(int id, const char *buffer, int32_t length) {
    CallWatch watch("ZORV_Write", id, kSlackSeconds);
    ++gCalls;
    const int r = ZORV_Write(id, buffer, length);
    // A write is all or nothing: 99 returned for 100 bytes is a failure. The middle clause ignores
    // the length, so a negative length may also meet a stopped channel or a session error.
    const bool documented =
        (length >= 0 && r == length) ||
        (r < 0 && (OneOf(r, {ZORV_ER_CHANNEL_STOPPED, ZORV_ER_INVALID_CHANNEL}) ||
                   IsSessionError(r) || IsInjectedWriteCode(r))) ||
        (length < 0 && r == ZORV_ER_INVALID_ARGUMENT);
    if (!documented) Fail("ZORV_Write(%d, %d bytes) returned %d", id, length, r);
    return r;
}

void WriteUrgent(int id, const char *buffer, int32_t length) {
    CallWatch watch("ZORV_Write_UrgentData", id, kSlackSeconds);
    ++gCalls;
    ZORV_Write_UrgentData(ZORV_URGENT_GUARD, id, buffer, length);
}

int Read(int id, char *buffer, uint32_t size, int32_t timeout, bool destroyMayRace) {
    // A negative timeout counts as 0 here, so such a read has only the slack to return in.
    CallWatch watch("ZORV_Read", id, std::max(timeout, 0) / 1000.0 + kSlackSeconds);
    ++gCalls;
    const int r = ZORV_Read(id, buffer, size, timeout);
    const bool documented =
        (r > 0 && static_cast<uint32_t>(r) <= size) ||
        OneOf(r, {ZORV_ER_CHANNEL_STOPPED, ZORV_ER_END_OF_DATA, ZORV_ER_TIMEOUT}) ||
        (buffer == nullptr && size > 0 && r == ZORV_ER_INVALID_ARGUMENT) ||
        (destroyMayRace && r == ZORV_ER_INVALID_CHANNEL);
    if (!documented) Fail("ZORV_Read(%d, %u bytes, %d ms) returned %d", id, size, timeout, r);
    return r;
}
