// What a channel's receive queue costs the heap once a stream is steady. The
// test binary replaces the global operator new to count the allocations made
// on the test's own thread.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <ostream>
#include <vector>

#include "channel_queue.h"

namespace {

thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;

void *CountedAllocation(std::size_t size) {
    if (tCounting) ++tAllocations;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every form that the default operator delete frees is replaced together,
// so that a sanitizer's allocator never sees one half of a pair.

void *operator new(std::size_t size) {
    if (void *p = CountedAllocation(size)) return p;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size) {
    if (void *p = CountedAllocation(size)) return p;
    throw std::bad_alloc();
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return CountedAllocation(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return CountedAllocation(size);
}

// GCC, seeing malloc inside new and free inside delete once both are
// inlined, takes the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void operator delete(void *p) noexcept {
    std::free(p);
}

void operator delete[](void *p) noexcept {
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

using pelu::ChannelQueue;

struct SteadyRunCase {
    std::size_t datagramBytes;
    std::size_t run;  // datagrams pushed between two rounds of reads
    std::size_t allocationsOnceSteady;
};

void PrintTo(const SteadyRunCase &c, std::ostream *os) {
    *os << c.run << " datagrams of " << c.datagramBytes << " bytes";
}

class SteadyRun : public ::testing::TestWithParam<SteadyRunCase> {};

// One round: the run pushed by copy, then read back in full. Returns the
// allocations that the round made.
std::size_t PushAndDrain(ChannelQueue &q, const SteadyRunCase &c) {
    const std::vector<char> datagram(c.datagramBytes, 'x');
    std::vector<char> out(c.datagramBytes);
    int pushed = 0;
    int read = 0;
    tAllocations = 0;
    tCounting = true;
    for (std::size_t i = 0; i < c.run; ++i) {
        pushed += q.PushCopy(datagram.data(), datagram.size()) == ChannelQueue::PushResult::kQueued;
    }
    for (std::size_t i = 0; i < c.run; ++i) {
        read += q.Pop(out.data(), static_cast<int>(out.size()), 0, [] { return 0; }) ==
                static_cast<int>(c.datagramBytes);
    }
    tCounting = false;
    EXPECT_EQ(pushed, static_cast<int>(c.run));
    EXPECT_EQ(read, static_cast<int>(c.run));
    return tAllocations;
}

TEST_P(SteadyRun, PushesTakeTheBuffersThatReadsGaveBack) {
    const SteadyRunCase &c = GetParam();
    ChannelQueue q;
    q.SwitchOn();
    // The first rounds make the buffers; from the third on they come back.
    EXPECT_GE(PushAndDrain(q, c), c.run);
    PushAndDrain(q, c);
    for (int round = 3; round <= 6; ++round) {
        EXPECT_EQ(PushAndDrain(q, c), c.allocationsOnceSteady) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(ChannelQueue, SteadyRun,
                         ::testing::Values(
                             // A send pass of a channel at its starting rate, and the longest run
                             // that the kept buffers cover.
                             SteadyRunCase{1296, 180, 0},
                             SteadyRunCase{1296, pelu::kChannelQueueSpareBuffers / 2, 0},
                             // Larger buffers are not kept: a queue keeps little memory.
                             SteadyRunCase{pelu::kChannelQueueSpareBufferBytes + 1, 64, 64}));

}  // namespace
