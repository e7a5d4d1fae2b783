// The random phases of the idle case: a delay that reached its period,
// draws that bunched together, or two seeds that drew alike would bring back
// the aligned wakes that made bare threads cheaper than idle channels, and
// draws that changed between runs would make invocations differ in more
// than the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "measure.h"

namespace {

TEST(PhaseDelays, FallWithinThePeriodSpreadAcrossItAndRepeat) {
    for (const uint32_t period : {20000u, 1000000u}) {
        SCOPED_TRACE(period);
        const std::vector<uint32_t> d = PhaseDelaysUs(512, period, 1);
        ASSERT_EQ(d.size(), 512u);
        EXPECT_LT(*std::max_element(d.begin(), d.end()), period);
        EXPECT_LT(*std::min_element(d.begin(), d.end()), period / 10);
        EXPECT_GT(*std::max_element(d.begin(), d.end()), period / 10 * 9);
        EXPECT_GT(std::set<uint32_t>(d.begin(), d.end()).size(), 400u);
        EXPECT_EQ(PhaseDelaysUs(512, period, 1), d);
    }
}

TEST(PhaseDelays, OtherSeedsDrawOtherPhases) {
    const std::vector<uint32_t> a = PhaseDelaysUs(512, 1000000, 1);
    const std::vector<uint32_t> b = PhaseDelaysUs(512, 1000000, 2);
    size_t close = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]) < 1000) ++close;
    // Independent draws put about one pair in 500 within 1 ms of each other.
    EXPECT_LT(close, 20u);
}

TEST(PhaseDelays, NoPeriodMeansNoDelay) {
    EXPECT_EQ(PhaseDelaysUs(3, 0, 1), std::vector<uint32_t>(3, 0));
    EXPECT_TRUE(PhaseDelaysUs(0, 20000, 1).empty());
}

}  // namespace
