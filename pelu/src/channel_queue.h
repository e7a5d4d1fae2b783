// The receive side of one channel at one end: an on/off switch and a bounded
// FIFO of datagrams with a blocking read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "PELUAPIs.h"

namespace pelu {

// A flood into a channel nobody reads must not exhaust memory; beyond either
// bound, arriving datagrams are dropped as a full socket buffer would.
inline constexpr std::size_t kChannelQueueMaxDatagrams = 4096;
inline constexpr std::size_t kChannelQueueMaxBytes = std::size_t{8} << 20;
// Buffers of popped datagrams kept for PushCopy.
inline constexpr std::size_t kChannelQueueSpareBuffers = 64;

class ChannelQueue {
  public:
    enum class PushResult { kQueued, kOff, kFull };

    // Every call takes the queue's own lock; the caller may hold its own
    // around it (the link's mu_, a UDP session's driveMu_), never this one.

    // Queues a datagram for readers: kOff when the channel is off, kFull
    // beyond either bound (the datagram is then dropped).
    PushResult Push(std::vector<char> datagram);
    // The same for a datagram that is still the caller's: copied into a
    // buffer that an earlier Pop gave back, so a steady stream of datagrams
    // costs no heap traffic between the writing and the reading thread.
    PushResult PushCopy(const char *data, std::size_t size);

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
    // is evaluated under the queue lock before anything else; a non-zero
    // value is returned as is. Then an off channel gives PELU_ER_CH_NOT_ON
    // and an empty one past the deadline PELU_ER_READ_TIMEOUT.
    template <class Interrupt>
    int Pop(char *buf, int maxLength, unsigned int timeoutMs, Interrupt &&interrupt);

  private:
    PushResult Admit(std::size_t size) const;  // caller holds mu_

    // Guards every field below; the pushing thread and readers take it.
    mutable std::mutex mu_;
    std::condition_variable cv_;  // readers wait on it for a datagram or a switch
    bool on_ = false;
    // Made by the first datagram: an empty deque already allocates, and a
    // session has 256 channels, most of them never used.
    std::optional<std::deque<std::vector<char>>> items_;
    std::size_t bytes_ = 0;
    std::vector<std::vector<char>> spare_;
    bool recycle_ = false;  // buffers are kept only for a queue fed by PushCopy
};

template <class Interrupt>
int ChannelQueue::Pop(char *buf, int maxLength, unsigned int timeoutMs, Interrupt &&interrupt) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(mu_);
    for (;;) {
        if (const int code = interrupt(); code != 0) {
            return code;
        }
        if (!on_) {
            return PELU_ER_CH_NOT_ON;
        }
        if (items_ && !items_->empty()) {
            break;
        }
        if (Clock::now() >= deadline) {
            return PELU_ER_READ_TIMEOUT;
        }
        cv_.wait_until(lock, deadline);
    }
    std::vector<char> &item = items_->front();
    // A datagram is at most a few KB, so the copy is short enough to make
    // under the lock, and the buffer can then go back for PushCopy.
    const std::size_t n = item.size() < static_cast<std::size_t>(maxLength)
                              ? item.size()
                              : static_cast<std::size_t>(maxLength);
    if (n > 0) {
        std::memcpy(buf, item.data(), n);
    }
    bytes_ -= item.size();
    if (recycle_ && spare_.size() < kChannelQueueSpareBuffers) {
        try {
            spare_.push_back(std::move(item));
        } catch (const std::bad_alloc &) {
            // One buffer fewer to reuse; the datagram is delivered all the same.
        }
    }
    items_->pop_front();
    return static_cast<int>(n);
}

}  // namespace pelu
