// The send worker driven one walk, one heartbeat section or one round at a
// time on a prepared slot, with a sleep that records instead of sleeping.
#include "transmit/send_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ZORVAPIs.h"
#include "state/library_state.h"
#include "state/memory.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"
#include "transmit/segment_helpers.h"

namespace {

// The worker takes a plain function pointer, so the record lives in globals.
// gBetweenPasses runs after every recorded pass, with the lock released, the
// way the application and the receive worker get in between two passes.
std::vector<uint32_t> gSleeps;
std::function<void(size_t pass)> gBetweenPasses;

void RecordSleep(uint32_t ms) {
    gSleeps.push_back(ms);
    if (gBetweenPasses) gBetweenPasses(gSleeps.size());
}

class SendWorkerTest : public PreparedSlotTest {
  protected:
    void SetUp() override {
        PreparedSlotTest::SetUp();
        gSleeps.clear();
        gBetweenPasses = nullptr;
        savedDebugMode_ = gbDebugMode;
        gbDebugMode = 0;
        // The vote state outlives the library; start every test from 0.
        savedCongestion_ = gnCongestionState;
        gnCongestionState = 0;
        st_ = SendWorkerInit(id_, RecordSleep);
    }
    void TearDown() override {
        gBetweenPasses = nullptr;
        gbDebugMode = savedDebugMode_;
        gnCongestionState = savedCongestion_;
        PreparedSlotTest::TearDown();
    }

    SegmentNode *Queue(uint8_t type, uint16_t length = 16) {
        return QueueSegment(id_, type, length);
    }
    void Ack(const SegmentNode *node) { AckSegment(id_, node); }
    std::vector<WireFields> Sent(uint8_t type) { return WrittenOfType(session_, type); }
    size_t Heartbeats() { return Sent(ZORV_MSG_HEARTBIT).size(); }
    // A worker trace: "[_ZORVThreadSend <id>]" and the rest.
    std::string WorkerTrace(const std::string &rest) {
        return "[_ZORVThreadSend " + std::to_string(id_) + "]" + rest;
    }

    SendWorkerState st_{};
    uint8_t savedDebugMode_ = 0;
    int32_t savedCongestion_ = 0;
};

// --- Retransmission schedule ------------------------------------------------

struct ScheduleCase {
    const char *name;
    uint8_t mode;
    uint8_t type;
    size_t wrap;  // visits per retransmission cycle
};

void PrintTo(const ScheduleCase &c, std::ostream *os) {
    *os << c.name;
}

class RetransmissionScheduleTest : public SendWorkerTest,
                                   public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(RetransmissionScheduleTest, UnacknowledgedSegmentGoesOutOnFirstVisitThenEveryCycle) {
    const ScheduleCase &c = GetParam();
    Establish(c.mode);
    Queue(c.type);

    std::vector<size_t> sentOnPass;
    size_t seen = 0;
    gBetweenPasses = [&](size_t pass) {
        Store(slot().bWdtHeartBit, ZORV_WATCHDOG_RELOAD);  // the peer is alive, only silent on acks
        for (size_t n = Sent(c.type).size(); seen < n; ++seen) sentOnPass.push_back(pass);
    };
    const size_t passes = 2 * c.wrap + 2;
    while (gSleeps.size() < passes) SendWorkerRound(st_);

    const std::vector<size_t> expected = {1, c.wrap + 1, 2 * c.wrap + 1};
    EXPECT_EQ(sentOnPass, expected);
    for (const WireFields &f : Sent(c.type)) EXPECT_EQ(f.tick, 1);
}

INSTANTIATE_TEST_SUITE_P(ModesAndTypes, RetransmissionScheduleTest,
                         ::testing::Values(ScheduleCase{"Mode2Data", 2, ZORV_MSG_DATA, 6},
                                           ScheduleCase{"Mode0Data", 0, ZORV_MSG_DATA, 130},
                                           ScheduleCase{"Mode1Data", 1, ZORV_MSG_DATA, 220},
                                           ScheduleCase{"Mode2Fin", 2, ZORV_MSG_FIN, 6},
                                           ScheduleCase{"Mode0Fin", 0, ZORV_MSG_FIN, 130},
                                           ScheduleCase{"Mode1Fin", 1, ZORV_MSG_FIN, 220}),
                         [](const ::testing::TestParamInfo<ScheduleCase> &info) {
                             return info.param.name;
                         });

// --- Urgent segments ----------------------------------------------------------

struct UrgentCase {
    const char *name;
    uint8_t mode;
    size_t wrap;  // 0: the mode-2 regime, which holds the counter at 1
    size_t passes;
};

void PrintTo(const UrgentCase &c, std::ostream *os) {
    *os << c.name;
}

class UrgentScheduleTest : public SendWorkerTest,
                           public ::testing::WithParamInterface<UrgentCase> {};

TEST_P(UrgentScheduleTest, GoesOutOnEveryVisitUntilAcknowledged) {
    const UrgentCase &c = GetParam();
    Establish(c.mode);
    SegmentNode *urgent = Queue(ZORV_MSG_URGENT_DATA);
    gBetweenPasses = [&](size_t) { Store(slot().bWdtHeartBit, ZORV_WATCHDOG_RELOAD); };
    while (gSleeps.size() < c.passes) SendWorkerRound(st_);

    // The queue's own transmission carries 0; visit k carries the counter
    // after the visit's step.
    std::vector<int> expected = {0};
    for (size_t k = 1; k <= gSleeps.size(); ++k) {
        expected.push_back(c.wrap == 0 ? (k == 1 ? 1 : 2) : static_cast<int>((k - 1) % c.wrap + 1));
    }
    std::vector<int> ticks;
    for (const WireFields &f : Sent(ZORV_MSG_URGENT_DATA)) ticks.push_back(f.tick);
    EXPECT_EQ(ticks, expected);

    Ack(urgent);
    const size_t before = Sent(ZORV_MSG_URGENT_DATA).size();
    SendWorkerRound(st_);
    EXPECT_EQ(Sent(ZORV_MSG_URGENT_DATA).size(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, UrgentScheduleTest,
                         ::testing::Values(UrgentCase{"Mode2", 2, 0, 10},
                                           UrgentCase{"Mode0", 0, 130, 150},
                                           UrgentCase{"Mode1", 1, 220, 250}),
                         [](const ::testing::TestParamInfo<UrgentCase> &info) {
                             return info.param.name;
                         });

// --- Behaviour shared by both regimes -----------------------------------------

class PerRegimeTest : public SendWorkerTest, public ::testing::WithParamInterface<uint8_t> {
  protected:
    bool Fast() const { return GetParam() == 2; }
    // One pass with room for every node.
    uint32_t Walk() {
        return Locked([&] { return SendWalk(st_, Fast(), 100); });
    }
};

TEST_P(PerRegimeTest, UrgentSegmentUsesBudgetAndHoldsBackLaterSegments) {
    Establish(GetParam());
    slot().nBurst = 1;  // the mode-2 budget
    SegmentNode *urgent = Queue(ZORV_MSG_URGENT_DATA);
    SegmentNode *data = Queue(ZORV_MSG_DATA);

    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(Locked([&] { return SendWalk(st_, Fast(), 1); }), 1u);
        EXPECT_EQ(data->Header.Tick, 0) << "the data segment must not be visited";
    }
    EXPECT_EQ(Sent(ZORV_MSG_URGENT_DATA).size(), 4u);  // queued, then three visits
    EXPECT_TRUE(Sent(ZORV_MSG_DATA).empty());

    Ack(urgent);
    EXPECT_EQ(Locked([&] { return SendWalk(st_, Fast(), 1); }), 1u);
    ASSERT_EQ(Sent(ZORV_MSG_DATA).size(), 1u);
    EXPECT_EQ(Sent(ZORV_MSG_DATA)[0].tick, 1);
}

TEST_P(PerRegimeTest, FinWaitsBehindDataAtBudgetCostThenLeavesAlone) {
    Establish(GetParam());
    SegmentNode *a = Queue(ZORV_MSG_DATA);
    SegmentNode *b = Queue(ZORV_MSG_DATA);
    SegmentNode *fin = Queue(ZORV_MSG_FIN);

    // Two transmissions plus the FIN that was passed over.
    EXPECT_EQ(Walk(), 3u);
    for (int pass = 2; pass <= 5; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(Walk(), 1u) << "only the passed-over FIN counts";
        EXPECT_EQ(fin->Header.Tick, 0);
    }
    EXPECT_TRUE(Sent(ZORV_MSG_FIN).empty());

    Ack(a);
    EXPECT_EQ(Walk(), 1u);
    EXPECT_TRUE(Sent(ZORV_MSG_FIN).empty()) << "still one data segment queued";
    Ack(b);
    EXPECT_EQ(Walk(), 1u);
    ASSERT_EQ(Sent(ZORV_MSG_FIN).size(), 1u);
    EXPECT_EQ(Sent(ZORV_MSG_FIN)[0].tick, 1);
    EXPECT_EQ(Sent(ZORV_MSG_FIN)[0].seqLow, 0xFFFFFFFFu);
}

TEST_P(PerRegimeTest, FailedWriteEndsWalkAndRecordsError) {
    Establish(GetParam());
    SegmentNode *first = Queue(ZORV_MSG_DATA);
    SegmentNode *second = Queue(ZORV_MSG_DATA);
    session_.SetWriteResult(-5);

    EXPECT_EQ(Walk(), 0u);
    EXPECT_EQ(session_.writeCalls(), 1);
    EXPECT_EQ(first->Header.Tick, 1) << "the failed segment keeps its stepped counter";
    EXPECT_EQ(second->Header.Tick, 0) << "the walk must stop at the failure";
    EXPECT_EQ(slot().ListCount, 2u);
    EXPECT_EQ(slot().nSentCount, 0);
    EXPECT_EQ(slot().nLastError, -5);
    EXPECT_EQ(st_.failed, 1);
    EXPECT_TRUE(HasTrace(0, "__Send_Data error sendList cnt(2)!"));
}

INSTANTIATE_TEST_SUITE_P(Regimes, PerRegimeTest, ::testing::Values(uint8_t{2}, uint8_t{0}),
                         [](const ::testing::TestParamInfo<uint8_t> &info) {
                             return std::string("Mode") + std::to_string(info.param);
                         });

TEST_F(SendWorkerTest, SentCountCountsWorkerTransmissionsOnly) {
    // Not established: the heartbeat section sends but runs no rate step,
    // which would reset the counter.
    const char byte = 'u';
    ZORV_Write_UrgentData(ZORV_URGENT_GUARD, id_, &byte, 1);
    Queue(ZORV_MSG_DATA);
    Queue(ZORV_MSG_DATA);
    EXPECT_EQ(Sent(ZORV_MSG_URGENT_DATA).size(), 1u);
    EXPECT_EQ(slot().nSentCount, 0) << "the transmission at queuing time is not counted";

    Locked([&] { return SendHeartbeatSection(st_); });
    EXPECT_EQ(Heartbeats(), 1u);
    EXPECT_EQ(slot().nSentCount, 0) << "heartbeats are not counted";

    Locked([&] { return SendWalk(st_, false, 10); });
    EXPECT_EQ(slot().nSentCount, 3);
    Locked([&] { return SendWalk(st_, false, 10); });  // only the urgent segment is due again
    EXPECT_EQ(slot().nSentCount, 4);
    EXPECT_EQ(session_.Written().size(), 6u);
}

// --- Budgets --------------------------------------------------------------

struct BudgetCase {
    const char *name;
    uint8_t mode;
    uint16_t burst;
    size_t perPass;  // the budget the rule gives for this nBurst
    size_t passes;   // passes to look at (below the mode's retransmission cycle)
};

void PrintTo(const BudgetCase &c, std::ostream *os) {
    *os << c.name;
}

class BudgetTest : public SendWorkerTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, NewSegmentsLeaveAtBudgetPerPassLaterOnesWaitUnvisited) {
    const BudgetCase &c = GetParam();
    Establish(c.mode);
    slot().nBurst = c.burst;
    st_.round = 1;  // no heartbeat round: the rate step would recompute nBurst
    constexpr size_t kSegments = 45;
    std::vector<SegmentNode *> nodes;
    for (size_t i = 0; i < kSegments; ++i) nodes.push_back(Queue(ZORV_MSG_DATA));

    gBetweenPasses = [&](size_t pass) {
        if (pass > c.passes) return;
        SCOPED_TRACE("pass " + std::to_string(pass));
        EXPECT_EQ(Sent(ZORV_MSG_DATA).size(), std::min(kSegments, pass * c.perPass));
        for (size_t i = 0; i < kSegments; ++i) {
            // Node i leaves on pass i / perPass + 1 and is visited on every
            // pass after that; nodes beyond the budget are not visited.
            const size_t sentPass = c.perPass == 0 ? SIZE_MAX : i / c.perPass + 1;
            const size_t tick = pass >= sentPass ? pass - sentPass + 1 : 0;
            EXPECT_EQ(static_cast<size_t>(nodes[i]->Header.Tick), tick) << "node " << i;
        }
    };
    while (gSleeps.size() < c.passes) SendWorkerRound(st_);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, BudgetTest,
    ::testing::Values(BudgetCase{"Slow500", 1, 500, 20, 25}, BudgetCase{"Slow75", 0, 75, 3, 25},
                      BudgetCase{"Slow60", 1, 60, 2, 25}, BudgetCase{"Slow50", 1, 50, 2, 25},
                      BudgetCase{"Slow49", 1, 49, 1, 25}, BudgetCase{"Slow0", 1, 0, 1, 25},
                      BudgetCase{"Fast180", 2, 180, 180, 5}, BudgetCase{"Fast2", 2, 2, 2, 5},
                      BudgetCase{"Fast1", 2, 1, 1, 5}, BudgetCase{"Fast0", 2, 0, 0, 5}),
    [](const ::testing::TestParamInfo<BudgetCase> &info) { return info.param.name; });

// --- Failed writes over a round ---------------------------------------------

TEST_F(SendWorkerTest, FailedWriteInSlowRoundLeavesLaterPassesRunning) {
    Establish(1);
    st_.round = 1;
    Queue(ZORV_MSG_DATA);
    // A new segment arrives between every two passes; writes fail from the
    // third pass on, with a different error from the fourth.
    gBetweenPasses = [&](size_t pass) {
        if (pass == 2) session_.SetWriteResult(-5);
        if (pass == 3) session_.SetWriteResult(-7);
        Queue(ZORV_MSG_DATA);
    };
    SendWorkerRound(st_);

    EXPECT_EQ(gSleeps.size(), static_cast<size_t>(ZORV_SLOW_PASSES));
    EXPECT_EQ(session_.writeCalls(), ZORV_SLOW_PASSES) << "one new segment tried on every pass";
    EXPECT_EQ(Sent(ZORV_MSG_DATA).size(), 2u);
    EXPECT_EQ(slot().nSentCount, 2);
    EXPECT_EQ(slot().nLastError, -7) << "a later failure overwrites the error";
    for (int pass = 3; pass <= ZORV_SLOW_PASSES; ++pass) {
        // On pass p the list holds the first segment and p - 1 arrivals.
        EXPECT_TRUE(HasTrace(0, "__Send_Data error sendList cnt(" + std::to_string(pass) + ")!"))
            << "pass " << pass;
    }
    EXPECT_EQ(SendExitTest(st_), kSendWriteFailed);
    EXPECT_TRUE(HasTrace(2, WorkerTrace(" Session_Write failed!")));
}

// --- Heartbeat section ------------------------------------------------------

TEST_F(SendWorkerTest, BeforeEstablishmentHeartbeatEveryRoundWatchdogUntouched) {
    slot().bWdtHeartBit = 0;
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        SendWorkerRound(st_);
        EXPECT_EQ(Heartbeats(), round);
        EXPECT_EQ(slot().bWdtHeartBit, 0);
        EXPECT_EQ(st_.expired, 0);
    }
    EXPECT_EQ(SendExitTest(st_), kSendKeepGoing);
    // The rate step has not run: it would have raised both to their floors.
    EXPECT_EQ(slot().nRate, 0);
    EXPECT_EQ(slot().nBurst, 0);
    const std::vector<WireFields> beats = Sent(ZORV_MSG_HEARTBIT);
    EXPECT_EQ(beats[0].dataLen, 0);
    EXPECT_EQ(beats[0].tick, 0);
}

TEST_F(SendWorkerTest, SilentPeerExpiresWatchdogAfterTenHeartbeatRounds) {
    Establish(2);
    std::vector<size_t> heartbeatRounds;
    std::vector<int> watchdog;
    std::vector<int> expired;
    size_t rounds = 0;
    while (SendExitTest(st_) == kSendKeepGoing && rounds < 1000) {
        const size_t before = Heartbeats();
        SendWorkerRound(st_);
        if (Heartbeats() != before) {
            heartbeatRounds.push_back(rounds);
            watchdog.push_back(slot().bWdtHeartBit);
            expired.push_back(st_.expired);
        }
        ++rounds;
    }

    std::vector<size_t> expectedRounds;
    std::vector<int> expectedWatchdog;
    for (int k = 0; k < 10; ++k) {
        expectedRounds.push_back(static_cast<size_t>(50 * k));
        expectedWatchdog.push_back(9 - k);
    }
    EXPECT_EQ(heartbeatRounds, expectedRounds);
    EXPECT_EQ(watchdog, expectedWatchdog);
    EXPECT_EQ(expired, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(rounds, 451u) << "ends at the start of the round after the tenth heartbeat";
    EXPECT_TRUE(HasTrace(2, WorkerTrace(" bWdtHeartBit(0)!")));

    // Once run out it stays run out; the trace shows the value of the moment.
    Store(slot().bWdtHeartBit, ZORV_WATCHDOG_RELOAD);
    EXPECT_EQ(SendExitTest(st_), kSendWatchdog);
    EXPECT_TRUE(HasTrace(2, WorkerTrace(" bWdtHeartBit(10)!")));
}

TEST_F(SendWorkerTest, DebugModeNeverCountsWatchdogDown) {
    gbDebugMode = 1;
    Establish(1);
    for (int round = 0; round < 24; ++round) SendWorkerRound(st_);
    EXPECT_EQ(Heartbeats(), 12u);
    EXPECT_EQ(slot().bWdtHeartBit, ZORV_WATCHDOG_RELOAD);
    EXPECT_EQ(st_.expired, 0);
    EXPECT_EQ(SendExitTest(st_), kSendKeepGoing);
}

class FailedHeartbeatTest : public SendWorkerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedHeartbeatTest, IsPrintedAndRestOfRoundStillRuns) {
    const bool staged = GetParam();
    Establish(2);
    slot().nBurst = 7;  // the rate step puts back 9000 / 50
    if (staged) {
        ASSERT_EQ(ZORV_Write(id_, "abc", 3), 3);
    }
    session_.SetWriteResult(-5);

    testing::internal::CaptureStdout();
    SendWorkerRound(st_);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "__Send_HEARTBIT failed[-5] index[" + std::to_string(id_) + "]!!!!!!\n");
    EXPECT_EQ(st_.failed, 1);
    EXPECT_EQ(slot().bWdtHeartBit, ZORV_WATCHDOG_RELOAD - 1);
    EXPECT_EQ(slot().nBurst, 180);
    EXPECT_EQ(gSleeps.size(), 1u);
    if (staged) {
        // Flushed and tried; that failure is the one that sets the error.
        EXPECT_EQ(slot().ListCount, 1u);
        EXPECT_EQ(session_.writeCalls(), 2);
        EXPECT_EQ(slot().nLastError, -5);
    } else {
        EXPECT_EQ(session_.writeCalls(), 1);
        EXPECT_EQ(slot().nLastError, 0) << "a failed heartbeat leaves nLastError alone";
    }
    EXPECT_EQ(SendExitTest(st_), kSendWriteFailed);
}

INSTANTIATE_TEST_SUITE_P(StagedBytes, FailedHeartbeatTest, ::testing::Bool());

TEST_F(SendWorkerTest, FailedHeartbeatInExpiringRoundEndsOnWatchdog) {
    Establish(2);
    slot().bWdtHeartBit = 1;
    session_.SetWriteResult(-5);
    testing::internal::CaptureStdout();
    SendWorkerRound(st_);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(SendExitTest(st_), kSendWatchdog);
    EXPECT_TRUE(HasTrace(2, WorkerTrace(" bWdtHeartBit(0)!")));
    EXPECT_FALSE(HasTrace(2, WorkerTrace(" Session_Write failed!")));
}

// --- Exit tests -------------------------------------------------------------

TEST_F(SendWorkerTest, ExitTestsHoldInOrder) {
    struct Case {
        const char *name;
        uint8_t established, allowWrite;
        bool finQueued;
        uint8_t expired, failed, forceStop;
        SendExitReason reason;
        const char *trace;  // after "[_ZORVThreadSend <id>]"; nullptr: none
    };
    const Case cases[] = {
        {"running", 1, 1, false, 0, 0, 0, kSendKeepGoing, nullptr},
        {"handshake with empty list", 0, 0, false, 0, 0, 0, kSendKeepGoing, nullptr},
        {"drained", 1, 0, false, 0, 0, 0, kSendDrained, " bFlagAllowWrite=0 + ListCount=0"},
        {"drained before all others", 1, 0, false, 1, 1, 1, kSendDrained,
         " bFlagAllowWrite=0 + ListCount=0"},
        {"FIN still queued", 1, 0, true, 0, 0, 1, kSendForceStop, " Force Stop flag is set!"},
        {"watchdog before write failure", 1, 1, false, 1, 1, 1, kSendWatchdog,
         " bWdtHeartBit(10)!"},
        {"write failure before force stop", 1, 1, false, 0, 1, 1, kSendWriteFailed,
         " Session_Write failed!"},
        {"force stop", 1, 1, false, 0, 0, 1, kSendForceStop, " Force Stop flag is set!"},
    };
    slot().bWdtHeartBit = ZORV_WATCHDOG_RELOAD;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelSlot &s = slot();
        Store(s.bEstablished, c.established);
        Store(s.bFlagAllowWrite, c.allowWrite);
        Store(s.bForceStop, c.forceStop);
        SegmentNode *fin = c.finQueued ? Queue(ZORV_MSG_FIN) : nullptr;
        st_.expired = c.expired;
        st_.failed = c.failed;
        Traces().clear();

        EXPECT_EQ(SendExitTest(st_), c.reason);
        if (c.trace == nullptr) {
            EXPECT_TRUE(Traces().empty());
        } else {
            ASSERT_EQ(Traces().size(), 1u);
            EXPECT_EQ(Traces()[0].first, 2);
            EXPECT_EQ(Traces()[0].second, WorkerTrace(c.trace));
        }
        if (fin != nullptr) Ack(fin);
    }
}

// The thread routine run on the test's thread: with an exit test that holds
// at once, it returns before its first round would sleep.
TEST_F(SendWorkerTest, ThreadRoutineTracesStartAndExitAndEndsInStateThree) {
    struct Case {
        const char *name;
        bool drained;
        const char *trace;
    };
    const Case cases[] = {
        {"force stop", false, " Force Stop flag is set!"},
        {"drained", true, " bFlagAllowWrite=0 + ListCount=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Traces().clear();
        Store(slot().bEstablished, c.drained ? 1 : 0);
        Store(slot().bFlagAllowWrite, 0);
        Store(slot().bForceStop, c.drained ? 0 : 1);
        auto *parameter = static_cast<int32_t *>(MemoryAlloc(sizeof(int32_t)));
        ASSERT_NE(parameter, nullptr);
        *parameter = id_;

        EXPECT_EQ(_ZORVThreadSend(parameter), 0u);
        EXPECT_EQ(slot().bSendThreadState, ZORV_THREAD_ENDED);
        const std::string start = WorkerTrace(" start! SID=" + std::to_string(session_.sid()) +
                                              " ChID=" + std::to_string(chid_));
        const std::vector<std::pair<int, std::string>> expected = {
            {2, start}, {2, WorkerTrace(c.trace)}, {2, WorkerTrace(" Exit!")}};
        EXPECT_EQ(Traces(), expected);
        EXPECT_TRUE(session_.Written().empty());
    }
}

// --- Rounds -----------------------------------------------------------------

TEST_F(SendWorkerTest, RoundCounterWrapsAtCurrentLoopsPerSecond) {
    // Returns whether the round sent a heartbeat.
    auto round = [&] {
        const size_t before = Heartbeats();
        SendWorkerRound(st_);
        return Heartbeats() != before;
    };
    // Handshake: 8 rounds a second from the reset, a heartbeat in each.
    for (int32_t r = 1; r <= 3; ++r) {
        EXPECT_TRUE(round());
        EXPECT_EQ(st_.round, r);
    }
    // Established in mode 1: 2 rounds a second. The counter is not reset,
    // so it is 3 and the first round sends nothing and wraps it.
    Establish(1);
    EXPECT_FALSE(round());
    EXPECT_EQ(st_.round, 0);
    EXPECT_TRUE(round());
    EXPECT_EQ(st_.round, 1);
    EXPECT_FALSE(round());
    EXPECT_EQ(st_.round, 0);
    // Mode 2: 50 rounds a second.
    Establish(2);
    EXPECT_TRUE(round());
    for (int32_t r = 2; r <= 50; ++r) {
        EXPECT_FALSE(round()) << "round " << r;
        EXPECT_EQ(st_.round, r % 50);
    }
    EXPECT_TRUE(round());
}

// The handshake usually completes while a round is under way, during one of
// its 25 passes: the counter must then wrap at the new nLoopsPerSecond, not
// at the 8 of the reset that the round began with.
TEST_F(SendWorkerTest, HandshakeDuringARoundWrapsTheCounterAtTheNewLoopsPerSecond) {
    struct Case {
        uint8_t mode;
        int32_t counter;           // the round counter while the handshake completes
        int32_t counterAfter;      // after that round
        size_t roundsToHeartbeat;  // rounds until the first heartbeat of the channel
    };
    const Case cases[] = {
        {1, 0, 1, 2}, {1, 1, 0, 1},  {1, 3, 0, 1},  {1, 6, 0, 1},  {1, 7, 0, 1},
        {0, 4, 0, 1}, {2, 0, 1, 50}, {2, 3, 4, 47}, {2, 6, 7, 44}, {2, 7, 8, 43},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " counter " + std::to_string(c.counter));
        PreparedSlotTest::TearDown();
        PreparedSlotTest::SetUp();
        st_ = SendWorkerInit(id_, RecordSleep);
        st_.round = c.counter;
        bool established = false;
        gBetweenPasses = [&](size_t) {
            if (!established && gSleeps.size() == 10) {
                Establish(c.mode);
                established = true;
            }
            Store(slot().bWdtHeartBit, ZORV_WATCHDOG_RELOAD);
        };
        gSleeps.clear();
        SendWorkerRound(st_);
        ASSERT_TRUE(established);
        EXPECT_EQ(st_.round, c.counterAfter);
        size_t rounds = 0;
        for (const size_t before = Heartbeats(); Heartbeats() == before && rounds < 100;) {
            SendWorkerRound(st_);
            ++rounds;
        }
        EXPECT_EQ(rounds, c.roundsToHeartbeat);
        gBetweenPasses = nullptr;
    }
}

struct RegimeCase {
    const char *name;
    bool established;
    uint8_t mode;
    size_t passes;
};

void PrintTo(const RegimeCase &c, std::ostream *os) {
    *os << c.name;
}

class RegimePacingTest : public SendWorkerTest, public ::testing::WithParamInterface<RegimeCase> {};

TEST_P(RegimePacingTest, RoundSleepsTwentyMillisecondsAfterEachPass) {
    const RegimeCase &c = GetParam();
    if (c.established) Establish(c.mode);
    SendWorkerRound(st_);
    EXPECT_EQ(gSleeps, std::vector<uint32_t>(c.passes, 20u));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RegimePacingTest,
    ::testing::Values(RegimeCase{"Handshake", false, 0, 25}, RegimeCase{"Mode0", true, 0, 25},
                      RegimeCase{"Mode1", true, 1, 25}, RegimeCase{"Mode7", true, 7, 25},
                      RegimeCase{"Mode2", true, 2, 1}),
    [](const ::testing::TestParamInfo<RegimeCase> &info) { return info.param.name; });

struct CoalesceCase {
    const char *name;
    uint8_t mode;
    size_t rounds;
    size_t segments;  // segments flushed by the end of those rounds
};

void PrintTo(const CoalesceCase &c, std::ostream *os) {
    *os << c.name;
}

class CoalesceTest : public SendWorkerTest, public ::testing::WithParamInterface<CoalesceCase> {};

TEST_P(CoalesceTest, SmallWritesBetweenPassesLeaveAsOneSegment) {
    const CoalesceCase &c = GetParam();
    Establish(c.mode);
    std::string stream;
    gBetweenPasses = [&](size_t pass) {
        for (int w = 0; w < 3; ++w) {
            const std::string chunk = std::to_string(1000 + pass * 3 + static_cast<size_t>(w)) +
                                      std::string(6, static_cast<char>('a' + w));
            ASSERT_EQ(ZORV_Write(id_, chunk.data(), 10), 10);
            stream += chunk;
        }
    };
    for (size_t r = 0; r < c.rounds; ++r) SendWorkerRound(st_);

    std::string delivered;
    uint32_t seq = 0;
    for (const RecordedPacket &p : session_.Written()) {
        const WireFields f = ParsePacket(p.bytes);
        if (f.type != ZORV_MSG_DATA) continue;
        EXPECT_EQ(f.dataLen, 30) << "three writes in one segment";
        EXPECT_EQ(f.seqLow, seq++);
        delivered.append(reinterpret_cast<const char *>(p.bytes.data()) + ZORV_HEADER_SIZE,
                         p.bytes.size() - static_cast<size_t>(ZORV_HEADER_SIZE));
    }
    EXPECT_EQ(seq, c.segments);
    // What the last pass staged is still waiting for the next flush.
    EXPECT_EQ(slot().nWritePending, 30);
    EXPECT_EQ(delivered, stream.substr(0, 30 * c.segments));
}

INSTANTIATE_TEST_SUITE_P(Modes, CoalesceTest,
                         ::testing::Values(CoalesceCase{"Slow", 1, 1, 24},
                                           CoalesceCase{"Fast", 2, 3, 2}),
                         [](const ::testing::TestParamInfo<CoalesceCase> &info) {
                             return info.param.name;
                         });

}  // namespace

// --- Regime change --------------------------------------------------------

// The slow regime may step a node past 6 in the last passes of the round in
// which the channel switches to mode 2; the fast regime must still bring it
// back to its six-visit cycle instead of letting it count on to 255.
TEST_F(SendWorkerTest, NodeSteppedBySlowRegimeRejoinsFastCycle) {
    Establish(2);
    Queue(ZORV_MSG_DATA);
    for (int visit = 0; visit < 10; ++visit) Locked([&] { return SendWalk(st_, false, 1); });
    ASSERT_EQ(Sent(ZORV_MSG_DATA).size(), 1u);
    ASSERT_GT(slot().sendList->Header.Tick, 6);
    for (int visit = 0; visit < 6; ++visit) Locked([&] { return SendWalk(st_, true, 0); });
    EXPECT_EQ(Sent(ZORV_MSG_DATA).size(), 2u);
}
