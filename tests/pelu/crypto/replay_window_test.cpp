// The receive window: a table of counter sequences and what each counter
// must get, then a sweep against a plain set of seen counters.
#include "crypto/replay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace pelu::crypto {
namespace {

struct Step {
    std::uint64_t counter;
    bool accepted;
};

struct WindowCase {
    const char *name;
    std::vector<Step> steps;
};

constexpr std::uint64_t W = kReplayWindowSize;

const WindowCase kCases[] = {
    {"InOrder", {{0, true}, {1, true}, {2, true}, {3, true}}},
    {"Duplicates", {{0, true}, {0, false}, {5, true}, {5, false}, {0, false}}},
    {"OutOfOrderInsideTheWindow", {{10, true}, {3, true}, {7, true}, {3, false}, {9, true}}},
    {"FirstCounterNeedNotBeZero", {{1000, true}, {999, true}, {1000, false}}},
    {"OldestInsideTheWindow", {{W - 1, true}, {0, true}, {0, false}}},
    {"JustTooOld", {{W, true}, {0, false}, {1, true}}},
    {"FarJumpForgetsEverythingBehind",
     {{5, true},
      {6, true},
      {1000000, true},
      {6, false},
      {1000000 - W + 1, true},
      {1000000 - W, false},
      {1000000, false}}},
    {"JumpOfExactlyOneBlockKeepsTheWindow",
     {{63, true}, {64, true}, {0, true}, {63, false}, {64, false}}},
    {"JumpAcrossTheRingClearsReusedBlocks",
     // 64 * 33 lands in the same ring block as 0; its bits must not carry
     // over.
     {{0, true},
      {1, true},
      {64 * kReplayWindowBlocks, true},
      {64 * kReplayWindowBlocks + 1, true},
      {64 * kReplayWindowBlocks - 1, true}}},
    {"LastCounterIsNeverAccepted",
     {{UINT64_MAX, false}, {UINT64_MAX - 1, true}, {UINT64_MAX, false}}},
};

class ReplayWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindowTest, AcceptsExactlyTheFreshCounters) {
    ReplayWindow w;
    ReplayWindow_Reset(&w);
    for (const Step &s : GetParam().steps) {
        const bool fresh = ReplayWindow_Check(&w, s.counter);
        EXPECT_EQ(fresh, s.accepted) << "counter " << s.counter;
        if (fresh) {
            ReplayWindow_Accept(&w, s.counter);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayWindowTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WindowCase> &info) {
                             return std::string(info.param.name);
                         });

// A long scripted arrival order (steps forward, back, repeats, jumps)
// checked against the obvious model: fresh means unseen and not more than
// the window below the highest accepted counter.
TEST(ReplayWindowModelTest, AgreesWithASetOfSeenCounters) {
    ReplayWindow w;
    ReplayWindow_Reset(&w);
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    std::uint64_t next = 10 * W;  // room to step back from
    std::uint32_t lcg = 12345;
    for (int i = 0; i < 20000; ++i) {
        lcg = lcg * 1103515245u + 12345u;
        const std::uint32_t r = (lcg >> 8) % 100;
        std::uint64_t c;
        if (r < 60) {
            c = next++;
        } else if (r < 90) {
            c = next - 1 - (lcg >> 4) % (W + 200);  // behind, sometimes too far
        } else if (r < 98) {
            c = next - 1 - (lcg >> 4) % 8;  // a recent repeat
        } else {
            next += (lcg >> 4) % (3 * W);  // a jump
            c = next++;
        }
        const bool expected =
            seen.count(c) == 0 && (seen.empty() || c > highest || highest - c < W);
        ASSERT_EQ(ReplayWindow_Check(&w, c), expected) << "step " << i << " counter " << c;
        if (expected) {
            ReplayWindow_Accept(&w, c);
            seen.insert(c);
            highest = std::max(highest, c);
        }
    }
}

}  // namespace
}  // namespace pelu::crypto
