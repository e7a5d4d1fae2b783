// Session lifetime: closing while other threads are inside calls, and the
// loopback timer threads coming and going with their pairs.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pelu/pelu_test_util.h"

namespace {

using pelu_test::Pair;
using pelu_test::ThreadCount;
using pelu_test::WriteSeq;

// The count is taken before the loop and again after 100 pairs, so a timer left behind by even one
// round would show in the final comparison.
TEST(TimerThreads, AreJoinedWhenBothEndsClose) {
    const std::size_t before = pelu_test::BaselineThreadCount();
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    // One direction is timed by delay and the other by jitter, yet the check below expects a
    // single extra thread: the two directions share the timer.
    cfg.aToB.delayMs = 1;
    cfg.bToA.jitterMs = 2;
    for (int i = 0; i < 100; ++i) {
        int a = -1;
        int b = -1;
        ASSERT_EQ(PELU_Loopback_Create(&cfg, &a, &b), 0);
        ASSERT_EQ(PELU_Session_Channel_ON(b, 1), 0);
        ASSERT_EQ(WriteSeq(a, 1, 1), 64);  // starts the pair's timer
        ASSERT_EQ(WriteSeq(b, 1, 1), 64);
        if (i == 0) {
            EXPECT_EQ(ThreadCount(), before + 1) << "one timer thread per pair";
        }
        // Alternate which end goes first; the timer must outlive the first.
        ASSERT_EQ(PELU_Session_Close(i % 2 == 0 ? a : b), 0);
        ASSERT_EQ(PELU_Session_Close(i % 2 == 0 ? b : a), 0);
    }
    // Nothing here waits between the last close and this count, so the second PELU_Session_Close
    // of a pair has to join the timer before it returns.
    EXPECT_EQ(ThreadCount(), before);
}

TEST(TimerThreads, AreNotStartedForACleanLink) {
    const std::size_t before = pelu_test::BaselineThreadCount();
    Pair pair;
    pair.On(1);
    for (std::uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i), 64);
    }
    // The pair is still open here, so an unchanged count means no timer is running, not that one
    // was started and joined again at close.
    EXPECT_EQ(ThreadCount(), before);
}

struct ConcurrentCloseCase {
    std::string name;
    bool delayed;
    bool closePeerFirst;
};

void PrintTo(const ConcurrentCloseCase &c, std::ostream *os) {
    *os << c.name;
}

class CloseUnderLoad : public ::testing::TestWithParam<ConcurrentCloseCase> {};

TEST_P(CloseUnderLoad, EveryThreadEndsWithClosed) {
    const ConcurrentCloseCase &c = GetParam();
    for (int round = 0; round < 10; ++round) {
        PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
        if (c.delayed) {
            cfg.aToB.delayMs = 1;
            cfg.aToB.jitterMs = 3;
            cfg.aToB.reorderRate = 0.1;
            cfg.bToA.bandwidthBytesPerSec = 10'000'000;
        }
        cfg.aToB.lossRate = 0.01;
        cfg.bToA.duplicateRate = 0.01;
        int a = -1;
        int b = -1;
        ASSERT_EQ(PELU_Loopback_Create(&cfg, &a, &b), 0);
        // Both channels must be on at both ends before a reader starts, or its loop would end with
        // PELU_ER_CH_NOT_ON instead of the closed code.
        for (unsigned char ch = 1; ch <= 2; ++ch) {
            ASSERT_EQ(PELU_Session_Channel_ON(a, ch), 0);
            ASSERT_EQ(PELU_Session_Channel_ON(b, ch), 0);
        }

        std::atomic<int> running{0};
        std::vector<std::thread> threads;
        // Two readers, two writers and one settings thread per end make 2 * (2 * 2 + 1) = 10
        // threads.
        for (int sid : {a, b}) {
            for (unsigned char ch = 1; ch <= 2; ++ch) {
                // sid and ch are copied because the loops move on while the thread runs; running
                // is shared by reference and outlives the threads, which are joined before the
                // round ends.
                threads.emplace_back([sid, ch, &running] {
                    ++running;
                    char buf[2048];
                    int r;
                    do {
                        r = PELU_Session_Read(sid, buf, sizeof buf, 50, ch);
                    } while (r >= 0 || r == PELU_ER_READ_TIMEOUT);
                    // The same code is expected at both ends, whether the session was closed here
                    // or by its peer.
                    EXPECT_EQ(r, PELU_ER_SESSION_CLOSE_BY_REMOTE);
                });
                threads.emplace_back([sid, ch, &running] {
                    ++running;
                    std::uint32_t seq = 0;
                    int r;
                    do {
                        r = WriteSeq(sid, ch, seq++, 1000);
                    } while (r >= 0);
                    EXPECT_EQ(r, PELU_ER_SESSION_CLOSE_BY_REMOTE);
                });
            }
            threads.emplace_back([sid, &running] {
                ++running;
                SessionInfo info;
                PELU_LinkCounters counters;
                while (PELU_Session_Check(sid, &info) == 0) {
                    // Results are ignored since a close can fall between the check above and any
                    // of these calls; what counts is that they return.
                    AT(sid, ZORV_QUERY_GUARD);
                    RT(sid, ZORV_QUERY_GUARD);
                    PELU_Loopback_GetCounters(sid, &counters);
                    // Channel 3 has no reader, so switching it races with the close without ending
                    // a read loop through PELU_ER_CH_NOT_ON.
                    PELU_Session_Channel_OFF(sid, 3);
                    PELU_Session_Channel_ON(sid, 3);
                }
            });
        }
        // A thread adds itself before its first call, so reaching 10 means started, not yet inside
        // a call; the sleep below gives them time to get there.
        while (running < static_cast<int>(threads.size())) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int first = c.closePeerFirst ? b : a;
        const int second = c.closePeerFirst ? a : b;
        EXPECT_EQ(PELU_Session_Close(first), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(PELU_Session_Close(second), 0);
        for (std::thread &t : threads) {
            t.join();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, CloseUnderLoad,
                         ::testing::Values(ConcurrentCloseCase{"CleanFirstEndFirst", false, false},
                                           ConcurrentCloseCase{"CleanSecondEndFirst", false, true},
                                           ConcurrentCloseCase{"TimedFirstEndFirst", true, false},
                                           ConcurrentCloseCase{"TimedSecondEndFirst", true, true}),
                         [](const ::testing::TestParamInfo<ConcurrentCloseCase> &info) {
                             return info.param.name;
                         });

TEST(CloseUnderLoad, BothEndsClosedAtOnceFromTwoThreads) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.delayMs = 1;
    cfg.bToA.delayMs = 1;
    const std::size_t before = pelu_test::BaselineThreadCount();
    for (int round = 0; round < 50; ++round) {
        int a = -1;
        int b = -1;
        ASSERT_EQ(PELU_Loopback_Create(&cfg, &a, &b), 0);
        ASSERT_EQ(WriteSeq(a, 1, 1), 64);
        std::atomic<bool> go{false};
        std::thread ta([&] {
            // Spinning without a yield lets both threads leave the loop at nearly the same moment,
            // so the two closes overlap as far as possible.
            while (!go) {
            }
            EXPECT_EQ(PELU_Session_Close(a), 0);
        });
        std::thread tb([&] {
            while (!go) {
            }
            EXPECT_EQ(PELU_Session_Close(b), 0);
        });
        go = true;
        ta.join();
        tb.join();
    }
    EXPECT_EQ(ThreadCount(), before);
}

// A custom session whose callbacks count how often they are entered.
std::atomic<int> gCallbacks{0};
int CountingWrite(void *, unsigned char, const char *, int length) {
    ++gCallbacks;
    return length;
}
int CountingRead(void *, unsigned char, char *, int, unsigned int) {
    // Counted on entry and before the sleep, so a callback begun before the close is already in
    // the total when the test samples it.
    ++gCallbacks;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return PELU_ER_READ_TIMEOUT;
}

TEST(CloseUnderLoad, NoCustomCallbackRunsAfterCloseReturns) {
    PELU_SessionOps ops{};
    ops.Write = CountingWrite;
    ops.Read = CountingRead;
    const int sid = PELU_Session_Create_Custom(&ops, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> running{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([sid, i, &running] {
            ++running;
            char buf[16];
            int r;
            do {
                // Even threads read and odd ones write, two of each; timeouts and full writes both
                // keep the loop going until the close is reported.
                r = i % 2 == 0 ? PELU_Session_Read(sid, buf, sizeof buf, 10, 1)
                               : PELU_Session_Write(sid, buf, sizeof buf, 1);
            } while (r != PELU_ER_SESSION_CLOSE_BY_REMOTE);
        });
    }
    while (running < 4) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(PELU_Session_Close(sid), 0);
    // Must be sampled after the close returns and before the joins: the threads may still be
    // calling in, and a callback entered from now on would make the final count larger.
    const int atClose = gCallbacks;
    for (std::thread &t : threads) {
        t.join();
    }
    // Without this the equality below would also hold if no callback had ever run.
    EXPECT_GT(atClose, 0);
    EXPECT_EQ(gCallbacks, atClose);
}

}  // namespace
