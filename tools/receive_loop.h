// The listener's reading loop, kept apart from the library, the output and
// the clock so that tests can drive it step by step.
//
// A read waits up to its time limit for data, except once the peer's FIN has
// arrived while a segment is still missing: then every read returns
// ZORV_ER_TIMEOUT at once until the segment comes. Reading again at once
// would spin a core, so a read that brings nothing is followed by a pause
// that doubles, from kFirstIdlePauseMs up to kMaxIdlePauseMs, for as long as
// nothing comes; data resets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr uint32_t kFirstIdlePauseMs = 5;
constexpr uint32_t kMaxIdlePauseMs = 100;

struct ReceiveSteps {
    // One read into buf: the bytes copied (at least 1) or a ZORV_ER_* result.
    std::function<int(char *buf, uint32_t size)> read;
    // Writes all n bytes; false, with errno set, on failure.
    std::function<bool(const char *buf, size_t n)> write;
    std::function<void(uint32_t ms)> pause;
    // Called after every read with the bytes received so far.
    std::function<void(uint64_t total)> progress;
};

struct ReceiveOutcome {
    // ZORV_ER_END_OF_DATA when the whole stream arrived; 0 when writing
    // failed; else the read result that ended the stream early.
    int result = 0;
    int writeError = 0;  // errno of the failed write
    uint64_t bytes = 0;  // bytes written
};

// Reads until the end of the stream, a read error or a failed write.
ReceiveOutcome ReceiveStream(const ReceiveSteps &steps, size_t bufferSize);
