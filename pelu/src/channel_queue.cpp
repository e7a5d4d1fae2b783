#include "channel_queue.h"

#include <utility>

namespace pelu {

ChannelQueue::PushResult ChannelQueue::Admit(std::size_t size) const {
    if (!on_) {
        return PushResult::kOff;
    }
    if (count_.load() >= kChannelQueueMaxDatagrams ||
        bytes_.load() + size > kChannelQueueMaxBytes) {
        return PushResult::kFull;
    }
    return PushResult::kQueued;
}

ChannelQueue::PushResult ChannelQueue::Push(std::vector<char> datagram) {
    {
        std::lock_guard lock(mu_);
        if (const PushResult r = Admit(datagram.size()); r != PushResult::kQueued) {
            return r;
        }
        if (!items_) {
            items_.emplace();
        }
        bytes_ += datagram.size();
        items_->push_back(std::move(datagram));
        ++count_;
    }
    cv_.notify_one();
    return PushResult::kQueued;
}

ChannelQueue::PushResult ChannelQueue::PushCopy(const char *data, std::size_t size) {
    {
        std::lock_guard lock(mu_);
        if (const PushResult r = Admit(size); r != PushResult::kQueued) {
            return r;
        }
        recycle_.store(true, std::memory_order_relaxed);
        std::vector<char> buffer;
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        buffer.assign(data, data + size);
        if (!items_) {
            items_.emplace();
        }
        bytes_ += size;
        items_->push_back(std::move(buffer));
        ++count_;
    }
    cv_.notify_one();
    return PushResult::kQueued;
}

void ChannelQueue::Refill() {
    for (std::vector<char> &b : emptied_) {
        if (spare_.size() >= kChannelQueueSpareBuffers) {
            break;
        }
        try {
            spare_.push_back(std::move(b));
        } catch (const std::bad_alloc &) {
            break;  // fewer buffers to reuse; nothing else depends on them
        }
    }
    emptied_.clear();
    spareAtRefill_ = spare_.size();
    if (!items_ || items_->empty()) {
        return;
    }
    if (!ready_) {
        // Swapping the optionals themselves would leave items_ without its
        // deque, and the next push would make one again.
        ready_.emplace();
    }
    ready_->swap(*items_);
}

int ChannelQueue::TakeFront(char *buf, int maxLength) {
    std::vector<char> &item = ready_->front();
    // A datagram is at most a few KB, so the copy is short enough to make
    // under the lock, and the buffer can then go back for PushCopy.
    const std::size_t n = item.size() < static_cast<std::size_t>(maxLength)
                              ? item.size()
                              : static_cast<std::size_t>(maxLength);
    if (n > 0) {
        std::memcpy(buf, item.data(), n);
    }
    bytes_ -= item.size();
    --count_;
    if (recycle_.load(std::memory_order_relaxed) &&
        emptied_.size() + spareAtRefill_ < kChannelQueueSpareBuffers) {
        try {
            emptied_.push_back(std::move(item));
        } catch (const std::bad_alloc &) {
            // One buffer fewer to reuse; the datagram is delivered all the same.
        }
    }
    ready_->pop_front();
    return static_cast<int>(n);
}

void ChannelQueue::DiscardAll() {
    items_.reset();
    ready_.reset();
    count_ = 0;
    bytes_ = 0;
    spare_.clear();
    emptied_.clear();
    spareAtRefill_ = 0;
}

void ChannelQueue::SwitchOn() {
    std::lock_guard readLock(readMu_);
    std::lock_guard lock(mu_);
    on_ = true;
}

void ChannelQueue::SwitchOff() {
    {
        std::lock_guard readLock(readMu_);
        std::lock_guard lock(mu_);
        on_ = false;
        DiscardAll();
    }
    cv_.notify_all();
}

void ChannelQueue::Clear() {
    std::lock_guard readLock(readMu_);
    std::lock_guard lock(mu_);
    DiscardAll();
}

void ChannelQueue::Wake() {
    // Taking the lock orders this wake after any reader that has evaluated
    // the old condition but not yet started waiting.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
}

bool ChannelQueue::IsOn() const {
    std::lock_guard lock(mu_);
    return on_;
}

std::size_t ChannelQueue::Size() const {
    return count_.load();
}

}  // namespace pelu
