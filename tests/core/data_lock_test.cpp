// The lock checks of debug and sanitizer builds: a function that needs
// ghDataMutex stops the process when it runs without it, and so does a
// thread that takes a mutex it holds or both mutexes at once. Release builds
// check nothing, so there the cases are skipped.
#include "state/data_lock.h"

#include <gtest/gtest.h>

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

}  // namespace
