// The exported calls as the stress tester makes them: each one under the
// call watchdog and checked against the results that include/ZORVAPIs.h
// documents for it, plus the shared failure report and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <shared_mutex>

#include "ZORVAPIs.h"

// How far past its own limit a call may run: scheduling under sanitizers on
// a loaded machine, not the library's promise.
constexpr double kSlackSeconds = 5.0;
constexpr double kDestroyLimitSeconds = 30.0;
// The codes our fault injection makes failing session writes return.
constexpr int kInjectedWriteCodes[] = {-7, -31};

extern uint64_t gSeed;
extern std::atomic<int> gFailures;
extern std::atomic<uint64_t> gCalls;
// Creates hold this shared; a destroy that races a waiting read on the same
// channel holds it alone, so no slot is claimed again while that read runs.
extern std::shared_mutex gCreateGate;

// Reports a failed check (the first 20 are printed) with the seed.
void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline bool OneOf(int r, std::initializer_list<int> codes) {
    for (int c : codes) {
        if (r == c) return true;
    }
    return false;
}

bool IsSessionError(int r);

// Callers hold gCreateGate shared.
int Create(int sid, int32_t timeout, uint8_t chid);
// Expects 0: every channel is destroyed once, after its last other call.
int Destroy(int id);
int Status(int id, ChannelStatus *status);
int Write(int id, const char *buffer, int32_t length);
void WriteUrgent(int id, const char *buffer, int32_t length);
// destroyMayRace: ZORV_Destroy of this channel may be called while the read
// waits, and the header promises ZORV_ER_INVALID_CHANNEL then.
int Read(int id, char *buffer, uint32_t size, int32_t timeout, bool destroyMayRace = false);
