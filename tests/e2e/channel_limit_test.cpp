// The largest channel table, every slot open at once in one process: two
// worker threads a channel must fit the address space of a 32-bit process,
// which they do because each starts with a small stack reservation (with the
// system's default of 1 MB, ZORV_Create failed at 464 channels). Every
// channel carries a byte each way and closes. Both ends of each channel are in
// this process, so the table's 4096 channels are 2048 pairs, spread over
// loopback session pairs of 256 session channels each.
#include <PELUAPIs.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "ZORVAPIs.h"

namespace {

#if defined(ZORV_SANITIZED_BUILD)
// Sanitizers multiply the cost of every worker pass.
constexpr int kChannels = 512;
#elif defined(_WIN32)
// Wine gives a 32-bit process about 955 threads whatever their reservation
// (its own memory per thread is the limit; measured with Wine 8), so the
// Windows build under Wine opens what fits beside the lanes' threads.
constexpr int kChannels = 400;
#else
constexpr int kChannels = static_cast<int>(ZORV_MAX_CHANNEL_LIMIT);
#endif
constexpr int kPairs = kChannels / 2;
constexpr int kChidsPerSession = 256;
constexpr int kSessions = (kPairs + kChidsPerSession - 1) / kChidsPerSession;
// Opening is a handshake per pair; lanes open pairs side by side.
constexpr int kLanes = kChannels >= 2048 ? 32 : 16;

struct Totals {
    std::atomic<int> opened{0};
    std::atomic<int> exchanged{0};
    std::atomic<int> closed{0};
    std::atomic<int> firstError{0};

    void Fail(int code) {
        int expected = 0;
        firstError.compare_exchange_strong(expected, code);
    }
};

// One end of every pair of one lane: opens them all, waits until every lane
// of both ends has opened, sends its byte and reads the peer's on each, waits
// again, and closes them (the other end closes the same pair at the same
// time). A lane stops opening at its first failure.
void RunEnd(int lane, bool first, const std::vector<int> &sids, std::barrier<> &sync,
            Totals &totals) {
    std::vector<std::pair<int, int>> open;  // (pair, channel id)
    for (int pair = lane; pair < kPairs; pair += kLanes) {
        const int sid = sids[static_cast<size_t>(pair / kChidsPerSession) * 2 + (first ? 0 : 1)];
        const int id = ZORV_Create(sid, 10000, static_cast<uint8_t>(pair % kChidsPerSession));
        if (id < 0) {
            totals.Fail(id);
            break;
        }
        open.emplace_back(pair, id);
        totals.opened.fetch_add(1);
    }
    sync.arrive_and_wait();

    for (const auto &[pair, id] : open) {
        const char mine = static_cast<char>(first ? pair : ~pair);
        if (ZORV_Write(id, &mine, 1) != 1) totals.Fail(-1);
    }
    for (const auto &[pair, id] : open) {
        char theirs = 0;
        const int n = ZORV_Read(id, &theirs, 1, 10000);
        if (n == 1 && theirs == static_cast<char>(first ? ~pair : pair)) {
            totals.exchanged.fetch_add(1);
        } else {
            totals.Fail(n == 1 ? -2 : n);
        }
    }
    sync.arrive_and_wait();

    for (const auto &[pair, id] : open) {
        if (ZORV_Destroy(id) == 0) totals.closed.fetch_add(1);
    }
}

TEST(ChannelLimitTest, EveryChannelOfTheLargestTableOpensCarriesAByteEachWayAndCloses) {
    ASSERT_EQ(ZORV_Set_Max_Channel_Number(static_cast<uint32_t>(kChannels)), kChannels);
    ASSERT_EQ(ZORV_Initialize(), kChannels);
    PELU_LoopbackConfig cfg;
    PELU_Loopback_DefaultConfig(&cfg);
    cfg.pollIntervalMs = 5;  // a short handshake poll keeps the opening quick
    std::vector<int> sids(static_cast<size_t>(kSessions) * 2, -1);
    for (int s = 0; s < kSessions; ++s) {
        ASSERT_EQ(PELU_Loopback_Create(&cfg, &sids[static_cast<size_t>(s) * 2],
                                       &sids[static_cast<size_t>(s) * 2 + 1]),
                  0);
    }

    Totals totals;
    std::barrier<> sync(2 * kLanes);
    std::vector<std::thread> ends;
    for (int lane = 0; lane < kLanes; ++lane) {
        ends.emplace_back(RunEnd, lane, true, std::cref(sids), std::ref(sync), std::ref(totals));
        ends.emplace_back(RunEnd, lane, false, std::cref(sids), std::ref(sync), std::ref(totals));
    }
    for (auto &t : ends) t.join();

    EXPECT_EQ(totals.firstError.load(), 0);
    EXPECT_EQ(totals.opened.load(), kChannels);
    EXPECT_EQ(totals.exchanged.load(), kChannels);
    EXPECT_EQ(totals.closed.load(), kChannels);
    EXPECT_EQ(ZORV_DeInitialize(), 0);
    for (int sid : sids) PELU_Session_Close(sid);
}

}  // namespace
