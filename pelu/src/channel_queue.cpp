#include "channel_queue.h"

#include <utility>

namespace pelu {

ChannelQueue::PushResult ChannelQueue::Push(std::vector<char> datagram) {
    {
        std::lock_guard lock(mu_);
        if (!on_) {
            return PushResult::kOff;
        }
        if (!items_) {
            items_.emplace();
        }
        if (items_->size() >= kChannelQueueMaxDatagrams ||
            bytes_ + datagram.size() > kChannelQueueMaxBytes) {
            return PushResult::kFull;
        }
        bytes_ += datagram.size();
        items_->push_back(std::move(datagram));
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
    }
    cv_.notify_all();
}

void ChannelQueue::Clear() {
    std::optional<std::deque<std::vector<char>>> discarded;
    std::lock_guard lock(mu_);
    discarded.swap(items_);
    bytes_ = 0;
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
