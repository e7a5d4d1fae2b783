// Channels give back what they take: after cycles of opening, using and
// destroying 128 channel pairs, the process runs no more threads and (on the
// plain build) holds no more heap than before. The library's workers are
// detached and end shortly after ZORV_Destroy returns, so the thread count
// is polled until it settles.
#include <PELUAPIs.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZORVAPIs.h"
#include "stress/stream_pattern.h"
#include "support/heap_use.h"

namespace {

using Clock = std::chrono::steady_clock;

// Allocator bookkeeping that moves between cycles; a leak of one segment per
// channel (128 x 1.3 KB) is above it.
constexpr size_t kHeapMarginBytes = 96 * 1024;

size_t ThreadCount() {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The thread count once it is down to limit, polled for up to 10 s
// (workers end shortly after their channel is destroyed).
size_t SettledThreads(size_t limit) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    size_t n = ThreadCount();
    while (n > limit && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = ThreadCount();
    }
    return n;
}

enum class Ending {
    kDestroyBoth,      // both ends read what the other wrote, then close
    kCloseAfterWrite,  // A closes right after writing; B reads to the FIN, then closes
    kUnread,           // data is acknowledged but never read before the close
    kSessionClosed,    // the sessions close under open channels, then ZORV_Destroy
    kNoPeer,           // only one end opens; every open times out
};

struct CycleCase {
    const char *name;
    int pairs;
    int channelsPerPair;
    size_t bytes;  // each way per channel
    double loss;
    Ending ending;
};

void PrintTo(const CycleCase &c, std::ostream *os) {
    *os << c.name;
}

class ResourceTest : public ::testing::TestWithParam<CycleCase> {
  protected:
    void SetUp() override {
        ZORV_Set_Max_Channel_Number(256);
        ASSERT_EQ(ZORV_Initialize(), 256);
    }
    void TearDown() override {
        ZORV_DeInitialize();
        ZORV_Set_Max_Channel_Number(128);
    }

    // One cycle: every channel on every pair, its own thread per end.
    void RunCycle(const CycleCase &c) {
        std::vector<std::pair<int, int>> sids;
        for (int p = 0; p < c.pairs; ++p) {
            PELU_LoopbackConfig cfg;
            PELU_Loopback_DefaultConfig(&cfg);
            cfg.seed = static_cast<unsigned>(p + 1);
            cfg.aToB.lossRate = c.loss;
            cfg.bToA.lossRate = c.loss;
            int a = -1;
            int b = -1;
            ASSERT_EQ(PELU_Loopback_Create(&cfg, &a, &b), 0);
            sids.emplace_back(a, b);
        }
        std::vector<std::thread> ends;
        std::atomic<int> failures{0};
        std::atomic<int> opened{0};
        const int total = 2 * c.pairs * c.channelsPerPair;
        for (int p = 0; p < c.pairs; ++p) {
            for (int ch = 0; ch < c.channelsPerPair; ++ch) {
                for (int side = 0; side < 2; ++side) {
                    if (c.ending == Ending::kNoPeer && side == 1) continue;
                    const int sid = side == 0 ? sids[static_cast<size_t>(p)].first
                                              : sids[static_cast<size_t>(p)].second;
                    const uint64_t seed = static_cast<uint64_t>(p * 1000 + ch * 2 + side);
                    const uint64_t peerSeed = seed ^ 1u;
                    ends.emplace_back([&, side, sid, ch, seed, peerSeed] {
                        if (!RunEnd(c, side, sid, static_cast<uint8_t>(ch + 1), seed, peerSeed,
                                    opened, total)) {
                            ++failures;
                        }
                    });
                }
            }
        }
        if (c.ending == Ending::kSessionClosed) {
            // Close under the channels once every end has opened and written.
            const auto until = Clock::now() + std::chrono::seconds(60);
            while (opened.load() < total && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            for (const auto &[a, b] : sids) {
                PELU_Session_Close(a);
                PELU_Session_Close(b);
            }
        }
        for (auto &t : ends) t.join();
        for (const auto &[a, b] : sids) {
            PELU_Session_Close(a);
            PELU_Session_Close(b);
        }
        EXPECT_EQ(failures.load(), 0);
    }

    // Reads until `bytes` arrived (or, with toEnd, until the FIN) and checks
    // them against the peer's stream. False on a short or wrong stream.
    static bool ReadPeer(int id, size_t bytes, uint64_t peerSeed, bool toEnd) {
        std::vector<char> in(bytes + 1);
        size_t got = 0;
        int end = 0;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while ((toEnd || got < bytes) && Clock::now() < until) {
            const int r =
                ZORV_Read(id, in.data() + got, static_cast<uint32_t>(in.size() - got), 200);
            if (r > 0) {
                got += static_cast<size_t>(r);
            } else if (r != ZORV_ER_TIMEOUT) {
                end = r;
                break;
            }
        }
        const bool intact =
            got == bytes &&
            StreamMismatch(peerSeed, 0, reinterpret_cast<const uint8_t *>(in.data()), got) == got;
        if (!intact || (toEnd && end != ZORV_ER_END_OF_DATA)) {
            std::printf("channel %d: %zu of %zu bytes, ended with %d\n", id, got, bytes, end);
            return false;
        }
        return true;
    }

    // One end of one channel. False on any unexpected result.
    static bool RunEnd(const CycleCase &c, int side, int sid, uint8_t chid, uint64_t seed,
                       uint64_t peerSeed, std::atomic<int> &opened, int total) {
        const int32_t timeout = c.ending == Ending::kNoPeer ? 300 : 30000;
        const int id = ZORV_Create(sid, timeout, chid);
        if (c.ending == Ending::kNoPeer) return id == ZORV_ER_TIMEOUT;
        if (id < 0) return false;
        bool ok = true;
        if (c.ending != Ending::kCloseAfterWrite || side == 0) {
            std::vector<uint8_t> out(c.bytes);
            FillStream(seed, 0, out.data(), out.size());
            ok = ZORV_Write(id, reinterpret_cast<const char *>(out.data()),
                            static_cast<int32_t>(out.size())) == static_cast<int>(out.size());
        }
        ++opened;
        ChannelStatus status{};
        const auto until = Clock::now() + std::chrono::seconds(60);
        switch (c.ending) {
            case Ending::kDestroyBoth:
                ok = ReadPeer(id, c.bytes, peerSeed, false) && ok;
                break;
            case Ending::kCloseAfterWrite:
                if (side == 1) ok = ReadPeer(id, c.bytes, peerSeed, true);
                break;
            case Ending::kUnread:
                // Everything written is acknowledged, so it sits unread in
                // the peer's receive list when both ends close.
                while (ZORV_Status_Check(id, &status) == 0 && status.nSendQueueBytes != 0) {
                    if (Clock::now() > until) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                break;
            case Ending::kSessionClosed:
                // Wait for the sessions to close under us.
                while (opened.load() < total || ZORV_Status_Check(id, &status) == 0) {
                    if (Clock::now() > until) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                break;
            case Ending::kNoPeer:
                break;
        }
        return ZORV_Destroy(id) == 0 && ok;
    }
};

TEST_P(ResourceTest, CyclesLeaveNoThreadsAndNoHeapBehind) {
    const CycleCase &c = GetParam();
    // A sanitizer runtime may start a helper thread with the first thread.
    std::thread([] {}).join();
    const size_t threadsBefore = ThreadCount();
    // The first cycle warms up what lives on by design (allocator arenas,
    // thread stacks the C library caches).
    RunCycle(c);
    EXPECT_EQ(SettledThreads(threadsBefore), threadsBefore);
    const size_t heapBefore = HeapInUse();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        RunCycle(c);
        EXPECT_EQ(SettledThreads(threadsBefore), threadsBefore);
    }
    const size_t heapAfter = HeapInUse();
    if (kHeapComparable) {
        EXPECT_LE(heapAfter, heapBefore + kHeapMarginBytes)
            << "heap in use grew from " << heapBefore << " to " << heapAfter;
    } else {
        std::printf("heap check skipped under a sanitizer\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, ResourceTest,
    ::testing::Values(
        CycleCase{"EightPairsOfSixteen", 8, 16, 32 * 1024, 0.0, Ending::kDestroyBoth},
        CycleCase{"OneHundredTwentyEightLossyPairs", 128, 1, 16 * 1024, 0.05, Ending::kDestroyBoth},
        CycleCase{"CloseRightAfterWriting", 8, 16, 20000, 0.0, Ending::kCloseAfterWrite},
        CycleCase{"UnreadDataAtClose", 8, 16, 20000, 0.0, Ending::kUnread},
        CycleCase{"SessionsClosedUnderChannels", 8, 16, 4000, 0.0, Ending::kSessionClosed},
        CycleCase{"OpensWithoutAPeer", 8, 16, 0, 0.0, Ending::kNoPeer}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
