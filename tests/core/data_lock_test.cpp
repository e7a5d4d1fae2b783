// The lock checks of debug and sanitizer builds: a function that needs
// ghDataMutex stops the process when it runs without it, and so does a
// thread that takes a mutex it holds or both mutexes at once. Release builds
// check nothing, so there the cases are skipped.
#include "state/data_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "protocol/segment_queue.h"
#include "support/library_fixture.h"
#include "transmit/rate.h"

namespace {

class DataLockTest : public PreparedSlotTest {
  protected:
    void SetUp() override {
#ifndef ZORV_LOCK_CHECKS
        GTEST_SKIP() << "lock checks are off in this build";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        PreparedSlotTest::SetUp();
    }
};

TEST_F(DataLockTest, WorkThatNeedsTheDataLockStopsWithoutIt) {
    EXPECT_DEATH(FlushWriteBuf(id_), "ghDataMutex not held");
    EXPECT_DEATH(AdaptRate(id_), "ghDataMutex not held");
    EXPECT_DEATH(__Queue_FIN(id_, nullptr), "ghDataMutex not held");
    // With the lock the same calls run.
    EXPECT_TRUE(Locked([&] { return FlushWriteBuf(id_); }));
}

TEST_F(DataLockTest, AMutexTakenTwiceOrBothAtOnceStops) {
    EXPECT_DEATH(
        {
            DataLock outer;
            DataLock inner;
        },
        "ghDataMutex taken twice");
    EXPECT_DEATH(
        {
            TableLock table;
            DataLock data;
        },
        "ghDataMutex taken with ghTableMutex held");
    EXPECT_DEATH(
        {
            DataLock data;
            TableLock table;
        },
        "ghTableMutex taken with ghDataMutex held");
}

// A send pass lets a queue of threads at the lock go first. The polls sleep
// through the caller's function, so no real time passes here.
class DataLockBacklogTest : public PreparedSlotTest {
  protected:
    static std::optional<DataLock> held;
    static int sleeps;
    static uint32_t sleptMs;
    static int releaseAfter;
    static int requeue;  // threads queued anew once the first queue has gone
    static std::vector<std::thread> later;

    // Waits, bounded, until exactly n threads wait for the lock.
    static void AwaitWaiters(int n) {
        for (int i = 0; i < 5000 && DataLockWaiters() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static void CountingSleep(uint32_t ms) {
        EXPECT_GE(ms, 1u);
        EXPECT_LE(ms, ZORV_LOCK_BACKLOG_POLL_MAX_MS);
        sleptMs += ms;
        if (++sleeps != releaseAfter) return;
        held.reset();
        // The queue drains on its own threads.
        AwaitWaiters(0);
        if (requeue == 0) return;
        // A new queue, as many channels keep one at the lock at all times.
        held.emplace();
        for (int i = 0; i < requeue; ++i) later.emplace_back([] { DataLock lock; });
        AwaitWaiters(requeue);
    }

    // Holds the lock, queues `waiters` threads behind it and runs one wait.
    int PollsBehind(int waiters, int release, int queueAgain) {
        sleeps = 0;
        sleptMs = 0;
        releaseAfter = release;
        requeue = queueAgain;
        held.emplace();
        std::vector<std::thread> queue;
        for (int i = 0; i < waiters; ++i) queue.emplace_back([] { DataLock lock; });
        AwaitWaiters(waiters);
        EXPECT_EQ(DataLockWaiters(), waiters);
        const int polls = WaitOutDataLockBacklog(CountingSleep);
        EXPECT_EQ(polls, sleeps);
        held.reset();
        for (auto &t : queue) t.join();
        for (auto &t : later) t.join();
        later.clear();
        return polls;
    }
};

std::optional<DataLock> DataLockBacklogTest::held;
int DataLockBacklogTest::sleeps = 0;
uint32_t DataLockBacklogTest::sleptMs = 0;
int DataLockBacklogTest::releaseAfter = 0;
int DataLockBacklogTest::requeue = 0;
std::vector<std::thread> DataLockBacklogTest::later;

TEST_F(DataLockBacklogTest, ASendPassLetsTheQueueItFoundGoFirst) {
    struct Case {
        int waiters;
        int releaseAfter;  // polls after which the lock is given up (0: never)
        int requeue;       // threads that queue anew after that
        int polls;         // -1: as many as the bound allows
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {1, 0, 0, 0},
        {ZORV_LOCK_BACKLOG - 1, 0, 0, 0},
        // A queue that drains: the pass goes on after the poll that saw it go.
        {ZORV_LOCK_BACKLOG, 3, 0, 3},
        // One that does not: the pass waits no longer than the bound.
        {ZORV_LOCK_BACKLOG + 2, 0, 0, -1},
        // Threads that queue after the pass began do not hold it back.
        {ZORV_LOCK_BACKLOG, 2, ZORV_LOCK_BACKLOG + 4, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.waiters << " waiting, " << c.requeue << " again");
        const int polls = PollsBehind(c.waiters, c.releaseAfter, c.requeue);
        if (c.polls >= 0) {
            EXPECT_EQ(polls, c.polls);
        } else {
            EXPECT_EQ(sleptMs, ZORV_LOCK_BACKLOG_WAIT_MS);
        }
    }
    EXPECT_EQ(DataLockWaiters(), 0);
}

// How long each poll of that wait sleeps: as long as the turns still to come
// take at the rate seen so far, so that a long queue costs the send worker a
// few wakes rather than one a millisecond.
TEST(BacklogPollTest, APollLastsAboutAsLongAsTheTurnsLeftTake) {
    struct Case {
        uint32_t left, done, slept, previous;
        uint32_t ms;
    };
    const Case cases[] = {
        // No turn seen yet: twice the last poll, up to the longest.
        {300, 0, 1, 1, 2},
        {300, 0, 7, 4, 8},
        {300, 0, 15, ZORV_LOCK_BACKLOG_POLL_MAX_MS, ZORV_LOCK_BACKLOG_POLL_MAX_MS},
        // 30 turns a millisecond: 90 left take 3 ms, and part of one rounds up.
        {90, 30, 1, 1, 3},
        {91, 30, 1, 1, 4},
        // Never shorter than 1 ms, nor longer than the longest poll.
        {1, 300, 1, 1, 1},
        {300, 1, 1, 1, ZORV_LOCK_BACKLOG_POLL_MAX_MS},
        // A product beyond 32 bits.
        {0xFFFFFFFFu, 1, ZORV_LOCK_BACKLOG_WAIT_MS, 1, ZORV_LOCK_BACKLOG_POLL_MAX_MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.left << " left, " << c.done << " done in " << c.slept << " ms");
        EXPECT_EQ(BacklogPollMs(c.left, c.done, c.slept, c.previous), c.ms);
    }
}

// A try takes only a free mutex; the spin of a waiter behind a queue rests
// on it, and a try that took a held mutex would let two threads in.
TEST(PlatformMutexTest, ATryTakesOnlyAFreeMutex) {
    PlatformMutex *mutex = PlatformMutexCreate();
    ASSERT_NE(mutex, nullptr);
    ASSERT_TRUE(PlatformMutexTryWait(mutex));
    bool taken = true;
    std::thread([&] { taken = PlatformMutexTryWait(mutex); }).join();
    EXPECT_FALSE(taken);
    PlatformMutexRelease(mutex);
    std::thread([&] {
        taken = PlatformMutexTryWait(mutex);
        if (taken) PlatformMutexRelease(mutex);
    }).join();
    EXPECT_TRUE(taken);
    PlatformMutexClose(mutex);
}

// A queue long enough that waiters spin, taken again and again, still goes
// through the lock one thread at a time.
TEST_F(DataLockBacklogTest, AQueueWithSpinningWaitersGoesThroughOneAtATime) {
    const int waiters = ZORV_LOCK_SPIN_QUEUE + 4;
    const int rounds = 50;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> passed{0};
    held.emplace();
    std::vector<std::thread> queue;
    for (int i = 0; i < waiters; ++i) {
        queue.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                DataLock lock;
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                inside.fetch_sub(1);
                ++passed;
            }
        });
    }
    for (int i = 0; i < 5000 && DataLockWaiters() < waiters; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(DataLockWaiters(), waiters);
    held.reset();
    for (auto &t : queue) t.join();
    EXPECT_EQ(passed.load(), waiters * rounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(DataLockWaiters(), 0);
}

}  // namespace
