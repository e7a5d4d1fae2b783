// Rate adaptation on prepared slots: the starting budget, the congestion
// vote over all slots, and one AdaptRate step at a time.
#include "transmit/rate.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/recv_worker.h"
#include "state/library_state.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"
#include "transmit/segment_helpers.h"
#include "transmit/send_worker.h"

namespace {

// Adds to the prepared slot what the rate tests share: further channels on the same session, a
// known vote state, and helpers that put a slot just before one AdaptRate step. The tests run that
// step through Locked and then read the slot's fields directly.
class RateTest : public PreparedSlotTest {
  protected:
    void SetUp() override {
        PreparedSlotTest::SetUp();
        // The vote state outlives the library; start every test from 0.
        savedCongestion_ = gnCongestionState;
        // A leftover 1 would make the first vote return 1 whenever no slot, or more than one, is
        // busy, and AdaptRate would then set the base rate instead of following the ratio.
        gnCongestionState = 0;
    }
    void TearDown() override {
        // The extra slots go back and the vote state is restored before the base TearDown runs,
        // the reverse of the order in SetUp.
        for (int id : extras_) SlotRelease(id);
        gnCongestionState = savedCongestion_;
        PreparedSlotTest::TearDown();
    }

    // A second channel on the same session, established in `mode`.
    int AddChannel(uint8_t mode, uint16_t rate, uint16_t sent) {
        const int id = SlotClaim();
        // An ASSERT macro returns without a value and can't be used in a function that returns
        // int, so a failed claim is recorded here and the negative id goes back to the caller.
        EXPECT_GE(id, 0);
        if (id < 0) return id;
        EXPECT_EQ(SlotReset(id), 0);
        extras_.push_back(id);
        ChannelSlot &s = Slot(id);
        s.SID = session_.sid();
        // The id is already in extras_ at this point, so the first extra channel gets chid_ + 1
        // and the second chid_ + 2, and neither shares the prepared slot's channel number.
        s.ChID = static_cast<uint8_t>(chid_ + extras_.size());
        // The mode is set on the session both channels share, not on the slot. Tests that have
        // established the prepared slot therefore pass the same mode here.
        session_.SetSessionMode(mode);
        Locked([&] { return ResetRate(id); });
        // Set after ResetRate, which writes its own starting rate. nBurst keeps the value derived
        // from that starting rate, not from this one.
        s.nRate = rate;
        s.nSentCount = sent;
        return id;
    }

    // Establishes the slot in `mode` and sets what one step looks at.
    void Prepare(uint8_t mode, uint16_t rate, uint16_t sent, uint16_t acks) {
        // Establish comes first, and the rate and counters are laid over what it leaves. nBurst,
        // nAdjustRound and nGrowStreak are not touched here; a test that depends on one of them
        // sets it after this call.
        Establish(mode);
        ChannelSlot &s = slot();
        s.nRate = rate;
        s.nSentCount = sent;
        s.nAckCount = acks;
    }

    bool AnyCutTrace() {
        // rfind with position 0 matches at the start of the text only, so this is a prefix test
        // that accepts a cut trace with whatever quality value and slot id follow.
        for (const auto &t : Traces()) {
            if (t.second.rfind(">>>>>AT[", 0) == 0) return true;
        }
        return false;
    }

    // nBurst as the last two steps derive it from nRate.
    static uint16_t BurstFor(uint16_t rate, uint16_t loops) {
        // Integer division, then a jump: 500 / 50 gives 10 and stays, while 499 / 50 gives 9 and
        // becomes 6. The values 7, 8 and 9 therefore do not occur as a burst.
        const uint16_t burst = static_cast<uint16_t>(rate / loops);
        return burst < 10 ? uint16_t{6} : burst;
    }

    // Slots claimed by AddChannel. Whoever releases them early must also clear this list, or
    // TearDown releases them a second time.
    std::vector<int> extras_;
    int32_t savedCongestion_ = 0;
};

// --- Starting budget --------------------------------------------------------

struct ResetCase {
    const char *name;
    // What the session reports when it is asked; the field mode below is what the slot must hold
    // afterwards. The two differ when the query fails.
    uint8_t sessionMode;
    int checkResult;
    uint8_t mode;
    // Expected values, with burst equal to rate / loops: 9000 / 50 = 180, 1000 / 2 = 500 and,
    // after a failed query, 1000 / 8 = 125.
    uint16_t loops, rate, burst;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct, pointer included.
void PrintTo(const ResetCase &c, std::ostream *os) {
    *os << c.name;
}

// RateTest already brings the test base class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second base of the same kind.
class ResetRateTest : public RateTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetRateTest, SetsModeLoopsRateAndBurst) {
    const ResetCase &c = GetParam();
    session_.SetSessionMode(c.sessionMode);
    session_.SetCheckResult(c.checkResult);
    Locked([&] { return ResetRate(id_); });
    EXPECT_EQ(slot().nSessionMode, c.mode);
    EXPECT_EQ(slot().nLoopsPerSecond, c.loops);
    EXPECT_EQ(slot().nRate, c.rate);
    EXPECT_EQ(slot().nBurst, c.burst);
}

// A failed query leaves the reset values (mode 0, 8 loops), even though the
// record the session filled says mode 2.
INSTANTIATE_TEST_SUITE_P(
    Modes, ResetRateTest,
    ::testing::Values(ResetCase{"Mode2", 2, 0, 2, 50, 9000, 180},
                      ResetCase{"Mode0", 0, 0, 0, 2, 1000, 500},
                      ResetCase{"Mode1", 1, 0, 1, 2, 1000, 500},
                      ResetCase{"Mode9", 9, 0, 9, 2, 1000, 500},
                      ResetCase{"FailedCheck", 2, PELU_ER_CH_NOT_ON, 0, 8, 1000, 125}),
    [](const ::testing::TestParamInfo<ResetCase> &info) { return info.param.name; });

// Unlike ResetRate, a refresh has no reset values to fall back on: the slot stays in mode 2 with
// 50 loops. Had the session's answer been used in spite of the error, the slot would show mode 1
// and 2 loops.
TEST_F(RateTest, FailedModeQueryChangesNothing) {
    Establish(2);
    session_.SetSessionMode(1);
    session_.SetCheckResult(PELU_ER_CH_NOT_ON);
    Locked([&] { return RefreshSessionMode(id_); });
    EXPECT_EQ(slot().nSessionMode, 2);
    EXPECT_EQ(slot().nLoopsPerSecond, 50);
}

// --- Congestion vote ----------------------------------------------------------

TEST_F(RateTest, VoteDependsOnBusySlotsAndPreviousState) {
    struct Load {
        // A slot is busy when it has sent more than half its rate: 51 of 100 is busy, exactly 50
        // is not.
        uint16_t rate, sent;
        bool inUse;
    };
    struct Case {
        const char *name;
        std::vector<Load> slots;  // the first is the prepared slot
        // The vote state before the call, the vote returned, and the state left behind. With one
        // busy slot the vote is 0 and the state stays. With none or several, a state of 1 is
        // returned as the vote and spent; a state of 0 gives 0, and several busy slots then raise
        // it to 1.
        int before, result, after;
    };
    const Load busy{100, 51, true};
    const Load idle{100, 0, true};
    const std::vector<Case> cases = {
        {"two busy, state 0", {busy, busy}, 0, 0, 1},
        {"two busy, state 1", {busy, busy}, 1, 1, 0},
        {"three busy, state 1", {idle, busy, busy, busy}, 1, 1, 0},
        {"one busy, state 0", {busy, idle}, 0, 0, 0},
        {"one busy, state 1", {idle, busy}, 1, 0, 1},
        {"none busy, state 0", {idle, idle}, 0, 0, 0},
        {"none busy, state 1", {idle, idle}, 1, 1, 0},
        {"exactly half is not busy", {{100, 50, true}, busy}, 1, 0, 1},
        {"free slot is not counted", {busy, {100, 60, false}}, 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> ids = {id_};
        // The zeros are placeholders: the next loop writes the rate and sent count of each slot,
        // the prepared one included.
        for (size_t i = 1; i < c.slots.size(); ++i) ids.push_back(AddChannel(0, 0, 0));
        for (size_t i = 0; i < c.slots.size(); ++i) {
            ChannelSlot &s = Slot(ids[i]);
            s.nRate = c.slots[i].rate;
            s.nSentCount = c.slots[i].sent;
        }
        // Cleared after every claim so that no claim reuses the slot.
        for (size_t i = 0; i < c.slots.size(); ++i) {
            if (!c.slots[i].inUse) Slot(ids[i]).bInUse = 0;
        }
        gnCongestionState = c.before;
        EXPECT_EQ(Locked([&] { return CongestionVote(); }), c.result);
        EXPECT_EQ(gnCongestionState, c.after);
        // Released within the loop so that the next case counts its own slots and no leftovers;
        // the list is cleared to keep TearDown from releasing them again.
        for (int id : extras_) SlotRelease(id);
        extras_.clear();
    }
}

TEST_F(RateTest, VotesAlternateOnSharedStateWhateverChannelCalls) {
    Establish(1);
    const int other = AddChannel(1, 0, 0);
    // Both channels busy for the vote and for AdaptRate, before every call.
    auto keepBusy = [&] {
        // All four fields are put back each time. A vote of 1 lifts the rate to 900, where 80 sent
        // would no longer be busy, and a round count left to grow to three would make AdaptRate
        // act on the ratio of 40 / 80 and cut the rate.
        for (int id : {id_, other}) {
            ChannelSlot &s = Slot(id);
            s.nRate = 100;
            s.nSentCount = 80;
            s.nAckCount = 40;
            s.nAdjustRound = 0;
        }
    };
    keepBusy();
    std::vector<int> votes;
    for (int i = 0; i < 4; ++i) votes.push_back(Locked([&] { return CongestionVote(); }));
    // Each vote with two busy slots flips the state: 0 returns 0 and leaves 1, then 1 returns 1
    // and leaves 0. An even number of votes ends where it began.
    EXPECT_EQ(votes, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(gnCongestionState, 0);

    // Through AdaptRate: a vote of 1 puts the caller back to the mode-1 base.
    const int callers[] = {id_, id_, other, other};
    // The first call votes 0 and merely counts a round, so the rate stays at 100; the second votes
    // 1 and sets 900. The other channel meets the same pair, since the state belongs to no
    // channel.
    const uint16_t rateAfter[] = {100, 900, 100, 900};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        keepBusy();
        Locked([&] { return AdaptRate(callers[i]); });
        EXPECT_EQ(Slot(callers[i]).nRate, rateAfter[i]);
    }

    // State 1 and no busy slot: one more 1, then the state is spent.
    for (int id : {id_, other}) Slot(id).nSentCount = 0;
    gnCongestionState = 1;
    EXPECT_EQ(Locked([&] { return CongestionVote(); }), 1);
    EXPECT_EQ(Locked([&] { return CongestionVote(); }), 0);
}

// A channel that is busy alone neither raises a pending vote nor uses one up, so its rate is left
// to the link quality and its own ratio. The recovery test for mode 2 below builds on this.
TEST_F(RateTest, OneBusyChannelAlwaysVotesZero) {
    Establish(1);
    slot().nRate = 100;
    slot().nSentCount = 90;
    for (int state : {0, 1}) {
        gnCongestionState = state;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Locked([&] { return CongestionVote(); }), 0);
        EXPECT_EQ(gnCongestionState, state);
    }
}

// --- Link quality and vote ----------------------------------------------------

struct QualityCase {
    const char *name;
    // The whole integer the session reports. Its low byte decides: 259 leaves 3 and passes, 260
    // leaves 4 and cuts, and -252 also leaves 4 because -252 + 256 = 4.
    int at;
    bool cut;
    int reported;  // the low byte, as traced
};

void PrintTo(const QualityCase &c, std::ostream *os) {
    *os << c.name;
}

class LinkQualityTest : public RateTest, public ::testing::WithParamInterface<QualityCase> {};

TEST_P(LinkQualityTest, PoorLinkCutsToSixtyPercentOverVoteAndRatio) {
    const QualityCase &c = GetParam();
    // Busy with ratio 1, and a vote of 1 pending: a good link takes the vote.
    Prepare(1, 1000, 700, 700);
    // With two rounds counted, this busy call would be the adjusting third one. If the step went
    // on to the ratio after the cut or the vote, the counters and the round would be cleared, and
    // the checks below would see it.
    slot().nAdjustRound = 2;
    slot().nGrowStreak = 3;
    AddChannel(1, 1000, 700);
    // Two slots are busy with 700 of 1000, so a state of 1 makes the vote 1. It is set after the
    // second channel exists, right before the step.
    gnCongestionState = 1;
    session_.SetLinkQuality(c.at);

    Locked([&] { return AdaptRate(id_); });

    EXPECT_EQ(gnCongestionState, 0) << "the vote is taken either way";
    EXPECT_EQ(slot().nSentCount, 700);
    EXPECT_EQ(slot().nAckCount, 700);
    EXPECT_EQ(slot().nAdjustRound, 2);
    if (c.cut) {
        // 1000 cut to 60 percent, with a burst of 600 / 2. The vote's 900 must not win, and the
        // growth streak starts again from 0.
        EXPECT_EQ(slot().nRate, 600);
        EXPECT_EQ(slot().nBurst, 300);
        EXPECT_EQ(slot().nGrowStreak, 0);
        // The trace carries the low byte, not the reported integer: a quality of 260 is written as
        // AT[4].
        EXPECT_TRUE(HasTrace(
            1, ">>>>>AT[" + std::to_string(c.reported) + "] ID[" + std::to_string(id_) + "]\n"));
    } else {
        // On a good link the pending vote wins over the ratio: base rate 900, burst 900 / 2, and
        // the streak is left as it was.
        EXPECT_EQ(slot().nRate, 900);
        EXPECT_EQ(slot().nBurst, 450);
        EXPECT_EQ(slot().nGrowStreak, 3);
        EXPECT_FALSE(AnyCutTrace());
    }
}

// Only the low byte counts, as an unsigned number.
INSTANTIATE_TEST_SUITE_P(
    Values, LinkQualityTest,
    ::testing::Values(QualityCase{"At3", 3, false, 0}, QualityCase{"At4", 4, true, 4},
                      QualityCase{"At255", 255, true, 255}, QualityCase{"At256", 256, false, 0},
                      QualityCase{"At259", 259, false, 0}, QualityCase{"At260", 260, true, 4},
                      QualityCase{"AtMinus252", -252, true, 4}),
    [](const ::testing::TestParamInfo<QualityCase> &info) { return info.param.name; });

// What a vote of 1 sets per mode. Mode 2 returns to its starting budget of 9000, while modes 0 and
// 1 go to 900, below their starting 1000.
struct VoteCase {
    const char *name;
    uint8_t mode;
    uint16_t rate, burst;
};

void PrintTo(const VoteCase &c, std::ostream *os) {
    *os << c.name;
}

class VoteResetTest : public RateTest, public ::testing::WithParamInterface<VoteCase> {};

TEST_P(VoteResetTest, VoteOfOneSetsBaseRateAndKeepsCounters) {
    const VoteCase &c = GetParam();
    // 10 sent of 50 is not busy. An idle step would clear both counters, so finding 10 in each
    // afterwards shows that the step ended at the vote.
    Prepare(c.mode, 50, 10, 10);
    slot().nAdjustRound = 1;
    slot().nGrowStreak = 2;
    gnCongestionState = 1;  // no slot busy: this vote returns 1
    Locked([&] { return AdaptRate(id_); });
    EXPECT_EQ(slot().nRate, c.rate);
    EXPECT_EQ(slot().nBurst, c.burst);
    EXPECT_EQ(slot().nSentCount, 10);
    EXPECT_EQ(slot().nAckCount, 10);
    EXPECT_EQ(slot().nAdjustRound, 1);
    EXPECT_EQ(slot().nGrowStreak, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, VoteResetTest,
                         ::testing::Values(VoteCase{"Mode1", 1, 900, 450},
                                           VoteCase{"Mode0", 0, 900, 450},
                                           VoteCase{"Mode2", 2, 9000, 180}),
                         [](const ::testing::TestParamInfo<VoteCase> &info) {
                             return info.param.name;
                         });

// --- Burst and minimum --------------------------------------------------------

TEST_F(RateTest, BurstFollowsRateWithFloorOfSix) {
    struct Case {
        uint8_t mode;
        // rateAfter differs from rate where the minimum of 10 outside mode 2 applies: 5 and 0 both
        // become 10. The mode-2 rates here lie above that mode's own minimum of 300 and stay.
        uint16_t rate, rateAfter, burst;
    };
    const Case cases[] = {
        {1, 10, 10, 6},   {1, 19, 19, 6},   {1, 20, 20, 10},   {1, 5, 10, 6},        {0, 0, 10, 6},
        {2, 450, 450, 6}, {2, 499, 499, 6}, {2, 500, 500, 10}, {2, 9000, 9000, 180},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " rate " + std::to_string(c.rate));
        Prepare(c.mode, c.rate, 0, 0);
        // A value no case expects, so a step that leaves the old burst in place fails the check.
        // With nothing sent and a vote state of 0, the minimum and the burst are all that can
        // change here.
        slot().nBurst = 1234;
        Locked([&] { return AdaptRate(id_); });
        EXPECT_EQ(slot().nRate, c.rateAfter);
        EXPECT_EQ(slot().nBurst, c.burst);
    }
}

TEST_F(RateTest, CutsStopAtTenOutsideModeTwoAndAtTheBurstFloorInModeTwo) {
    session_.SetLinkQuality(4);
    Prepare(1, 12, 0, 0);
    Locked([&] { return AdaptRate(id_); });
    // 12 cut to 60 percent is 7, which the minimum lifts to 10; 10 / 2 = 5 then falls under the
    // burst floor and becomes 6.
    EXPECT_EQ(slot().nRate, 10);
    EXPECT_EQ(slot().nBurst, 6);

    // Mode 2: each cut takes floor(3/5) of the rate, down to 300, what the
    // burst floor of 6 sends in 50 rounds.
    Prepare(2, 9000, 0, 0);
    // Fractions are dropped at each cut: 1944 gives 1166.4 and so 1166, then 699, then 419. The
    // next cut would give 251, and the minimum holds it at 300 from there on.
    const uint16_t expected[] = {5400, 3240, 1944, 1166, 699, 419, 300, 300, 300};
    for (size_t cut = 0; cut < std::size(expected); ++cut) {
        SCOPED_TRACE(cut);
        Locked([&] { return AdaptRate(id_); });
        // Each cut starts from the rate the last one left, so a wrong value ends the test instead
        // of failing all the later steps as well.
        ASSERT_EQ(slot().nRate, expected[cut]);
        EXPECT_EQ(slot().nBurst, BurstFor(expected[cut], 50));
    }
}

// Once loss or a pause has brought the mode-2 rate down, growth by 1.1 with
// truncation must still lift it when every segment is acknowledged: below
// 10 it would stay where it is for good, and one busy channel never gets a
// vote to lift it.
TEST_F(RateTest, ModeTwoRateGrowsBackOnceEverySegmentIsAcknowledged) {
    struct Case {
        const char *name;
        int at;  // link quality of the low step
        uint16_t sent, acks;
        int steps;  // how many low steps
    };
    // All three end at the minimum. 5 acknowledged of 6000 would leave about 7 of the 9000, and 1
    // of 6000 about 1; the repeated cuts reach 300 at the seventh and stay there.
    const Case cases[] = {
        {"almost every segment lost", 0, 6000, 5, 1},
        {"poor link, cut after cut", 4, 0, 0, 40},
        {"pause after pause", 0, 6000, 1, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(2, 9000, 0, 0);
        session_.SetLinkQuality(c.at);
        for (int i = 0; i < c.steps; ++i) {
            slot().nSentCount = c.sent;
            slot().nAckCount = c.acks;
            Locked([&] { return AdaptRate(id_); });
        }
        EXPECT_EQ(slot().nRate, 300);
        EXPECT_EQ(slot().nBurst, 6);

        // Every step: one second of rounds at the budget, all acknowledged.
        session_.SetLinkQuality(0);
        int steps = 0;
        for (uint16_t before = slot().nRate; slot().nRate < 9000 && steps < 100; ++steps) {
            // The segments the budget allows in a second, not the rate. Below a rate of 500 the
            // burst is 6, so 300 are sent, still above 0.6 of the rate: at 481 the limit is about
            // 289. If it were not, the call would count as idle and growth would stop.
            const auto sent = static_cast<uint16_t>(slot().nBurst * 50);
            slot().nSentCount = sent;
            slot().nAckCount = sent;
            Locked([&] { return AdaptRate(id_); });
            // Growth goes 300, 330, 363, 399 and so on, dropping the fraction each time. A single
            // step without growth would repeat for good, as the inputs of the next one would be
            // the same.
            ASSERT_GT(slot().nRate, before) << "step " << steps;
            before = slot().nRate;
        }
        EXPECT_EQ(steps, 36) << "growth by 1.1 a step from 300 back to the start rate";
    }
}

// --- Growth and shrinking outside mode 2 ------------------------------------

TEST_F(RateTest, SlowGrowthWithFullRatioOnEveryThirdBusyCall) {
    Prepare(1, 10, 0, 0);
    // The step grows with the streak, which is raised before it is used: 10 + 2 * 1 = 12, 12 + 2 *
    // 2 = 16, 16 + 2 * 3 = 22, then 22 + 5 * 4 = 42. From 300 on it is 5 percent: 523 becomes 549.
    const uint16_t expected[] = {12, 16, 22, 42, 67, 127, 267, 523, 549};
    uint16_t rate = 10;
    uint8_t streak = 0;
    for (uint16_t next : expected) {
        // The first two calls raise nAdjustRound and leave the rate; the third adjusts and sets
        // the round back to 0.
        for (int call = 1; call <= 3; ++call) {
            SCOPED_TRACE("towards " + std::to_string(next) + ", call " + std::to_string(call));
            slot().nSentCount = rate;  // busy, ratio exactly 1
            slot().nAckCount = rate;
            Locked([&] { return AdaptRate(id_); });
            if (call < 3) {
                EXPECT_EQ(slot().nRate, rate);
                EXPECT_EQ(slot().nAdjustRound, call);
            }
        }
        rate = next;
        ++streak;
        EXPECT_EQ(slot().nRate, rate);
        EXPECT_EQ(slot().nGrowStreak, streak);
        EXPECT_EQ(slot().nAdjustRound, 0);
        EXPECT_EQ(slot().nBurst, BurstFor(rate, 2));
    }
}

TEST_F(RateTest, GrowthBandIsChosenByRateBeforeStep) {
    struct Case {
        uint16_t rate;
        uint8_t streak;  // before the step, which raises it by one
        uint16_t grown;
    };
    // Pairs on both sides of each band edge. The raised streak is multiplied by 2 below 20, 5
    // below 50, 10 below 100, 20 below 200 and 32 below 300: 49 with streak 2 gives 49 + 5 * 3 =
    // 64. At 300 the streak no longer matters, and 5 percent gives 315.
    const Case cases[] = {
        {19, 0, 21},   {20, 0, 25},   {49, 2, 64},   {50, 0, 60},   {99, 1, 119},
        {100, 0, 120}, {199, 0, 219}, {200, 0, 232}, {299, 0, 331}, {300, 7, 315},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        Prepare(1, c.rate, c.rate, c.rate);  // busy, ratio exactly 1
        slot().nAdjustRound = 2;
        slot().nGrowStreak = c.streak;
        Locked([&] { return AdaptRate(id_); });
        EXPECT_EQ(slot().nRate, c.grown);
        EXPECT_EQ(slot().nGrowStreak, c.streak + 1);
    }
}

struct RatioCase {
    const char *name;
    // rate is the expected rate after the step, not the one before it; the tests themselves start
    // from 1000 or 9000.
    uint16_t acks, sent, rate;
    uint8_t streak;  // nGrowStreak after the step, from 4
};

void PrintTo(const RatioCase &c, std::ostream *os) {
    *os << c.name;
}

class SlowRatioTest : public RateTest, public ::testing::WithParamInterface<RatioCase> {};

// Above 1.03 the rate grows by 10 percent and from 1 up to there by 5. Just below 1 it is
// multiplied by 0.98, so 0.985 gives 980, and lower ratios scale it directly, 0.975 to 975. Each
// drop also ends the streak.
TEST_P(SlowRatioTest, AdjustingCallAtThousandFollowsRatio) {
    const RatioCase &c = GetParam();
    Prepare(1, 1000, c.sent, c.acks);
    slot().nAdjustRound = 2;  // this busy call is the third
    slot().nGrowStreak = 4;
    Locked([&] { return AdaptRate(id_); });
    EXPECT_EQ(slot().nRate, c.rate);
    EXPECT_EQ(slot().nBurst, c.rate / 2);
    EXPECT_EQ(slot().nGrowStreak, c.streak);
    EXPECT_EQ(slot().nAdjustRound, 0);
    EXPECT_EQ(slot().nSentCount, 0);
    EXPECT_EQ(slot().nAckCount, 0);
}

// 103/100 is held just below 1.03, 197/200 falls in the 0.98 band, 7/10 is
// held just below 0.7.
INSTANTIATE_TEST_SUITE_P(Ratios, SlowRatioTest,
                         ::testing::Values(RatioCase{"Ratio104of100", 1040, 1000, 1100, 5},
                                           RatioCase{"Ratio103of100", 1030, 1000, 1050, 5},
                                           RatioCase{"Ratio1", 1000, 1000, 1050, 5},
                                           RatioCase{"Ratio197of200", 985, 1000, 980, 0},
                                           RatioCase{"Ratio39of40", 975, 1000, 975, 0},
                                           RatioCase{"Ratio7of10", 700, 1000, 699, 0},
                                           RatioCase{"Ratio1of2", 500, 1000, 500, 0}),
                         [](const ::testing::TestParamInfo<RatioCase> &info) {
                             return info.param.name;
                         });

TEST_F(RateTest, FirstTwoBusyCallsOnlyCountAndIdleCallsDoNotCount) {
    Prepare(1, 1000, 700, 700);
    Locked([&] { return AdaptRate(id_); });
    EXPECT_EQ(slot().nAdjustRound, 1);
    EXPECT_EQ(slot().nSentCount, 700);
    EXPECT_EQ(slot().nAckCount, 700);
    EXPECT_EQ(slot().nRate, 1000);

    // The first call did not clear the counters, so the ratio of the adjusting call covers the
    // segments of all the rounds since the last reset.
    slot().nSentCount = 1400;  // still accumulating
    slot().nAckCount = 1400;
    Locked([&] { return AdaptRate(id_); });
    EXPECT_EQ(slot().nAdjustRound, 2);
    EXPECT_EQ(slot().nSentCount, 1400);
    EXPECT_EQ(slot().nRate, 1000);

    slot().nSentCount = 100;  // not busy: counters reset, no count
    slot().nAckCount = 100;
    Locked([&] { return AdaptRate(id_); });
    // The idle call dropped the counters but kept the round, so the next busy call is the third
    // and adjusts: 1000 plus 5 percent is 1050.
    EXPECT_EQ(slot().nAdjustRound, 2);
    EXPECT_EQ(slot().nSentCount, 0);
    EXPECT_EQ(slot().nAckCount, 0);

    slot().nSentCount = 700;
    slot().nAckCount = 700;
    Locked([&] { return AdaptRate(id_); });
    EXPECT_EQ(slot().nRate, 1050);
    EXPECT_EQ(slot().nAdjustRound, 0);
    EXPECT_EQ(slot().nSentCount, 0);
    EXPECT_EQ(slot().nGrowStreak, 1);
}

// --- Mode 2 -----------------------------------------------------------------

class FastRatioTest : public RateTest, public ::testing::WithParamInterface<RatioCase> {};

// Mode 2 does not wait for a third busy call. A ratio above 1 grows the rate no faster than 1
// does, by 10 percent, and 0.99 keeps the rate but still ends the streak.
TEST_P(FastRatioTest, EveryBusyCallAtNineThousandAdjusts) {
    const RatioCase &c = GetParam();
    Prepare(2, 9000, c.sent, c.acks);
    slot().nGrowStreak = 4;
    Locked([&] { return AdaptRate(id_); });
    EXPECT_EQ(slot().nRate, c.rate);
    EXPECT_EQ(slot().nBurst, c.rate / 50);
    EXPECT_EQ(slot().nGrowStreak, c.streak);
    EXPECT_EQ(slot().nSentCount, 0);
    EXPECT_EQ(slot().nAckCount, 0);
}

// 99/100 is held just above 0.99 and leaves the rate.
INSTANTIATE_TEST_SUITE_P(Ratios, FastRatioTest,
                         ::testing::Values(RatioCase{"Ratio1", 6000, 6000, 9900, 5},
                                           RatioCase{"Ratio11of10", 6600, 6000, 9900, 5},
                                           RatioCase{"Ratio99of100", 5940, 6000, 9000, 0},
                                           RatioCase{"Ratio49of50", 5880, 6000, 8820, 0},
                                           RatioCase{"Ratio1of2", 3000, 6000, 4500, 0}),
                         [](const ::testing::TestParamInfo<RatioCase> &info) {
                             return info.param.name;
                         });

// --- Idle calls ---------------------------------------------------------------

TEST_F(RateTest, IdleCallsResetCountersOnly) {
    struct Case {
        const char *name;
        uint8_t mode;
        uint16_t rate, sent, acks;
        // Both counters are cleared together, except when nothing was sent: then the 5
        // acknowledgements stay. With 6000 sent and none acknowledged the rate holds as well,
        // though a single acknowledgement would have cut it.
        uint16_t sentAfter, acksAfter;
    };
    const Case cases[] = {
        {"no acknowledgements", 1, 1000, 40, 0, 0, 0},
        {"not above 0.6 of the rate", 1, 1000, 600, 600, 0, 0},
        {"nothing sent", 1, 1000, 0, 5, 0, 5},
        {"mode 2 not above 0.6 of the rate", 2, 9000, 5400, 5400, 0, 0},
        {"mode 2 no acknowledgements", 2, 9000, 6000, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.mode, c.rate, c.sent, c.acks);
        // Nonzero marks, so that a step which cleared the round or the streak on an idle call
        // would be noticed.
        slot().nAdjustRound = 1;
        slot().nGrowStreak = 3;
        Locked([&] { return AdaptRate(id_); });
        EXPECT_EQ(slot().nRate, c.rate);
        EXPECT_EQ(slot().nSentCount, c.sentAfter);
        EXPECT_EQ(slot().nAckCount, c.acksAfter);
        EXPECT_EQ(slot().nAdjustRound, 1);
        EXPECT_EQ(slot().nGrowStreak, 3);
    }
}

// --- 16-bit bounds ------------------------------------------------------------

TEST_F(RateTest, GrowthIsBoundedAt65535) {
    struct Case {
        uint8_t mode;
        uint16_t rate, sent, acks;
        uint16_t burst;
    };
    // 60000 * 1.1 is 66000, which would wrap to 464 in 16 bits. The 62000 case needs a ratio of
    // 1.05 to take the 10 percent step, as 5 percent would reach just 65100. 40000 sent is above
    // 0.6 of even 65535, so each call is busy.
    const Case cases[] = {
        {2, 60000, 40000, 40000, 65535 / 50},
        {2, 65535, 40000, 40000, 65535 / 50},
        {1, 62000, 40000, 42000, 65535 / 2},
        {1, 65535, 40000, 40000, 65535 / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " rate " + std::to_string(c.rate));
        Prepare(c.mode, c.rate, c.sent, c.acks);
        // Makes the single call the adjusting one in the mode-1 cases; mode 2 adjusts on each busy
        // call anyway.
        slot().nAdjustRound = 2;
        Locked([&] { return AdaptRate(id_); });
        EXPECT_EQ(slot().nRate, 65535);
        EXPECT_EQ(slot().nBurst, c.burst);
    }
}

TEST_F(RateTest, TransmissionAndAckCountersStopAt65535) {
    Establish(1);
    SendWorkerState st = SendWorkerInit(id_, nullptr);
    const uint16_t starts[] = {7, 65534, 65535};
    for (uint16_t start : starts) {
        SCOPED_TRACE(start);
        // 7 becomes 8 and 65534 becomes 65535, but 65535 stays. A wrap to 0 would read as nothing
        // sent or nothing acknowledged, and the ratio would be lost.
        const uint16_t expected = start == 65535 ? start : static_cast<uint16_t>(start + 1);

        // The list holds only this new segment: the last one was acknowledged.
        SegmentNode *node = QueueSegment(id_, ZORV_MSG_DATA);
        ASSERT_NE(node, nullptr);
        slot().nSentCount = start;
        ASSERT_EQ(Locked([&] { return SendWalk(st, false, 5); }), 1u);
        EXPECT_EQ(slot().nSentCount, expected);

        // The peer's acknowledgement of it arrives.
        const uint32_t listCount = slot().ListCount;
        slot().nAckCount = start;
        // The sequence number is read from the node before the acknowledgement is handled, because
        // handling it takes the segment off the list.
        const std::vector<uint8_t> ack = ControlPacket(ZORV_MSG_DATA_ACK, node->Header.Seq.Low);
        EXPECT_FALSE(RecvHandleRead(id_, static_cast<int>(ack.size()), ack.data()));
        EXPECT_EQ(slot().nAckCount, expected);
        // The segment leaves the list even when the counter is full, so the limit affects the
        // statistics and not the delivery. It also leaves the next round with its own new segment
        // alone.
        EXPECT_EQ(slot().ListCount, listCount - 1);
    }
}

}  // namespace
