// Sessions pinned for a call from a thread's few recent ones: each call
// reaches the session of its SID, a removed session is not reached and is
// let go, and a pinned one outlives its removal for as long as the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "registry.h"

namespace {

using pelu::PinnedSession;
using pelu::Registry;

// Answers every Write with its own number; says when it is destroyed.
class NumberedSession : public pelu::Session {
  public:
    NumberedSession(int number, std::shared_ptr<std::atomic<bool>> destroyed)
        : number_(number), destroyed_(std::move(destroyed)) {}
    ~NumberedSession() override {
        if (destroyed_) *destroyed_ = true;
    }
    int Write(unsigned char, const char *, int) override { return number_; }
    int Read(unsigned char, char *, int, unsigned int) override { return PELU_ER_READ_TIMEOUT; }
    int Check(SessionInfo *) override { return 0; }
    int ChannelOn(unsigned char) override { return 0; }
    int ChannelOff(unsigned char) override { return 0; }
    int LinkQuality() override { return 0; }
    unsigned int PollInterval() override { return 0; }
    void Close() override {}

  private:
    const int number_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

struct Added {
    int sid = -1;
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
};

Added Add(int number) {
    Added a;
    a.sid = Registry::Instance().Add(std::make_shared<NumberedSession>(number, a.destroyed));
    return a;
}

// What a call through a pin reaches: the session's number, or -1 for none.
int Reach(int sid) {
    PinnedSession s = Registry::Instance().Pin(sid);
    return s ? s->Write(1, nullptr, 0) : -1;
}

// One thread that keeps its cache between the steps the test hands it.
class CallerThread {
  public:
    CallerThread() : thread_([this] { Loop(); }) {}
    ~CallerThread() { Stop(); }
    CallerThread(const CallerThread &) = delete;
    CallerThread &operator=(const CallerThread &) = delete;

    // Runs step on the thread; false if it did not finish within 10 s.
    bool Run(std::function<void()> step) {
        std::unique_lock lock(mu_);
        step_ = std::move(step);
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !step_; });
    }
    void Stop() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void Loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || step_; });
            if (stop_) return;
            step_();
            step_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> step_;
    bool stop_ = false;
    std::thread thread_;
};

TEST(PinnedSessions, ReachTheSessionOfTheirSidInAnyOrder) {
    std::vector<Added> sessions;
    for (int i = 0; i < 7; ++i) sessions.push_back(Add(i));
    // More sessions than a thread keeps, in orders that replace entries in
    // turn, return to replaced ones, and alternate two.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6},
        {6, 5, 4, 3, 2, 1, 0, 6, 0, 6, 0},
        {0, 0, 1, 1, 0, 5, 5, 0, 6, 3, 3, 0},
    };
    for (const std::vector<int> &order : orders) {
        for (int i : order) {
            EXPECT_EQ(Reach(sessions[static_cast<size_t>(i)].sid), i);
        }
    }
    // All of them pinned at once, more than the cache holds.
    std::vector<std::unique_ptr<PinnedSession>> held;
    for (const Added &a : sessions) {
        held.push_back(std::make_unique<PinnedSession>(Registry::Instance().Pin(a.sid)));
    }
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(*held[i]);
        EXPECT_EQ((*held[i])->Write(1, nullptr, 0), static_cast<int>(i));
    }
    held.clear();
    for (const Added &a : sessions) Registry::Instance().Remove(a.sid);
}

TEST(PinnedSessions, ARemovedSessionIsNotReachedAndIsLetGo) {
    const Added other = Add(100);
    // Removed on another thread: the caller's next pin no longer reaches it,
    // and lets it go.
    {
        const Added gone = Add(1);
        CallerThread caller;
        int before = 0, after = 0;
        ASSERT_TRUE(caller.Run([&] { before = Reach(gone.sid); }));
        EXPECT_EQ(before, 1);
        Registry::Instance().Remove(gone.sid);
        ASSERT_TRUE(caller.Run([&] { after = Reach(gone.sid); }));
        EXPECT_EQ(after, -1);
        EXPECT_TRUE(*gone.destroyed);
    }
    // A pin of another session lets it go as well.
    {
        const Added gone = Add(2);
        CallerThread caller;
        ASSERT_TRUE(caller.Run([&] { Reach(gone.sid); }));
        Registry::Instance().Remove(gone.sid);
        int reached = 0;
        ASSERT_TRUE(caller.Run([&] { reached = Reach(other.sid); }));
        EXPECT_EQ(reached, 100);
        EXPECT_TRUE(*gone.destroyed);
    }
    // So does the caller's exit.
    {
        const Added gone = Add(3);
        CallerThread caller;
        ASSERT_TRUE(caller.Run([&] { Reach(gone.sid); }));
        Registry::Instance().Remove(gone.sid);
        caller.Stop();
        EXPECT_TRUE(*gone.destroyed);
    }
    // The thread that removes it keeps no reference of its own.
    {
        const Added gone = Add(4);
        EXPECT_EQ(Reach(gone.sid), 4);
        Registry::Instance().Remove(gone.sid);
        EXPECT_TRUE(*gone.destroyed);
    }
    Registry::Instance().Remove(other.sid);
}

TEST(PinnedSessions, APinnedSessionOutlivesItsRemovalUntilTheCallEnds) {
    const Added pinned = Add(7);
    std::vector<Added> others;
    for (int i = 0; i < 6; ++i) others.push_back(Add(10 + i));
    {
        PinnedSession s = Registry::Instance().Pin(pinned.sid);
        ASSERT_TRUE(s);
        // Removed during the call, as a close from a callback would, and
        // then pushed out by the call's own nested pins of other sessions.
        Registry::Instance().Remove(pinned.sid);
        for (const Added &o : others) EXPECT_GE(Reach(o.sid), 10);
        EXPECT_EQ(Reach(pinned.sid), -1);
        EXPECT_FALSE(*pinned.destroyed);
        EXPECT_EQ(s->Write(1, nullptr, 0), 7);
    }
    EXPECT_EQ(Reach(others[0].sid), 10);
    EXPECT_TRUE(*pinned.destroyed);
    for (const Added &o : others) Registry::Instance().Remove(o.sid);
}

TEST(PinnedSessions, CallsRaceRemovalsAndAdditions) {
    // Callers pin every session while the main thread replaces them one at a
    // time: each call reaches the live session of its SID or none, never a
    // destroyed one (the sanitizer builds see the rest).
    constexpr int kSlots = 6;
    constexpr int kRounds = 300;
    std::vector<std::atomic<int>> sids(kSlots);
    for (int i = 0; i < kSlots; ++i) sids[static_cast<size_t>(i)] = Add(i).sid;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> running{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            ++running;
            for (int n = 0; n < 5000000 && !stop; ++n) {
                const int slot = n % kSlots;
                const int got = Reach(sids[static_cast<size_t>(slot)]);
                if (got != -1 && got % kSlots != slot) ++wrong;
            }
        });
    }
    while (running < 4) std::this_thread::yield();
    for (int round = 1; round <= kRounds; ++round) {
        const int slot = round % kSlots;
        const int old = sids[static_cast<size_t>(slot)];
        sids[static_cast<size_t>(slot)] = Add(round * kSlots + slot).sid;
        Registry::Instance().Remove(old);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    stop = true;
    for (std::thread &c : callers) c.join();
    EXPECT_EQ(wrong, 0);
    for (std::atomic<int> &sid : sids) Registry::Instance().Remove(sid);
}

}  // namespace
