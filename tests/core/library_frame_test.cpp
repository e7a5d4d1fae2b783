// The library's frame: initialising and de-initialising, the version, the
// table size, the life cycle of a slot and the debug marker file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ZORVAPIs.h"
#include "protocol/segment_queue.h"
#include "state/channel_guard.h"
#include "state/library_state.h"
#include "state/memory.h"
#include "support/fault_injection.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

// Expected before, between and after initialisations alike. A change of the library's version has
// to be repeated here.
constexpr int kVersion = 0x01030700;

// The base fixture hands over an initialised library with a table of eight slots. A test may leave
// the library de-initialised, as the one that de-initialises twice does, so nothing here may count
// on a live table at teardown.
class LibraryFrameTest : public LibraryTest {
  protected:
    // Re-initialises with the given table size.
    void Reinitialise(uint32_t size) {
        // The table has to go first, because a new size is taken over only by the next
        // ZORV_Initialize. Pass 1 to ZORV_MAX_CHANNEL_LIMIT: for 0 the setter returns 0 but the
        // initialise returns the size it kept, so the last check would fail. A failed ASSERT
        // leaves only this helper, not the test that called it.
        ZORV_DeInitialize();
        ASSERT_EQ(ZORV_Set_Max_Channel_Number(size), static_cast<int>(size));
        ASSERT_EQ(ZORV_Initialize(), static_cast<int>(size));
    }
};

TEST_F(LibraryFrameTest, VersionIsTheSameInEveryState) {
    EXPECT_EQ(ZORV_GetZORVApiVer(), kVersion);
    ASSERT_EQ(ZORV_DeInitialize(), 0);
    EXPECT_EQ(ZORV_GetZORVApiVer(), kVersion);
    ASSERT_EQ(ZORV_Initialize(), 8);
    EXPECT_EQ(ZORV_GetZORVApiVer(), kVersion);
}

// A refused initialise must not build a second table: ids already handed out would then point into
// a table without their claims, and threads could hold two different mutexes for the same data.
TEST_F(LibraryFrameTest, SecondInitializeIsRefusedAndChangesNothing) {
    const int id = SlotClaim();
    ASSERT_EQ(id, 0);
    // Saved for comparison, since a replaced table or mutex would show only as a changed pointer.
    ChannelSlot *table = gChannels;
    PlatformMutex *tableMutex = ghTableMutex;
    PlatformMutex *dataMutex = ghDataMutex;
    EXPECT_EQ(ZORV_Initialize(), ZORV_ER_ALREADY_INITIALIZED);
    EXPECT_EQ(gChannels, table);
    EXPECT_EQ(ghTableMutex, tableMutex);
    EXPECT_EQ(ghDataMutex, dataMutex);
    EXPECT_EQ(gnMaxChannel, 8u);
    EXPECT_EQ(Slot(id).bInUse, 1);
    // Slot 0 is still taken, so the next claim gets 1. A rebuilt table would hand out 0 again.
    EXPECT_EQ(SlotClaim(), 1);
}

TEST_F(LibraryFrameTest, DeInitializeTwiceReportsNotInitialised) {
    EXPECT_EQ(ZORV_DeInitialize(), 0);
    EXPECT_EQ(ZORV_DeInitialize(), ZORV_ER_NOT_INITIALIZED);
    // The third call shows that a refused de-initialise leaves the state as it was.
    EXPECT_EQ(ZORV_DeInitialize(), ZORV_ER_NOT_INITIALIZED);
}

TEST_F(LibraryFrameTest, EveryCycleStartsWithAFreeTable) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Leave a reset slot behind: the next cycle must not see it.
        const int id = SlotClaim();
        ASSERT_EQ(id, 0);
        // The reset stores -1 in SID and allocates the buffers, so a slot carried over into the
        // next cycle would fail the SID and pReadBuf checks below.
        ASSERT_EQ(SlotReset(id), 0);
        ASSERT_EQ(ZORV_DeInitialize(), 0);
        ASSERT_EQ(ZORV_Initialize(), 8);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(Slot(i).bInUse, 0);
            EXPECT_EQ(Slot(i).SID, 0);
            EXPECT_EQ(Slot(i).pReadBuf, nullptr);
        }
    }
}

// Threads of different channels write their slots and guards all the time:
// a record that shared a cache line with its neighbour would make them wait
// for each other. Every record of every size of table starts on a line of
// its own, and the whole table is there, zeroed (a short block shows under
// AddressSanitizer).
TEST_F(LibraryFrameTest, EveryRecordOfTheTableStartsOnACacheLineOfItsOwn) {
    for (const uint32_t size : {1u, 3u, 8u, 128u, ZORV_MAX_CHANNEL_LIMIT}) {
        SCOPED_TRACE(size);
        Reinitialise(size);
        for (uint32_t i = 0; i < size; ++i) {
            const auto slot = reinterpret_cast<uintptr_t>(&Slot(static_cast<int32_t>(i)));
            const auto guard = reinterpret_cast<uintptr_t>(&gChannelGuards[i]);
            ASSERT_EQ(slot % kPlatformCacheLine, 0u) << "slot " << i;
            ASSERT_EQ(guard % kPlatformCacheLine, 0u) << "guard " << i;
            ASSERT_EQ(Slot(static_cast<int32_t>(i)).bInUse, 0);
            ASSERT_EQ(gChannelGuards[i].nCalls, 0u);
        }
        // The last record's last field lies inside the table.
        Slot(static_cast<int32_t>(size - 1)).sendIndexTail[ZORV_SEND_INDEX_BUCKETS - 1] = nullptr;
    }
    Reinitialise(8);
}

TEST_F(LibraryFrameTest, CallsThatNeedTheLibraryRefuseWhileItIsNotInitialised) {
    // A real session and an id that is valid in a table of eight leave the missing initialisation
    // as the reason to refuse. The calls therefore have to test the library's state before they
    // look at the channel.
    RecordingSession session;
    ASSERT_EQ(ZORV_DeInitialize(), 0);
    char buffer[8] = {};
    ChannelStatus status{};
    EXPECT_EQ(ZORV_DeInitialize(), ZORV_ER_NOT_INITIALIZED);
    EXPECT_EQ(ZORV_Create(session.sid(), 100, 1), ZORV_ER_NOT_INITIALIZED);
    EXPECT_EQ(ZORV_Destroy(0), ZORV_ER_NOT_INITIALIZED);
    EXPECT_EQ(ZORV_Write(0, buffer, 8), ZORV_ER_NOT_INITIALIZED);
    EXPECT_EQ(ZORV_Read(0, buffer, 8, 0), ZORV_ER_NOT_INITIALIZED);
    EXPECT_EQ(ZORV_Status_Check(0, &status), ZORV_ER_NOT_INITIALIZED);
    ZORV_Write_UrgentData(ZORV_URGENT_GUARD, 0, buffer, 8);  // must not reach the freed table
    // ZORV_Create has to give up before it switches the session channel, otherwise an entry would
    // be recorded here.
    EXPECT_TRUE(session.ChannelCalls().empty());
    ASSERT_EQ(ZORV_Initialize(), 8);
}

// One row for the setter: an accepted count is returned as it is, and a refused one leaves the
// earlier size in force.
struct CountCase {
    const char *name;
    uint32_t count;
    int result;
    int tableSize;  // what the next ZORV_Initialize returns
};

TEST_F(LibraryFrameTest, ChannelCountTakesEffectAtTheNextInitialize) {
    const CountCase cases[] = {
        {"zero keeps the size", 0, 0, 8},
        {"four", 4, 4, 4},
        {"one", 1, 1, 1},
        {"the upper bound", ZORV_MAX_CHANNEL_LIMIT, 4096, 4096},
        {"above the upper bound", ZORV_MAX_CHANNEL_LIMIT + 1, ZORV_ER_INVALID_ARGUMENT, 8},
        {"largest unsigned", 0xFFFFFFFFu, ZORV_ER_INVALID_ARGUMENT, 8},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted size outlives its table, so each row starts again from 8. Without this the
        // row above the upper bound would find the 4096 of the row before it and not the 8 it
        // expects.
        Reinitialise(8);
        ASSERT_EQ(ZORV_DeInitialize(), 0);
        // No table exists at this point. The next test makes the same call while one is in use.
        EXPECT_EQ(ZORV_Set_Max_Channel_Number(c.count), c.result);
        EXPECT_EQ(ZORV_Initialize(), c.tableSize);
    }
}

TEST_F(LibraryFrameTest, ChannelCountSetWhileInitialisedWaitsForTheNextTable) {
    EXPECT_EQ(ZORV_Set_Max_Channel_Number(4), 4);
    // gnMaxChannel describes the live table, so the requested 4 has to be kept apart from it.
    // Lowering it here would cut off slots 4 to 7 while they can still be in use.
    EXPECT_EQ(gnMaxChannel, 8u);
    // The table in use keeps all eight slots.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(SlotClaim(), i);
    EXPECT_EQ(SlotClaim(), -1);
    ASSERT_EQ(ZORV_DeInitialize(), 0);
    EXPECT_EQ(ZORV_Initialize(), 4);
}

TEST_F(LibraryFrameTest, ATableOfFourHasIdsZeroToThree) {
    Reinitialise(4);
    RecordingSession session;
    for (int i = 0; i < 4; ++i) {
        const int id = SlotClaim();
        ASSERT_EQ(id, i);
        ASSERT_EQ(SlotReset(id), 0);
        // No workers run in this test. The states and the write flag are set by hand so that the
        // write and the status check below accept the slot as a working channel.
        Slot(id).SID = session.sid();
        Slot(id).bRecvThreadState = ZORV_THREAD_RUNNING;
        Slot(id).bSendThreadState = ZORV_THREAD_RUNNING;
        Slot(id).bFlagAllowWrite = 1;
    }
    EXPECT_EQ(SlotClaim(), -1);
    // A fifth channel: refused before the session is touched.
    EXPECT_EQ(ZORV_Create(session.sid(), 100, 1), ZORV_ER_NO_FREE_CHANNEL);
    EXPECT_TRUE(session.ChannelCalls().empty());

    char buffer[4] = {1, 2, 3, 4};
    ChannelStatus status{};
    // Id 3 is the last one in a table of four, and has to work like any other.
    EXPECT_EQ(ZORV_Write(3, buffer, 4), 4);
    EXPECT_EQ(ZORV_Status_Check(3, &status), 0);
    // The two ids just outside the range 0 to 3, one on each side.
    for (int id : {4, -1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ZORV_Write(id, buffer, 4), ZORV_ER_INVALID_CHANNEL);
        EXPECT_EQ(ZORV_Read(id, buffer, 4, 0), ZORV_ER_INVALID_CHANNEL);
        EXPECT_EQ(ZORV_Status_Check(id, &status), ZORV_ER_INVALID_CHANNEL);
        EXPECT_EQ(ZORV_Destroy(id), ZORV_ER_INVALID_CHANNEL);
    }
    // Released directly, because ZORV_Destroy waits for both workers to end and nobody would ever
    // change these RUNNING states.
    for (int i = 0; i < 4; ++i) SlotRelease(i);
}

// ---------------------------------------------------------------- slots

TEST_F(LibraryFrameTest, ClaimTakesTheLowestFreeSlot) {
    EXPECT_EQ(SlotClaim(), 0);
    EXPECT_EQ(SlotClaim(), 1);
    EXPECT_EQ(SlotClaim(), 2);
    // Slots 1 and 2 are still held. The claim that follows returns 0 and not 3, so the search
    // begins at the front of the table each time and does not go on from the last id.
    SlotRelease(0);
    EXPECT_EQ(SlotClaim(), 0);
    SlotRelease(1);
    EXPECT_EQ(SlotClaim(), 1);
    // Slots 0 to 2 are all taken again, which makes 3 the lowest free one.
    EXPECT_EQ(SlotClaim(), 3);
}

TEST_F(LibraryFrameTest, AClaimedSlotIsInUseAndOtherwiseZero) {
    const int id = SlotClaim();
    ASSERT_GE(id, 0);
    const ChannelSlot &s = Slot(id);
    EXPECT_EQ(s.bInUse, 1);
    // Claiming only marks the slot as taken. The -1 in SID, the loop rate and the two buffers come
    // from SlotReset, so a claimed slot has to be reset before it is used as a channel.
    EXPECT_EQ(s.SID, 0);
    EXPECT_EQ(s.nLoopsPerSecond, 0);
    EXPECT_EQ(s.pReadBuf, nullptr);
    EXPECT_EQ(s.pWriteBuf, nullptr);
}

TEST_F(LibraryFrameTest, ResetLeavesTheDocumentedValuesWhateverTheSlotHeld) {
    const int id = SlotClaim();
    ASSERT_GE(id, 0);
    ChannelSlot &s = Slot(id);
    // Leftovers of an earlier life (no owned memory, which reset would leak).
    s.SID = 77;
    // The values are non-zero because on a freshly zeroed slot a reset that skipped a field would
    // go unnoticed.
    s.ChID = 3;
    s.bFlagAllowWrite = 1;
    s.bWdtHeartBit = 5;
    s.bFinFlags = 3;
    s.bEstablished = 1;
    s.bSendThreadState = 3;
    s.bRecvThreadState = 3;
    s.bForceStop = 1;
    s.bRecvStop = 1;
    s.nLoopsPerSecond = 50;
    s.nLastError = -22;
    s.RecvSeq = {4, 5};
    s.SendSeq = {6, 7};
    s.nReadLen = 9;
    s.nWritePending = 10;
    s.nReadPos = 11;
    s.nWriteFill = 10;
    s.nSendQueueBytes = 12;
    s.nRecvQueueBytes = 13;
    s.nBurst = 14;
    s.nRate = 15;
    s.nSentCount = 16;
    s.nAckCount = 17;
    s.nAdjustRound = 18;
    s.nSessionMode = 2;
    s.nGrowStreak = 19;
    s.bRemoteFin = 1;
    s.ListCount = 20;
    s.nRecvThreadId = 21;
    s.nSendThreadId = 22;

    ASSERT_EQ(SlotReset(id), 0);
    // SID, bInUse and nLoopsPerSecond are the plain fields that do not end at zero: no session
    // yet, the claim kept, and a starting rate of 8 in place of the 50 set above.
    EXPECT_EQ(s.SID, -1);
    EXPECT_EQ(s.bInUse, 1);
    EXPECT_EQ(s.nLoopsPerSecond, 8);
    ASSERT_NE(s.pReadBuf, nullptr);
    ASSERT_NE(s.pWriteBuf, nullptr);
    // A shared buffer would let incoming data overwrite bytes still being staged for sending.
    EXPECT_NE(s.pReadBuf, s.pWriteBuf);
    // Both buffers hold a whole segment.
    s.pReadBuf[ZORV_MAX_DATA - 1] = 1;
    s.pWriteBuf[ZORV_MAX_DATA - 1] = 1;
    EXPECT_EQ(s.ChID, 0);
    EXPECT_EQ(s.bFlagAllowWrite, 0);
    EXPECT_EQ(s.bWdtHeartBit, 0);
    EXPECT_EQ(s.bFinFlags, 0);
    EXPECT_EQ(s.bEstablished, 0);
    EXPECT_EQ(s.bSendThreadState, 0);
    EXPECT_EQ(s.bRecvThreadState, 0);
    EXPECT_EQ(s.bForceStop, 0);
    EXPECT_EQ(s.bRecvStop, 0);
    EXPECT_EQ(s.nLastError, 0);
    // ORed together, the words give 0 only if each of them is 0. Had the reset skipped them, the
    // 4, 5, 6 and 7 set above would give 7. The checks on the counters below fold their fields in
    // the same way.
    EXPECT_EQ(s.RecvSeq.Low | s.RecvSeq.High | s.SendSeq.Low | s.SendSeq.High, 0u);
    EXPECT_EQ(s.sendList, nullptr);
    EXPECT_EQ(s.recvList, nullptr);
    EXPECT_EQ(s.nReadLen | s.nWritePending | s.nReadPos | s.nWriteFill, 0);
    EXPECT_EQ(s.nSendQueueBytes, 0u);
    EXPECT_EQ(s.nRecvQueueBytes, 0u);
    EXPECT_EQ(s.nBurst | s.nRate | s.nSentCount | s.nAckCount, 0);
    EXPECT_EQ(s.nAdjustRound | s.nSessionMode | s.nGrowStreak, 0);
    EXPECT_EQ(s.bRemoteFin, 0);
    EXPECT_EQ(s.ListCount, 0u);
    EXPECT_EQ(s.nRecvThreadId, 0u);
    EXPECT_EQ(s.nSendThreadId, 0u);
    // The reset allocated two buffers, and the release is what frees them.
    SlotRelease(id);
}

TEST_F(LibraryFrameTest, ReleaseFreesWhatTheSlotOwnsAndZeroesIt) {
    const int id = SlotClaim();
    ASSERT_EQ(SlotReset(id), 0);
    ChannelSlot &s = Slot(id);
    s.SID = 5;
    s.nLastError = -23;
    // Owned lists: a sent segment, the FIN and a received segment.
    PacketHeader h = MakeHeader(ZORV_MSG_DATA);
    // Has to match the size of the array below, because the list functions take the payload's
    // length from the header.
    h.DataLen = 4;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // The list functions return the head of the list, which has to be stored back: an insert into
    // an empty list creates a new head.
    s.sendList = Locked([&] { return SendList_Append(h, id, s.sendList, bytes); });
    s.sendList = Locked([&] { return __Queue_FIN(id, s.sendList); });
    s.recvList = Locked([&] { return RecvList_Insert(h, id, s.recvList, bytes); });
    // ListCount covers the send list alone: the data segment and the FIN make 2, and the received
    // segment is not counted.
    ASSERT_EQ(s.ListCount, 2u);
    ASSERT_NE(s.recvList, nullptr);

    EXPECT_EQ(SlotRelease(id), 0);
    EXPECT_EQ(s.bInUse, 0);
    // The slot goes back to all zeros, as before its first claim, and not to the -1 that a reset
    // stores.
    EXPECT_EQ(s.SID, 0);
    EXPECT_EQ(s.nLoopsPerSecond, 0);
    EXPECT_EQ(s.nLastError, 0);
    EXPECT_EQ(s.pReadBuf, nullptr);
    EXPECT_EQ(s.pWriteBuf, nullptr);
    EXPECT_EQ(s.sendList, nullptr);
    EXPECT_EQ(s.recvList, nullptr);
    EXPECT_EQ(s.ListCount, 0u);
    EXPECT_EQ(s.nSendQueueBytes, 0u);
    EXPECT_EQ(s.nRecvQueueBytes, 0u);
    // The released slot can be claimed again at once, and as the lowest free one it gets the same
    // id.
    EXPECT_EQ(SlotClaim(), id);
}

TEST_F(LibraryFrameTest, ResetOutOfMemoryKeepsWhatItGotForReleaseToFree) {
    struct ResetFailure {
        const char *name;
        // Allocations that still succeed before one fails. The read buffer comes first, so 0 hits
        // the read buffer and 1 hits the write buffer.
        int successes;
        bool readBufKept;
    };
    const ResetFailure cases[] = {
        {"read buffer fails", 0, false},
        {"write buffer fails", 1, true},
    };
    for (const ResetFailure &c : cases) {
        SCOPED_TRACE(c.name);
        const int id = SlotClaim();
        ASSERT_EQ(id, 0);
        MemoryFailAfter(c.successes, 1);
        EXPECT_EQ(SlotReset(id), ZORV_ER_OUT_OF_MEMORY);
        // Ends the injected failure, so that the release and the next row work with ordinary
        // memory.
        MemoryFailAfter(0, 0);
        // A failed reset does not give the slot back. The caller still holds the claim and has to
        // call SlotRelease, which copes with one buffer or none.
        EXPECT_EQ(Slot(id).bInUse, 1);
        EXPECT_EQ(Slot(id).pReadBuf != nullptr, c.readBufKept);
        EXPECT_EQ(Slot(id).pWriteBuf, nullptr);
        SlotRelease(id);
        EXPECT_EQ(Slot(id).bInUse, 0);
        EXPECT_EQ(Slot(id).pReadBuf, nullptr);
    }
}

// A worker that cannot be started: ZORV_Create says so, stops and waits for
// the receive worker when only the send worker failed, and leaves the slot
// free and the session channel off.
TEST_F(LibraryFrameTest, CreateReportsAWorkerThatCannotStartAndFreesTheSlot) {
    struct StartFailure {
        const char *name;
        int successes;  // thread starts that still succeed
    };
    const StartFailure cases[] = {
        {"receive worker", 0},
        {"send worker", 1},
    };
    for (const StartFailure &c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows expect the same error trace, so a line left from the first would let the
        // second pass without tracing anything.
        Traces().clear();
        RecordingSession session;
        // With 0 the receive worker's start fails. With 1 that start succeeds and the send
        // worker's fails, which leaves a running thread for ZORV_Create to stop.
        ThreadStartFailAfter(c.successes, 1);
        EXPECT_EQ(ZORV_Create(session.sid(), 2000, 9), ZORV_ER_THREAD_CREATE_FAILED);
        ThreadStartFailAfter(0, 0);
        EXPECT_EQ(Slot(0).bInUse, 0);
        EXPECT_EQ(Slot(0).pReadBuf, nullptr);
        // Opening switches the channel off and then on, and the last off is the undoing of the
        // failed open.
        EXPECT_EQ(session.ChannelCalls(), (std::vector<std::string>{"off:9", "on:9", "off:9"}));
        EXPECT_TRUE(HasTrace(0, "[ZORV_Create] Error: PELU_Login thread create failed!"));
        // The receive worker that did start has ended: it traced its exit.
        EXPECT_EQ(HasTrace(2, "[_ZORVThreadRecv 0] Exit!"), c.successes == 1);
    }
}

// ---------------------------------------------------------------- closing on exit

TEST_F(LibraryFrameTest, DeInitializeClosesAChannelThatIsStillOpen) {
    RecordingSession session;
    session.SetPollInterval(1);
    session.QueueRead(ControlPacket(ZORV_MSG_HEARTBIT));  // the peer's first sign of life
    const int id = ZORV_Create(session.sid(), 2000, 9);
    ASSERT_GE(id, 0);
    // Only the opening pair so far, so the third entry checked below has to come from
    // ZORV_DeInitialize.
    ASSERT_EQ(session.ChannelCalls(), (std::vector<std::string>{"off:9", "on:9"}));
    EXPECT_EQ(ZORV_DeInitialize(), 0);
    // Switched off as a failed open would be; the workers have ended, so the
    // session may go away once this returns.
    EXPECT_EQ(session.ChannelCalls(), (std::vector<std::string>{"off:9", "on:9", "off:9"}));
    // De-initialising freed the table, so a new one is needed before Slot(id) may be read.
    ASSERT_EQ(ZORV_Initialize(), 8);
    EXPECT_EQ(Slot(id).bInUse, 0);
}

// ---------------------------------------------------------------- debug marker

// Runs the test body in a fresh temporary directory and restores the
// current directory and the process-wide debug flag afterwards.
class DebugMarkerTest : public LibraryTest {
  protected:
    void SetUp() override {
        // Runs before the directory changes, so the library is first initialised in the old
        // directory. The tests have to initialise again to make it look for a marker in the new
        // one.
        LibraryTest::SetUp();
        oldDir_ = std::filesystem::current_path();
        // A name of our own under the system's temporary folder (std has no
        // mkdtemp): try until a directory is newly created.
        const auto base = std::filesystem::temp_directory_path();
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // create_directory returns false when the name is already taken, and the loop then tries
        // the next number. Other errors throw, so a folder that cannot be written to does not keep
        // the loop running.
        do {
            dir_ = base / ("zorv_marker_" + std::to_string(stamp++));
        } while (!std::filesystem::create_directory(dir_));
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // The marker has to go first, because a directory is removed only when it is empty.
        std::remove("notimeout");
        // Leave the directory before deleting it, as some systems refuse to remove the current
        // directory of a process.
        std::filesystem::current_path(oldDir_);
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed clean-up cannot keep the
        // rest of the teardown from running.
        std::filesystem::remove(dir_, ignored);
        // Nothing in the library ever clears it.
        gbDebugMode = 0;
        LibraryTest::TearDown();
    }
    static void CreateMarker() {
        std::FILE *f = std::fopen("notimeout", "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);  // empty: the contents are never read
    }

    std::filesystem::path oldDir_;
    std::filesystem::path dir_;
};

TEST_F(DebugMarkerTest, MarkerSwitchesDebugModeOnOnceAndForTheProcessLife) {
    // The flag belongs to the whole process and may already be on, for instance through a marker
    // in the directory where the fixture first initialised.
    gbDebugMode = 0;
    ASSERT_EQ(ZORV_DeInitialize(), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ZORV_Initialize(), 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gbDebugMode, 0);

    CreateMarker();
    // Only an initialise that goes through looks for the marker, so the library has to be shut
    // down first.
    ASSERT_EQ(ZORV_DeInitialize(), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ZORV_Initialize(), 8);
    EXPECT_EQ(ZORV_Initialize(), ZORV_ER_ALREADY_INITIALIZED);  // prints nothing more
    // One line for two calls, as the refused initialise stops before the marker test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ZORV_DebugMode ON\n");
    EXPECT_EQ(gbDebugMode, 1);

    // With the marker gone the next initialise prints nothing although the flag stays 1: the
    // message follows from finding the file, not from the flag.
    ASSERT_EQ(std::remove("notimeout"), 0);
    ASSERT_EQ(ZORV_DeInitialize(), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ZORV_Initialize(), 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gbDebugMode, 1);
}

// ---------------------------------------------------------------- arguments

TEST_F(LibraryFrameTest, StatusCheckWithoutARecordIsAnInvalidArgument) {
    const int id = SlotClaim();
    ASSERT_EQ(SlotReset(id), 0);
    // Lets the slot pass the channel tests, so that the missing record is the only thing left to
    // refuse.
    Slot(id).bRecvThreadState = ZORV_THREAD_RUNNING;
    EXPECT_EQ(ZORV_Status_Check(id, nullptr), ZORV_ER_INVALID_ARGUMENT);
    // Channel errors come first.
    EXPECT_EQ(ZORV_Status_Check(id + 1, nullptr), ZORV_ER_INVALID_CHANNEL);
    SlotRelease(id);
}

}  // namespace
