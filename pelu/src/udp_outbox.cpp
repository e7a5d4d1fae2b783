#include "udp_outbox.h"

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "PELUAPIs.h"
#include "thread_name.h"
#include "udp_bundle.h"
#include "udp_record.h"

namespace pelu::udp {

void SendOutcomes::Count(IoStatus status) {
    switch (status) {
        case IoStatus::kOk:
            ++sent;
            break;
        case IoStatus::kWouldBlock:
            ++busy;
            break;
        case IoStatus::kRefused:
            refused = true;
            break;
        // Leaves no mark in the counters, so sent and busy together can be less than the datagrams
        // posted.
        case IoStatus::kFailed:
            break;
    }
}

Outbox::Outbox(Socket *socket, bool connected) : socket_(socket), connected_(connected) {}

Outbox::~Outbox() {
    // Destroying a std::thread that is still joinable ends the process; after an earlier Stop
    // there is nothing left to join.
    Stop();
}

int Outbox::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    std::lock_guard lock(mu_);
    started_ = true;
    return 0;
}

void Outbox::Stop() {
    {
        std::lock_guard lock(mu_);
        // Set under mu_, so the thread cannot test its wait condition, miss the change and then
        // sleep through the notify below.
        stopping_ = true;
        if (!thread_.joinable()) {
            stopped_ = true;  // never started: nothing will send
            queued_.clear();
            kept_.clear();
        }
    }
    work_.notify_one();
    space_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Outbox::Post(const Header &header, const void *body, std::size_t bodySize, const Address &to,
                  const std::shared_ptr<SendOutcomes> &outcomes, Join join) {
    if (kHeaderSize + bodySize > kEntrySize) {
        return false;
    }
    // Composed where it is stored: no buffer of the session's own between.
    const auto write = [&](std::uint8_t *out) {
        const std::size_t n = EncodeHeader(header, out);
        if (bodySize > 0) {
            std::memcpy(out + n, body, bodySize);
        }
        return n + bodySize;
    };
    return Enqueue(to, outcomes, write, [&](Entry &e) {
        e.size = write(e.bytes.get());
        e.join = join;
        return true;
    });
}

// Only the newest pointer is compared: entries of sessions A, A, B, A hold three references, not
// two. *newest moves on only once push_back has succeeded, so it never names an object that kept_
// does not hold.
template <class T>
bool Outbox::Keep(const std::shared_ptr<T> &p, const void **newest) {
    // While *newest is held it cannot be freed, so no other object can have
    // its address.
    if (p.get() == *newest) {
        return true;
    }
    try {
        kept_.push_back(p);
    } catch (const std::bad_alloc &) {
        return false;
    }
    *newest = p.get();
    return true;
}

bool Outbox::PostRecord(SecureType type, std::uint8_t channel, const void *body,
                        std::size_t bodySize, const Address &to,
                        const std::shared_ptr<SendOutcomes> &outcomes,
                        const std::shared_ptr<RecordSealer> &sealer, Join join) {
    if (kRecordOverhead + bodySize > kEntrySize) {
        return false;
    }
    // Sealed now when it leaves at once, else by the send thread.
    return Enqueue(
        to, outcomes,
        [&](std::uint8_t *out) {
            if (bodySize > 0) {
                std::memcpy(out + kRecordHeaderSize, body, bodySize);
            }
            return sealer->SealInPlace(type, channel, out, bodySize);
        },
        [&](Entry &e) {
            if (bodySize > 0) {
                std::memcpy(e.bytes.get() + kRecordHeaderSize, body, bodySize);
            }
            e.size = bodySize;
            e.sealer = sealer.get();
            e.type = type;
            e.channel = channel;
            e.join = join;
            return Keep(sealer, &keptSealer_);
        });
}

template <class Write, class Store>
bool Outbox::Enqueue(const Address &to, const std::shared_ptr<SendOutcomes> &outcomes,
                     Write &&write, Store &&store) {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    space_.wait(lock, [this] { return inFlight_ < kOutboxMaxDatagrams || stopped_; });
    if (stopped_) {
        return false;
    }
    const bool lone =
        started_ && queued_.empty() && !sending_ && now - lastPost_ >= kOutboxQuietGap;
    lastPost_ = now;
    if (lone) {
        lock.unlock();
        std::uint8_t datagram[kEntrySize];
        const std::size_t size = write(datagram);
        if (size == 0) {
            return false;
        }
        const Address *peer = connected_ ? nullptr : &to;
        Settle(SendOne(datagram, size, peer), datagram, size, peer, *outcomes);
        return true;
    }
    Entry e;
    if (!spare_.empty()) {
        e.bytes = std::move(spare_.back());
        spare_.pop_back();
    } else {
        e.bytes.reset(new (std::nothrow) std::uint8_t[kEntrySize]);
        if (!e.bytes) {
            return false;
        }
    }
    if (!store(e) || !Keep(outcomes, &keptOutcomes_)) {
        return false;
    }
    if (!connected_) {
        e.to = to;
    }
    e.outcomes = outcomes.get();
    try {
        queued_.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        return false;
    }
    ++inFlight_;
    // One wake-up per burst: the thread, once awake, takes everything that
    // gathered until it waits again.
    const bool wake = idle_;
    idle_ = false;
    lock.unlock();
    if (wake) {
        work_.notify_one();
    }
    return true;
}

void Outbox::Run() {
    PlatformNameThisThread("pelu-udp-send");
    std::unique_lock lock(mu_);
    std::size_t sentSinceWake = 0;  // datagrams taken since the thread last woke
    for (;;) {
        if (queued_.empty()) {
            if (stopping_) {
                break;
            }
            idle_ = true;
            const auto idleSince = std::chrono::steady_clock::now();
            work_.wait(lock, [this] { return !queued_.empty() || stopping_; });
            idle_ = false;
            const bool inStream =
                sentSinceWake > 1 && std::chrono::steady_clock::now() - idleSince < kOutboxQuietGap;
            sentSinceWake = 0;
            if (inStream && !stopping_ && queued_.size() < kOutboxGatherEnough) {
                lock.unlock();
                std::this_thread::sleep_for(kOutboxGatherPause);
                lock.lock();
            }
            continue;
        }
        std::swap(taken_, queued_);
        std::swap(keptTaken_, kept_);
        keptOutcomes_ = nullptr;
        keptSealer_ = nullptr;
        sending_ = true;
        lock.unlock();
        SendTaken();
        keptTaken_.clear();  // a sealer's last reference may wipe its keys: not under mu_
        lock.lock();
        sending_ = false;
        sentSinceWake += taken_.size();
        inFlight_ -= taken_.size();
        for (Entry &e : taken_) {
            if (spare_.size() < kOutboxSpareBuffers) {
                spare_.push_back(std::move(e.bytes));
            }
        }
        taken_.clear();
        space_.notify_all();
    }
    stopped_ = true;
    space_.notify_all();
}

namespace {

// Where an entry keeps the body of its DATA, and how long it is: a plain
// entry holds the whole datagram, a record only the body behind the room
// for its header.
struct BodyPlace {
    std::size_t offset;
    std::size_t size;
};

}  // namespace

void Outbox::JoinRuns() {
    const auto place = [](const Entry &e) {
        return e.sealer != nullptr ? BodyPlace{kRecordHeaderSize, e.size}
                                   : BodyPlace{kHeaderSize, e.size - kHeaderSize};
    };
    const auto joins = [&](const Entry &first, const Entry &next) {
        return next.join == Join::kMay && next.outcomes == first.outcomes &&
               next.sealer == first.sealer && (connected_ || next.to.SameEndpoint(first.to));
    };
    std::uint8_t items[kMaxPayload];
    for (std::size_t i = 0; i < taken_.size();) {
        Entry &first = taken_[i];
        std::size_t end = i + 1;
        if (first.join == Join::kMay) {
            std::size_t bytes = kBundleItemHeaderSize + place(first).size;
            while (end < taken_.size() && joins(first, taken_[end]) &&
                   bytes + kBundleItemHeaderSize + place(taken_[end]).size <= kMaxPayload) {
                bytes += kBundleItemHeaderSize + place(taken_[end]).size;
                ++end;
            }
        }
        if (end - i < 2) {
            i = end;
            continue;
        }
        std::size_t n = 0;
        for (std::size_t k = i; k < end; ++k) {
            Entry &e = taken_[k];
            const BodyPlace p = place(e);
            const std::uint8_t channel = e.sealer != nullptr ? e.channel : e.bytes[4];
            n += PutBundled(channel, e.bytes.get() + p.offset, p.size, items + n);
            if (k > i) {
                e.size = 0;  // leaves inside the first
                e.sealer = nullptr;
            }
        }
        if (first.sealer != nullptr) {
            first.type = SecureType::kBundle;
            first.channel = 0;
            first.size = n;
        } else {
            EncodeHeader(Header{Type::kBundle, 0, GetU32(first.bytes.get() + 5)},
                         first.bytes.get());
            first.size = kHeaderSize + n;
        }
        std::memcpy(first.bytes.get() + place(first).offset, items, n);
        i = end;
    }
}

void Outbox::SendTaken() {
    JoinRuns();
    // Records are sealed here, in queue order, off the writers' threads.
    for (Entry &e : taken_) {
        if (e.sealer != nullptr) {
            e.size = e.sealer->SealInPlace(e.type, e.channel, e.bytes.get(), e.size);
        }
    }
    batch_.clear();
    sentEntries_.clear();
    for (std::size_t i = 0; i < taken_.size(); ++i) {
        if (taken_[i].size == 0) {
            continue;  // joined into a BUNDLE, or its counters were spent
        }
        batch_.push_back(SendDatagram{taken_[i].bytes.get(), taken_[i].size,
                                      connected_ ? nullptr : &taken_[i].to, IoStatus::kOk});
        sentEntries_.push_back(i);
    }
    // At a full socket buffer SendBatch stops, and what it left is dropped
    // (counted busy), as a writer's own send would have been dropped.
    socket_->SendBatch(batch_.data(), batch_.size());
    for (std::size_t i = 0; i < batch_.size(); ++i) {
        const SendDatagram &d = batch_[i];
        Settle(d.status, d.data, d.size, d.to, *taken_[sentEntries_[i]].outcomes);
    }
}

IoStatus Outbox::SendOne(const void *data, std::size_t size, const Address *to) {
    return to != nullptr ? socket_->SendTo(data, size, *to) : socket_->Send(data, size);
}

void Outbox::Settle(IoStatus status, const void *data, std::size_t size, const Address *to,
                    SendOutcomes &outcomes) {
    if (status == IoStatus::kRefused) {
        // The error reports an earlier datagram and kept this one from
        // leaving; it is consumed now, so one retry sends this one. Not
        // fatal: the session's silence rule decides.
        outcomes.refused = true;
        // Tried once only: a second refusal is counted as refused, and this datagram adds to
        // neither sent nor busy.
        status = SendOne(data, size, to);
    }
    outcomes.Count(status);
}

}  // namespace pelu::udp
