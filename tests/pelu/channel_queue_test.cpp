// A channel's receive queue: order across its two stages, its bounds, the
// switch, one pusher with readers beside it, and how its mutex is taken.
#include "channel_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pelu::ChannelQueue;

constexpr auto kNoInterrupt = [] { return 0; };

ChannelQueue::PushResult PushNumber(ChannelQueue &q, std::uint32_t n, std::size_t size = 8) {
    std::vector<char> d(size, 0);
    std::memcpy(d.data(), &n, sizeof n);
    return q.PushCopy(d.data(), d.size());
}

// The number in the next datagram, or -1 with the read's code in *code.
long long PopNumber(ChannelQueue &q, unsigned timeoutMs, int *code = nullptr) {
    char buf[64];
    const int n = q.Pop(buf, sizeof buf, timeoutMs, kNoInterrupt);
    if (code != nullptr) {
        *code = n;
    }
    if (n < static_cast<int>(sizeof(std::uint32_t))) {
        return -1;
    }
    std::uint32_t v = 0;
    std::memcpy(&v, buf, sizeof v);
    return v;
}

TEST(ChannelQueue, KeepsOrderWhenPushesArriveWhileReadersHoldABatch) {
    ChannelQueue q;
    q.SwitchOn();
    for (std::uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(PushNumber(q, i), ChannelQueue::PushResult::kQueued);
    EXPECT_EQ(PopNumber(q, 0), 1);  // the readers now hold 2 and 3
    for (std::uint32_t i = 4; i <= 6; ++i)
        ASSERT_EQ(PushNumber(q, i), ChannelQueue::PushResult::kQueued);
    EXPECT_EQ(q.Size(), 5u);
    for (long long want = 2; want <= 6; ++want) EXPECT_EQ(PopNumber(q, 0), want);
    int code = 0;
    EXPECT_EQ(PopNumber(q, 0, &code), -1);
    EXPECT_EQ(code, PELU_ER_READ_TIMEOUT);
    EXPECT_EQ(q.Size(), 0u);
}

TEST(ChannelQueue, ReadsCutToTheBufferAndCountTheWholeDatagramOut) {
    ChannelQueue q;
    q.SwitchOn();
    const std::string text = "twelve bytes";
    ASSERT_EQ(q.PushCopy(text.data(), text.size()), ChannelQueue::PushResult::kQueued);
    char buf[5] = {};
    EXPECT_EQ(q.Pop(buf, 5, 0, kNoInterrupt), 5);
    EXPECT_EQ(std::string(buf, 5), "twelv");
    EXPECT_EQ(q.Size(), 0u);
    // The bytes bound counts nothing of it any more.
    std::vector<char> big(pelu::kChannelQueueMaxBytes);
    EXPECT_EQ(q.PushCopy(big.data(), big.size()), ChannelQueue::PushResult::kQueued);
}

TEST(ChannelQueue, BothBoundsCountWhatReadersHoldAndFreeWhatTheyTook) {
    struct Case {
        const char *name;
        std::size_t size;  // of every datagram
        std::size_t fits;  // datagrams admitted before the bound
    };
    const Case cases[] = {
        {"datagram bound", 8, pelu::kChannelQueueMaxDatagrams},
        {"byte bound", pelu::kChannelQueueMaxBytes / 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelQueue q;
        q.SwitchOn();
        for (std::size_t i = 0; i < c.fits; ++i) {
            ASSERT_EQ(PushNumber(q, static_cast<std::uint32_t>(i), c.size),
                      ChannelQueue::PushResult::kQueued);
        }
        EXPECT_EQ(PushNumber(q, 0, c.size), ChannelQueue::PushResult::kFull);
        // One read moves the whole stage to the readers: still full.
        std::vector<char> buf(c.size);
        ASSERT_EQ(q.Pop(buf.data(), static_cast<int>(buf.size()), 0, kNoInterrupt),
                  static_cast<int>(c.size));
        EXPECT_EQ(PushNumber(q, 1, c.size), ChannelQueue::PushResult::kQueued);
        EXPECT_EQ(PushNumber(q, 2, c.size), ChannelQueue::PushResult::kFull);
        EXPECT_EQ(q.Size(), c.fits);
        // Discarded in full, with both stages held: the bound is the same
        // again, neither short of it nor past it.
        q.Clear();
        EXPECT_EQ(q.Size(), 0u);
        for (std::size_t i = 0; i < c.fits; ++i) {
            ASSERT_EQ(PushNumber(q, static_cast<std::uint32_t>(i), c.size),
                      ChannelQueue::PushResult::kQueued)
                << "after the discard, datagram " << i;
        }
        EXPECT_EQ(PushNumber(q, 0, c.size), ChannelQueue::PushResult::kFull);
    }
}

TEST(ChannelQueue, SwitchingOffDiscardsBothStagesAndWakesAWaitingReader) {
    ChannelQueue q;
    EXPECT_EQ(PushNumber(q, 1), ChannelQueue::PushResult::kOff);
    q.SwitchOn();
    for (std::uint32_t i = 1; i <= 4; ++i)
        ASSERT_EQ(PushNumber(q, i), ChannelQueue::PushResult::kQueued);
    EXPECT_EQ(PopNumber(q, 0), 1);
    ASSERT_EQ(PushNumber(q, 5), ChannelQueue::PushResult::kQueued);  // one in each stage
    q.SwitchOff();
    EXPECT_EQ(q.Size(), 0u);
    int code = 0;
    EXPECT_EQ(PopNumber(q, 0, &code), -1);
    EXPECT_EQ(code, PELU_ER_CH_NOT_ON);
    q.SwitchOn();
    EXPECT_EQ(PopNumber(q, 0, &code), -1) << "a datagram of before the switch came back";
    EXPECT_EQ(code, PELU_ER_READ_TIMEOUT);

    // A reader blocked on the empty queue sees the switch, long before its
    // deadline.
    auto blocked = std::async(std::launch::async, [&] {
        int c = 0;
        PopNumber(q, 60000, &c);
        return c;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.SwitchOff();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), PELU_ER_CH_NOT_ON);
}

TEST(ChannelQueue, AnInterruptWinsOverQueuedDataAndWakesAWaitingReader) {
    ChannelQueue q;
    q.SwitchOn();
    std::atomic<int> reason{0};
    auto interrupt = [&] { return reason.load(); };
    char buf[16];
    auto blocked =
        std::async(std::launch::async, [&] { return q.Pop(buf, sizeof buf, 60000, interrupt); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reason = PELU_ER_SESSION_CLOSE_BY_REMOTE;
    q.Wake();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    ASSERT_EQ(PushNumber(q, 1), ChannelQueue::PushResult::kQueued);
    EXPECT_EQ(q.Pop(buf, sizeof buf, 0, interrupt), PELU_ER_SESSION_CLOSE_BY_REMOTE);
}

// A pusher may defer the wake of a run of pushes to one NotifyPushed: what it
// pushed is readable at once, and the one wake reaches every blocked reader.
TEST(ChannelQueue, ADeferredWakeReachesEveryBlockedReader) {
    ChannelQueue q;
    q.SwitchOn();
    char buf[16];
    ASSERT_EQ(q.PushCopy("a", 1, ChannelQueue::Notify::kLater), ChannelQueue::PushResult::kQueued);
    EXPECT_EQ(q.Pop(buf, sizeof buf, 0, kNoInterrupt), 1) << "a deferred push was hidden";
    q.NotifyPushed();

    auto reader = [&] { return PopNumber(q, 60000); };
    auto r0 = std::async(std::launch::async, reader);
    auto r1 = std::async(std::launch::async, reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both reach their wait
    for (std::uint32_t n : {7u, 8u}) {
        std::vector<char> d(8, 0);
        std::memcpy(d.data(), &n, sizeof n);
        ASSERT_EQ(q.PushCopy(d.data(), d.size(), ChannelQueue::Notify::kLater),
                  ChannelQueue::PushResult::kQueued);
    }
    q.NotifyPushed();
    ASSERT_EQ(r0.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(r1.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the wake reached one reader only";
    EXPECT_EQ(r0.get() + r1.get(), 15);
}

// One pusher and two readers: every datagram is read exactly once, and each
// reader sees its datagrams in the order they were pushed.
TEST(ChannelQueue, ReadersBesideAPusherTakeEveryDatagramOnceAndInOrder) {
    constexpr std::uint32_t kCount = 200000;
    ChannelQueue q;
    q.SwitchOn();
    std::atomic<bool> done{false};
    std::vector<std::vector<std::uint32_t>> seen(2);
    auto reader = [&](std::vector<std::uint32_t> &out) {
        // Bounded: the pusher ends within its count, and then the queue drains.
        for (;;) {
            int code = 0;
            const long long v = PopNumber(q, 5, &code);
            if (v >= 0) {
                out.push_back(static_cast<std::uint32_t>(v));
            } else if (done && q.Size() == 0) {
                return;
            }
        }
    };
    std::thread r0(reader, std::ref(seen[0]));
    std::thread r1(reader, std::ref(seen[1]));
    std::uint32_t next = 0;
    for (int spins = 0; next < kCount && spins < 100 * static_cast<int>(kCount); ++spins) {
        if (PushNumber(q, next) == ChannelQueue::PushResult::kQueued) {
            ++next;
        } else {
            std::this_thread::yield();  // full: the readers catch up
        }
    }
    done = true;
    r0.join();
    r1.join();
    ASSERT_EQ(next, kCount);
    std::vector<bool> got(kCount, false);
    for (const auto &s : seen) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            ASSERT_LT(s[i], kCount);
            EXPECT_FALSE(got[s[i]]) << s[i] << " read twice";
            got[s[i]] = true;
            if (i > 0) {
                ASSERT_LT(s[i - 1], s[i]) << "out of order";
            }
        }
    }
    EXPECT_EQ(seen[0].size() + seen[1].size(), kCount);
    EXPECT_EQ(q.Size(), 0u);
}

// The queue's mutex is taken with some tries before a sleep: one held past
// them is still taken, and only once its holder lets it go.
TEST(BriefLock, TakesAMutexHeldPastItsTriesOnceItIsReleased) {
    std::mutex mu;
    std::atomic<bool> released{false};
    std::promise<void> held;
    std::thread holder([&] {
        std::lock_guard lock(mu);
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        released = true;
    });
    held.get_future().wait();
    std::unique_lock lock(mu, std::defer_lock);
    pelu::LockBriefly(lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(released) << "taken while its holder still had it";
    lock.unlock();
    holder.join();
}

}  // namespace
