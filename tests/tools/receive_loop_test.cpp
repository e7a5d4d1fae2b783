// The listener's reading loop on a scripted channel. The clock is fake: it
// moves only when the loop pauses, so a loop that reads again at once, and
// would spin on a real channel, shows up here as a count of reads.
#include "receive_loop.h"

#include <ZORVAPIs.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Far more reads than any paced loop makes in these scripts; a loop that
// spins is stopped here instead of running forever.
constexpr int kSpinGuard = 100000;

struct ScriptedChannel {
    // Answers one read at the fake time nowMs; a positive result copies that
    // many bytes of 'x'.
    std::function<int(uint64_t nowMs)> answer;
    uint64_t nowMs = 0;
    int reads = 0;
    std::vector<uint32_t> pauses;
    std::string written;
    int failWritesWith = 0;

    ReceiveOutcome Run() {
        ReceiveSteps steps;
        steps.read = [this](char *buf, uint32_t size) {
            if (++reads > kSpinGuard) return ZORV_ER_CHANNEL_STOPPED;
            const int r = answer(nowMs);
            if (r > 0) std::memset(buf, 'x', std::min<uint32_t>(size, static_cast<uint32_t>(r)));
            return r;
        };
        steps.write = [this](const char *buf, size_t n) {
            if (failWritesWith != 0) {
                errno = failWritesWith;
                return false;
            }
            written.append(buf, n);
            return true;
        };
        steps.pause = [this](uint32_t ms) {
            pauses.push_back(ms);
            nowMs += ms;
        };
        steps.progress = [](uint64_t) {};
        return ReceiveStream(steps, 4096);
    }
};

// The peer's FIN has arrived while a segment is still missing: every read
// returns the time-out at once, until the missing segment comes 3 s later.
TEST(ReceiveLoopTest, ReadsThatReturnAtOnceArePacedNotSpun) {
    ScriptedChannel ch;
    bool delivered = false;
    ch.answer = [&](uint64_t nowMs) {
        if (nowMs < 3000) return ZORV_ER_TIMEOUT;
        if (!delivered) {
            delivered = true;
            return 100;
        }
        return ZORV_ER_END_OF_DATA;
    };
    const ReceiveOutcome out = ch.Run();
    EXPECT_EQ(out.result, ZORV_ER_END_OF_DATA);
    EXPECT_EQ(out.bytes, 100u);
    EXPECT_EQ(ch.written, std::string(100, 'x'));
    // About ten reads a second once the pause has grown, a few more before.
    EXPECT_LE(ch.reads, static_cast<int>(3000 / kMaxIdlePauseMs) + 10);
    for (const uint32_t ms : ch.pauses) EXPECT_LE(ms, kMaxIdlePauseMs);
}

// After data the next idle read is followed by the shortest pause again, so
// a stream that resumes is read without the grown delay.
TEST(ReceiveLoopTest, DataResetsThePause) {
    ScriptedChannel ch;
    const std::vector<int> script = {ZORV_ER_TIMEOUT, ZORV_ER_TIMEOUT,    ZORV_ER_TIMEOUT, 10,
                                     ZORV_ER_TIMEOUT, ZORV_ER_END_OF_DATA};
    ch.answer = [&](uint64_t) { return script[static_cast<size_t>(ch.reads - 1)]; };
    const ReceiveOutcome out = ch.Run();
    EXPECT_EQ(out.result, ZORV_ER_END_OF_DATA);
    ASSERT_EQ(ch.pauses.size(), 4u);
    EXPECT_GT(ch.pauses[2], ch.pauses[0]);
    EXPECT_EQ(ch.pauses[3], kFirstIdlePauseMs);
}

// The loop ends on the first failed write, with its errno and nothing
// counted, and on a read error, with the bytes written until then.
TEST(ReceiveLoopTest, EndsOnAFailedWriteOrAReadError) {
    ScriptedChannel full;
    full.failWritesWith = ENOSPC;
    full.answer = [](uint64_t) { return 50; };
    const ReceiveOutcome wrote = full.Run();
    EXPECT_EQ(wrote.result, 0);
    EXPECT_EQ(wrote.writeError, ENOSPC);
    EXPECT_EQ(wrote.bytes, 0u);
    EXPECT_EQ(full.reads, 1);

    ScriptedChannel stopped;
    stopped.answer = [&](uint64_t) { return stopped.reads == 1 ? 70 : ZORV_ER_CHANNEL_STOPPED; };
    const ReceiveOutcome read = stopped.Run();
    EXPECT_EQ(read.result, ZORV_ER_CHANNEL_STOPPED);
    EXPECT_EQ(read.bytes, 70u);
}

}  // namespace
