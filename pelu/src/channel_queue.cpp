#include "channel_queue.h"

#include <utility>

namespace pelu {

ChannelQueue::PushResult ChannelQueue::Admit(std::size_t size) const {
    if (!on_) {
        return PushResult::kOff;
    }
    if ((items_ && items_->size() >= kChannelQueueMaxDatagrams) ||
        bytes_ + size > kChannelQueueMaxBytes) {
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
        recycle_ = true;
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
    }
    cv_.notify_one();
    return PushResult::kQueued;
}

void ChannelQueue::SwitchOn() {
    std::lock_guard lock(mu_);
    on_ = true;
}

void ChannelQueue::SwitchOff() {
    std::optional<std::deque<std::vector<char>>> discarded;
    {
        std::lock_guard lock(mu_);
        on_ = false;
        discarded.swap(items_);
        bytes_ = 0;
        spare_.clear();
    }
    cv_.notify_all();
}

void ChannelQueue::Clear() {
    std::optional<std::deque<std::vector<char>>> discarded;
    std::lock_guard lock(mu_);
    discarded.swap(items_);
    bytes_ = 0;
    spare_.clear();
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
    std::lock_guard lock(mu_);
    return items_ ? items_->size() : 0;
}

}  // namespace pelu
