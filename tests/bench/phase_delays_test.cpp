// The random phases of the idle case: a delay that reached its period or
// draws that bunched together would bring back the aligned wakes that made
// bare threads cheaper than idle channels, and draws that changed between
// runs would make invocations differ in more than the machine.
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
        const std::vector<uint32_t> d = PhaseDelaysUs(512, period);
        ASSERT_EQ(d.size(), 512u);
        EXPECT_LT(*std::max_element(d.begin(), d.end()), period);
        EXPECT_LT(*std::min_element(d.begin(), d.end()), period / 10);
        EXPECT_GT(*std::max_element(d.begin(), d.end()), period / 10 * 9);
        EXPECT_GT(std::set<uint32_t>(d.begin(), d.end()).size(), 400u);
        EXPECT_EQ(PhaseDelaysUs(512, period), d);
    }
}

TEST(PhaseDelays, NoPeriodMeansNoDelay) {
    EXPECT_EQ(PhaseDelaysUs(3, 0), std::vector<uint32_t>(3, 0));
    EXPECT_TRUE(PhaseDelaysUs(0, 20000).empty());
}

}  // namespace
