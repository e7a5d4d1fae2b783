#include "channel_queue.h"

#include <new>
#include <utility>

namespace pelu {

ChannelQueue::PushResult ChannelQueue::Admit(std::size_t size) {
    if (!on_) {
        return PushResult::kOff;
    }
    const std::uint32_t count = pushed_.count.load(std::memory_order_relaxed);
    const std::uint32_t bytes = pushed_.bytes.load(std::memory_order_relaxed);
    const auto full = [&] {
        return std::uint32_t(count - poppedCountSeen_) >= kChannelQueueMaxDatagrams ||
               std::uint32_t(bytes - poppedBytesSeen_) + size > kChannelQueueMaxBytes;
    };
    if (full()) {
        poppedCountSeen_ = popped_.count.load(std::memory_order_acquire);
        poppedBytesSeen_ = popped_.bytes.load(std::memory_order_acquire);
        if (full()) {
            return PushResult::kFull;
        }
    }
    return PushResult::kQueued;
}

namespace {

// Adds to a total that only the calling side writes, under its own mutex:
// a load and a store, with no locked instruction.
void AddTo(std::atomic<std::uint32_t> &total, std::size_t n) {
    total.store(total.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(n),
                std::memory_order_release);
}

}  // namespace

ChannelQueue::Stages *ChannelQueue::LockWithStages(std::unique_lock<std::mutex> &lock) {
    lock = std::unique_lock(mu_, std::defer_lock);
    LockBriefly(lock);
    if (!stages_) {
        // Made under both locks, so that readers may look under theirs.
        lock.unlock();
        {
            std::lock_guard readLock(readMu_);
            std::lock_guard makeLock(mu_);
            if (!stages_) {
                stages_.reset(new (std::nothrow) Stages);
            }
        }
        lock.lock();
    }
    return stages_.get();
}

ChannelQueue::PushResult ChannelQueue::Push(std::vector<char> datagram) {
    {
        std::unique_lock<std::mutex> lock;
        Stages *st = LockWithStages(lock);
        if (const PushResult r = Admit(datagram.size()); r != PushResult::kQueued) {
            return r;
        }
        if (st == nullptr) {
            return PushResult::kFull;  // dropped, as without room
        }
        const std::size_t size = datagram.size();
        try {
            st->items.push_back(std::move(datagram));
        } catch (const std::bad_alloc &) {
            return PushResult::kFull;
        }
        AddTo(pushed_.bytes, size);
        AddTo(pushed_.count, 1);
    }
    cv_.notify_one();
    return PushResult::kQueued;
}

ChannelQueue::PushResult ChannelQueue::PushCopy(const char *data, std::size_t size, Notify notify) {
    {
        std::unique_lock<std::mutex> lock;
        Stages *st = LockWithStages(lock);
        if (const PushResult r = Admit(size); r != PushResult::kQueued) {
            return r;
        }
        if (st == nullptr) {
            return PushResult::kFull;
        }
        // Once: a store on every push would take the line from the readers,
        // who look at it on every pop.
        if (!recycle_.load(std::memory_order_relaxed)) {
            recycle_.store(true, std::memory_order_relaxed);
        }
        std::vector<char> buffer;
        if (!st->spare.empty()) {
            buffer = std::move(st->spare.back());
            st->spare.pop_back();
        }
        try {
            buffer.assign(data, data + size);
            st->items.push_back(std::move(buffer));
        } catch (const std::bad_alloc &) {
            return PushResult::kFull;
        }
        AddTo(pushed_.bytes, size);
        AddTo(pushed_.count, 1);
    }
    if (notify == Notify::kLater) {
        notifyOwed_.store(true, std::memory_order_relaxed);
    } else {
        cv_.notify_one();
    }
    return PushResult::kQueued;
}

void ChannelQueue::NotifyPushed() {
    if (notifyOwed_.exchange(false, std::memory_order_relaxed)) {
        // Several may have been pushed, and any reader can take each.
        cv_.notify_all();
    }
}

void ChannelQueue::Refill() {
    if (!stages_) {
        return;  // nothing was ever pushed
    }
    Stages &st = *stages_;
    for (std::vector<char> &b : st.emptied) {
        if (st.spare.size() >= kChannelQueueSpareBuffers) {
            break;
        }
        try {
            st.spare.push_back(std::move(b));
        } catch (const std::bad_alloc &) {
            break;  // fewer buffers to reuse; nothing else depends on them
        }
    }
    st.emptied.clear();
    st.spareAtRefill = st.spare.size();
    st.ready.swap(st.items);
}

int ChannelQueue::TakeFront(char *buf, int maxLength) {
    Stages &st = *stages_;
    std::vector<char> &item = st.ready[st.readyFront];
    // A datagram is at most a few KB, so the copy is short enough to make
    // under the lock, and the buffer can then go back for PushCopy.
    const std::size_t n = item.size() < static_cast<std::size_t>(maxLength)
                              ? item.size()
                              : static_cast<std::size_t>(maxLength);
    if (n > 0) {
        std::memcpy(buf, item.data(), n);
    }
    AddTo(popped_.bytes, item.size());
    AddTo(popped_.count, 1);
    if (recycle_.load(std::memory_order_relaxed) &&
        item.capacity() <= kChannelQueueSpareBufferBytes &&
        st.emptied.size() + st.spareAtRefill < kChannelQueueSpareBuffers) {
        try {
            st.emptied.push_back(std::move(item));
        } catch (const std::bad_alloc &) {
            // One buffer fewer to reuse; the datagram is delivered all the same.
        }
    }
    std::vector<char>().swap(item);  // a buffer not kept is freed now
    if (++st.readyFront == st.ready.size()) {
        st.ready.clear();
        st.readyFront = 0;
    }
    return static_cast<int>(n);
}

void ChannelQueue::DiscardAll() {
    stages_.reset();
    popped_.count.store(pushed_.count.load());
    popped_.bytes.store(pushed_.bytes.load());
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
    // Popped first: what was popped had been pushed, so the difference never
    // goes below zero.
    const std::uint32_t popped = popped_.count.load(std::memory_order_acquire);
    return std::uint32_t(pushed_.count.load(std::memory_order_acquire) - popped);
}

}  // namespace pelu
