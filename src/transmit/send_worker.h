// The send worker: a channel's clock. Each round it sends the heartbeat when
// due, counts the watchdog down and adapts the rate, turns staged bytes into
// a segment, and walks the sendList transmitting what is due within the
// budget, pacing itself with 20 ms sleeps between passes.
//
// The pieces of a round are separate functions so that tests can drive one
// walk, one heartbeat section or one whole round without threads, with a
// sleep function of their own.
#pragma once

#include <cstdint>

using SleepFunction = void (*)(uint32_t ms);

// Worker-local state of one send worker.
struct SendWorkerState {
    int32_t id;
    int32_t round;    // 0 .. nLoopsPerSecond - 1; heartbeat due at 0
    uint8_t expired;  // the watchdog ran out
    uint8_t failed;   // a heartbeat or segment write failed
    SleepFunction sleep;
};

enum SendExitReason {
    kSendKeepGoing = 0,
    kSendDrained,
    kSendWatchdog,
    kSendWriteFailed,
    kSendForceStop,
};

// Passes of one round in the regime used outside session mode 2.
constexpr int ZORV_SLOW_PASSES = 25;
constexpr uint32_t ZORV_PASS_SLEEP_MS = 20;

uint32_t _ZORVThreadSend(void *parameter);

SendWorkerState SendWorkerInit(int32_t id, SleepFunction sleep);

// Transmissions one pass may make while segments are queued: nBurst in the
// mode-2 regime, nBurst / 25 but at least 1 in the other regime.
uint32_t SendPassBudget(uint16_t burst, bool fastRegime);

// The exit tests, without the lock, in order; traces the one that holds.
SendExitReason SendExitTest(const SendWorkerState &st);

// Heartbeat, watchdog and rate step of a round, when due. Caller holds
// ghDataMutex.
void SendHeartbeatSection(SendWorkerState &st);

// One walk of the sendList with budget `budget` (in the fast regime the
// budget is nBurst, read anew after each node, and `budget` is ignored).
// Returns the number of transmissions counted against the budget. A failed
// write ends the walk and sets st.failed. Caller holds ghDataMutex.
uint32_t SendWalk(SendWorkerState &st, bool fastRegime, uint32_t budget);

// One whole round after the exit tests: takes and releases ghDataMutex and
// sleeps through st.sleep.
void SendWorkerRound(SendWorkerState &st);
