// Both ends of an in-process loopback pair and the simulated link between
// them. End 0 is the first session of the pair, end 1 the second; direction
// `from` carries datagrams written on end `from` to end 1 - from.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "channel_queue.h"
#include "link_model.h"

namespace pelu {

// How long a datagram picked for reordering waits for a later datagram to
// overtake it before it is released anyway, so the last datagram of a burst
// is late rather than stuck.
inline constexpr std::chrono::milliseconds kReorderMaxHold{20};

class LoopbackLink {
  public:
    // capture, when set, records every datagram that reaches the other end.
    explicit LoopbackLink(const PELU_LoopbackConfig &cfg,
                          std::shared_ptr<CaptureFile> capture = nullptr);
    ~LoopbackLink();
    LoopbackLink(const LoopbackLink &) = delete;
    LoopbackLink &operator=(const LoopbackLink &) = delete;

    // The Session calls of end `end` (`from` for a write), as LoopbackEnd
    // forwards them; any thread, no lock held.
    int Write(std::size_t from, unsigned char ch, const char *data, int length);
    int Read(std::size_t end, unsigned char ch, char *buf, int maxLength, unsigned int timeoutMs);
    int Check(std::size_t end, SessionInfo *info);
    int ChannelOn(std::size_t end, unsigned char ch);
    int ChannelOff(std::size_t end, unsigned char ch);
    int LinkQuality(std::size_t end);
    unsigned int PollInterval(std::size_t end);
    // Idempotent. Discards everything in flight and queued; the timer thread
    // is joined once both ends are closed.
    void Close(std::size_t end);

    // The test controls of PELU_Loopback_*; any thread, no lock held.
    void FailWrites(std::size_t end, int code);
    void FailReads(std::size_t end, int code);
    void SetLinkQuality(std::size_t end, int value);
    void SetSessionMode(std::size_t end, unsigned char mode);
    void SetPollInterval(std::size_t end, unsigned int ms);
    void SetImpairment(std::size_t from, const PELU_LinkImpairment &imp);  // already validated
    PELU_LinkCounters Counters(std::size_t from);

  private:
    struct Pending {
        Clock::time_point due;
        std::uint64_t order;  // tie-break: equal due times leave in scheduling order
        unsigned char ch;
        std::vector<char> data;
    };
    struct PendingLater {
        bool operator()(const Pending &a, const Pending &b) const {
            return a.due != b.due ? a.due > b.due : a.order > b.order;
        }
    };
    struct Held {
        Clock::time_point due;
        Clock::time_point releaseBy;
        unsigned char ch;
        std::vector<char> data;
    };
    struct Direction {
        Direction(const PELU_LinkImpairment &i, unsigned int seed, unsigned int index)
            : impairment(i), fates(seed, index) {}
        PELU_LinkImpairment impairment;
        FateSource fates;
        Shaper shaper;
        std::uint64_t written = 0;  // index of the next datagram for FateSource
        std::vector<Pending> heap;  // min-heap on (due, order)
        std::vector<Held> held;     // picked for reordering, in write order
        PELU_LinkCounters counters{};
    };
    // Per end. The queues have their own locks. The rest is atomic and read
    // without mu_: closed is set by Close under mu_, the others by the
    // control calls (FailReads, SetLinkQuality, ...) from any thread.
    struct End {
        std::array<ChannelQueue, 256> channels;
        std::atomic<bool> closed{false};
        std::atomic<int> failReads{0};
        std::atomic<int> failWrites{0};
        std::atomic<int> linkQuality{0};
        std::atomic<unsigned char> mode{2};
        std::atomic<unsigned int> pollIntervalMs{0};
    };

    // The names that end in Locked want mu_ held by the caller.

    // Starts the timer thread unless it runs; false when it cannot.
    bool StartTimerLocked();
    // The timer thread: delivers each scheduled datagram when it falls due.
    void TimerLoop();
    // Puts a datagram on the timer for `due`.
    void ScheduleLocked(Direction &d, Clock::time_point due, unsigned char ch,
                        std::vector<char> data);
    // Into the queue of the other end, captured and counted.
    void DeliverLocked(std::size_t from, unsigned char ch, std::vector<char> data);
    // The instant path: the caller's bytes go straight into the peer's queue.
    void DeliverCopyLocked(std::size_t from, unsigned char ch, const char *data, std::size_t size);
    // Records a delivered datagram when a capture file is set.
    void Capture(std::size_t from, unsigned char ch, const char *data, std::size_t size);
    // Counts a delivery's outcome in the direction's counters (mu_ held).
    static void Count(Direction &d, ChannelQueue::PushResult result);
    // Delivers the held datagrams whose releaseBy has passed.
    void ReleaseOverdueLocked(std::size_t from, Clock::time_point now);
    // Wakes every blocked reader of the end.
    void WakeReaders(End &end);
    // True once either end is closed.
    bool Unusable(std::size_t end) const;

    // Guards dirs_, the timer fields and nextOrder_; writers, Close, the
    // counters and the timer thread take it. Delivery into a queue happens
    // with it held, so a queue's own lock nests inside it, never around.
    std::mutex mu_;
    std::condition_variable timerCv_;  // wakes the timer thread; waited on with mu_
    std::thread timer_;                // started by the first delayed datagram
    bool stopTimer_ = false;
    Clock::time_point timerWakeAt_ = Clock::time_point::max();
    std::uint64_t nextOrder_ = 0;
    std::array<Direction, 2> dirs_;
    std::array<End, 2> ends_;
    // Set by the constructor; the file has its own lock (capture_file.h).
    std::shared_ptr<CaptureFile> capture_;
};

}  // namespace pelu
