/*
 * Sets how many packets a channel may send, from its session mode and from feedback. ResetRate
 * gives the starting values; AdaptRate then picks one reaction per call, with poor link quality
 * first, then the congestion vote, then the ratio of acknowledged to sent packets. Whatever the
 * reaction, it ends by applying the minimum rate and deriving nBurst from nRate. The vote state is
 * shared by all channels, so one channel's call affects what the next one gets.
 */
#include "transmit/rate.h"

#include "session/session_binding.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/saturating.h"
#include "state/trace.h"

namespace {

constexpr uint16_t kFastLoops = 50;
constexpr uint16_t kSlowLoops = 2;
constexpr uint16_t kFastStartRate = 9000;
constexpr uint16_t kSlowStartRate = 1000;
constexpr uint16_t kSlowVoteRate = 900;
constexpr unsigned kPoorLinkQuality = 4;
constexpr uint16_t kSlowMinRate = 10;
constexpr uint16_t kBurstFloorLimit = 10;
constexpr uint16_t kBurstFloor = 6;
// Smallest nRate in mode 2: what the burst floor sends anyway. Below 10 a
// growth by 1.1 with truncation would leave the rate where it is for good.
constexpr uint16_t kFastMinRate = kBurstFloor * kFastLoops;

// Truncated double-precision product c * rate, bounded to the 16-bit field.
uint16_t Scale(double factor, uint16_t rate) {
    return SaturateToU16(factor * rate);
}

// Adds a step that widens with the rate and is multiplied by the streak of good adjustments: rate
// 100 with streak 3 gives 100 + 20 * 3 = 160. From 300 on the growth is proportional and the
// streak no longer counts.
uint16_t GrowSlow(uint16_t rate, uint8_t streak, float ratio) {
    unsigned step;
    if (rate < 20) {
        step = 2;
    } else if (rate < 50) {
        step = 5;
    } else if (rate < 100) {
        step = 10;
    } else if (rate < 200) {
        step = 20;
    } else if (rate < 300) {
        step = 32;
    } else {
        return Scale(ratio >= 1.03 ? 1.1 : 1.05, rate);
    }
    return SaturateToU16(static_cast<double>(rate) + static_cast<double>(step * streak));
}

void ResetCounters(ChannelSlot &s) {
    Store(s.nSentCount, 0);
    s.nAckCount = 0;
}

void AdjustFast(ChannelSlot &s, float ratio) {
    if (ratio >= 1) {
        s.nGrowStreak = static_cast<uint8_t>(s.nGrowStreak + 1);
        Store(s.nRate, Scale(1.1, s.nRate));
    } else if (ratio >= 0.99) {
        // A ratio from 0.99 up to 1 holds the rate and only ends the streak; anything lower cuts
        // the rate in proportion, so 9000 at 0.5 becomes 4500.
        s.nGrowStreak = 0;
    } else {
        Store(s.nRate, SaturateToU16(static_cast<double>(s.nRate) * static_cast<double>(ratio)));
        s.nGrowStreak = 0;
    }
    ResetCounters(s);
}

void AdjustSlow(ChannelSlot &s, float ratio) {
    s.nAdjustRound = static_cast<uint8_t>(s.nAdjustRound + 1);
    // Acts on every third call. The early return leaves the counters running, so the ratio used on
    // the third call covers the packets counted since they were last reset.
    if (s.nAdjustRound % 3 != 0) return;
    if (ratio >= 1) {
        s.nGrowStreak = static_cast<uint8_t>(s.nGrowStreak + 1);
        Store(s.nRate, GrowSlow(s.nRate, s.nGrowStreak, ratio));
    } else {
        // A small loss costs a fixed 2 percent, a larger one scales by the ratio: 1000 becomes 980
        // at 0.99, but 500 at 0.5.
        const uint16_t rate =
            ratio >= 0.98
                ? Scale(0.98, s.nRate)
                : SaturateToU16(static_cast<double>(s.nRate) * static_cast<double>(ratio));
        Store(s.nRate, rate);
        s.nGrowStreak = 0;
    }
    s.nAdjustRound = 0;
    ResetCounters(s);
}

}  // namespace

void RefreshSessionMode(int32_t id) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    SessionInfo info{};
    // Mode and loop count change together or not at all, so they keep matching after a failed
    // query.
    if (PELU_Session_Check(s.SID, &info) != 0) return;
    Store(s.nLoopsPerSecond, info.Mode == ZORV_FAST_SESSION_MODE ? kFastLoops : kSlowLoops);
    s.nSessionMode = info.Mode;
}

void ResetRate(int32_t id) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    // The mode must be fresh before the rate is chosen from it. Mode 2 starts at 9000 / 50 = 180
    // per burst, the others at 1000 / 2 = 500.
    RefreshSessionMode(id);
    Store(s.nRate, s.nSessionMode == ZORV_FAST_SESSION_MODE ? kFastStartRate : kSlowStartRate);
    s.nBurst = static_cast<uint16_t>(s.nRate / s.nLoopsPerSecond);
}

int CongestionVote() {
    AssertDataLocked();
    uint32_t busy = 0;
    for (uint32_t i = 0; i < gnMaxChannel; ++i) {
        const ChannelSlot &s = gChannels[i];
        // A channel is busy once it has sent more than half its rate, for example over 4500 at
        // 9000.
        if (Load(s.bInUse) != 0 && 2u * Load(s.nSentCount) > Load(s.nRate)) ++busy;
    }
    const int before = gnCongestionState;
    if (busy >= 2) {
        // With two or more busy channels the state flips on each call and the old value is
        // returned, so successive calls give 0, 1, 0, 1 and about half of them reset a rate. A
        // single busy channel gets 0 and leaves the state alone; with none busy a pending 1 is
        // still returned once.
        gnCongestionState = before == 0 ? 1 : 0;
        return before;
    }
    if (busy == 0) gnCongestionState = 0;
    return busy == 0 ? before : 0;
}

void AdaptRate(int32_t id) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    // Taken before any branch, so the shared state advances even when poor link quality decides
    // the outcome.
    const int vote = CongestionVote();
    // Stays 0 when either count is 0, which keeps such a round out of the ratio branch below.
    const float ratio = (s.nAckCount > 0 && s.nSentCount > 0)
                            ? static_cast<float>(s.nAckCount) / static_cast<float>(s.nSentCount)
                            : 0.0f;
    const unsigned quality = static_cast<uint8_t>(AT(s.SID, ZORV_QUERY_GUARD));
    const bool fast = s.nSessionMode == ZORV_FAST_SESSION_MODE;
    if (quality >= kPoorLinkQuality) {
        Store(s.nRate, Scale(0.6, s.nRate));
        s.nGrowStreak = 0;
        TraceLog(1, ">>>>>AT[%d] ID[%d]\n", static_cast<int>(quality), id);
    } else if (vote == 1) {
        Store(s.nRate, fast ? kFastStartRate : kSlowVoteRate);
    } else if (ratio > 0 && 5u * s.nSentCount > 3u * s.nRate) {
        // Reached only when more than 60 percent of the rate was used, such as over 5400 at 9000;
        // a lightly used channel says little about what the link can carry.
        if (fast) {
            AdjustFast(s, ratio);
        } else {
            AdjustSlow(s, ratio);
        }
    } else if (s.nSentCount != 0) {
        ResetCounters(s);
    }
    const uint16_t minRate = fast ? kFastMinRate : kSlowMinRate;
    if (s.nRate < minRate) Store(s.nRate, minRate);
    if (s.nRate > 0 && s.nLoopsPerSecond > 0) {
        s.nBurst = static_cast<uint16_t>(s.nRate / s.nLoopsPerSecond);
    }
    // Results of 6 to 9 also become 6: a rate of 450 in mode 2 gives 450 / 50 = 9, then 6.
    if (s.nBurst < kBurstFloorLimit) s.nBurst = kBurstFloor;
}
