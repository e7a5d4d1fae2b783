// The receive side of one channel at one end: an on/off switch and a bounded
// FIFO of datagrams with a blocking read.
//
// The FIFO has two stages so that a stream costs one hand-over of a lock per
// batch rather than per datagram: the pushing thread appends to one under
// mu_, and readers take from the other under readMu_, moving all that was
// pushed over (one swap, under both locks) only when theirs is empty.
// Readers and the pusher then meet at mu_ once per batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "PELUAPIs.h"
#include "brief_lock.h"

namespace pelu {

// A flood into a channel nobody reads must not exhaust memory; beyond either
// bound, arriving datagrams are dropped as a full socket buffer would.
inline constexpr std::size_t kChannelQueueMaxDatagrams = 4096;
inline constexpr std::size_t kChannelQueueMaxBytes = std::size_t{8} << 20;
// Buffers of popped datagrams kept for PushCopy. A buffer emptied by the
// readers is the pusher's again from the refill after next, so runs of up
// to half this many between two refills cost no allocation: a channel's
// send pass is some 180 datagrams, more as its rate grows. With fewer, the
// pusher allocated the rest of each run, often under a lock of its caller's
// that every channel waits for, and the reader freed it on its own thread.
// Only buffers of datagram size are kept, so a queue keeps at most 1 MB, an
// eighth of its bound.
inline constexpr std::size_t kChannelQueueSpareBuffers = 512;
inline constexpr std::size_t kChannelQueueSpareBufferBytes = 2048;

class ChannelQueue {
  public:
    enum class PushResult { kQueued, kOff, kFull };
    // When a push wakes a blocked reader: at once, or at the pusher's next
    // NotifyPushed. A thread that pushes a run of datagrams wakes the reader
    // once for the run instead of once (and a lock hand-over) per datagram.
    enum class Notify { kNow, kLater };

    // Every call takes the queue's own locks; the caller may hold its own
    // around it (the link's mu_, a UDP session's driveMu_), never these.

    // Queues a datagram for readers: kOff when the channel is off, kFull
    // beyond either bound (the datagram is then dropped).
    PushResult Push(std::vector<char> datagram);
    // The same for a datagram that is still the caller's: copied into a
    // buffer that an earlier Pop gave back, so a steady stream of datagrams
    // costs no heap traffic between the writing and the reading thread.
    PushResult PushCopy(const char *data, std::size_t size, Notify notify = Notify::kNow);
    // Wakes the readers of what was pushed with Notify::kLater since the last
    // call, if anything was. A pusher that defers must call it.
    void NotifyPushed();

    // Lets datagrams in from now on.
    void SwitchOn();
    // Discards what is queued and wakes blocked readers, which then see the
    // channel off.
    void SwitchOff();
    // Discards what is queued, leaving the switch as it is.
    void Clear();
    // Wakes blocked readers so they re-evaluate their interrupt condition.
    // Whoever changes that condition must change it before calling Wake.
    void Wake();

    // The switch, and the datagrams queued now.
    bool IsOn() const;
    std::size_t Size() const;

    // Takes the oldest datagram into buf (cut to maxLength) and returns its
    // length after the cut. Waits up to timeoutMs (0: no wait). interrupt()
    // is evaluated under a queue lock before anything else, and again under
    // mu_ before any wait; a non-zero value is returned as is. Then an off
    // channel gives PELU_ER_CH_NOT_ON and an empty one past the deadline
    // PELU_ER_READ_TIMEOUT.
    template <class Interrupt>
    int Pop(char *buf, int maxLength, unsigned int timeoutMs, Interrupt &&interrupt);

  private:
    // Both stages and the kept buffers, made by the first datagram: a
    // session has 256 channels, most of them never used. Made and dropped
    // under both locks; looked at under either.
    //
    // The stages are vectors that trade places at each refill, so each keeps
    // its room for the next batch: a deque allocates and frees a block every
    // few datagrams, and the pusher may hold its caller's lock meanwhile.
    struct Stages {
        // Pushed, not yet the readers' (mu_).
        std::vector<std::vector<char>> items;
        // The readers', older than all of items, from readyFront on
        // (readMu_). Cleared once taken in full.
        std::vector<std::vector<char>> ready;
        std::size_t readyFront = 0;
        // For PushCopy (mu_).
        std::vector<std::vector<char>> spare;
        // Popped buffers, to spare at the next refill (readMu_).
        std::vector<std::vector<char>> emptied;
        // The size of spare at the last refill (readMu_).
        std::size_t spareAtRefill = 0;
    };

    PushResult Admit(std::size_t size);  // caller holds mu_
    // Makes what was pushed the readers' and gives the buffers they emptied
    // to PushCopy. Caller holds readMu_ and mu_, and the readers' stage is
    // empty.
    void Refill();
    // Whether the readers' stage holds a datagram. Caller holds readMu_.
    bool HasReady() const { return stages_ && stages_->readyFront < stages_->ready.size(); }
    // The oldest of the readers' stage into buf. Caller holds readMu_, and
    // HasReady().
    int TakeFront(char *buf, int maxLength);
    // Takes mu_ into lock and returns the stages, made if need be (null
    // without the memory).
    Stages *LockWithStages(std::unique_lock<std::mutex> &lock);
    // Drops both stages and every kept buffer. Caller holds both locks.
    void DiscardAll();

    // The pusher's fields, the readers' and the shared ones each on lines of
    // their own.
    static constexpr std::size_t kCacheLine = 64;

    // Datagrams and bytes in both stages: pushed less popped. Each side
    // writes only its own totals, on a cache line of its own with its own
    // mutex, so that a stream no longer moves one line between the pusher's
    // core and the reader's with every datagram. The totals wrap; their
    // differences stay right, as a queue holds far less than 4 GB.
    struct Totals {
        std::atomic<std::uint32_t> count{0};
        std::atomic<std::uint32_t> bytes{0};
    };

    // Lock order: readMu_ before mu_. The pusher takes only mu_, and no
    // reader waits while it holds readMu_. The pusher and the readers take
    // mu_ with LockBriefly: neither holds it for long, and the pusher may
    // hold its caller's lock meanwhile.
    alignas(kCacheLine) mutable std::mutex readMu_;
    Totals popped_;  // written under readMu_
    alignas(kCacheLine) mutable std::mutex mu_;
    Totals pushed_;  // written under mu_
    // What the pusher last read of popped_ (mu_). The queue holds at most
    // pushed_ less this, so the pusher reads the readers' line only when
    // that bound reaches the queue's.
    std::uint32_t poppedCountSeen_ = 0;
    std::uint32_t poppedBytesSeen_ = 0;
    // A Notify::kLater push has not woken readers yet. Set and taken by the
    // pusher, outside mu_: the push itself was made under mu_, so a reader
    // either saw it or was already waiting for this wake.
    std::atomic<bool> notifyOwed_{false};
    // Readers wait on it (with mu_) for a datagram or a switch.
    alignas(kCacheLine) std::condition_variable cv_;
    // Written under both locks, so either lock suffices to read it.
    bool on_ = false;
    // Buffers are kept only for a queue fed by PushCopy. Set by the pusher,
    // once.
    std::atomic<bool> recycle_{false};
    std::unique_ptr<Stages> stages_;
};

template <class Interrupt>
int ChannelQueue::Pop(char *buf, int maxLength, unsigned int timeoutMs, Interrupt &&interrupt) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard readLock(readMu_);
            if (const int code = interrupt(); code != 0) {
                return code;
            }
            if (!on_) {
                return PELU_ER_CH_NOT_ON;
            }
            if (HasReady()) {
                return TakeFront(buf, maxLength);
            }
            // Nothing pushed: no need to meet the pusher at mu_, which a
            // reader draining the queue without waiting would do each time.
            const bool pushed = Size() > 0;
            if (pushed) {
                std::unique_lock lock(mu_, std::defer_lock);
                LockBriefly(lock);
                Refill();
                if (HasReady()) {
                    return TakeFront(buf, maxLength);
                }
            }
            if (!pushed && timeoutMs == 0) {
                return PELU_ER_READ_TIMEOUT;
            }
        }
        std::unique_lock lock(mu_, std::defer_lock);
        LockBriefly(lock);
        if (const int code = interrupt(); code != 0) {
            return code;
        }
        if (!on_) {
            return PELU_ER_CH_NOT_ON;
        }
        if (Size() > 0) {
            continue;  // pushed since the look above, or in another reader's stage
        }
        if (Clock::now() >= deadline) {
            return PELU_ER_READ_TIMEOUT;
        }
        cv_.wait_until(lock, deadline);
    }
}

}  // namespace pelu
