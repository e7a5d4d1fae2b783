#include "udp_endpoint.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "thread_name.h"
#include "udp_session.h"
#include "udp_wire.h"

namespace pelu::udp {

namespace {

// Datagrams taken per wake-up before the thread looks at its timers again, so
// a flood cannot starve keepalives.
constexpr int kMaxDatagramsPerWake = 256;
// While datagrams keep coming, the thread pauses this long after emptying
// the socket instead of blocking on it at once: the next ones gather in the
// socket buffer and are taken in one batch, and a sender whose reader is not
// waiting skips the wake-up in its send. Costs a stream at most this much
// delay per datagram; an idle socket is waited on as before.
constexpr auto kGatherPause = std::chrono::microseconds(500);
// A read that found this many is a flood, not a stream: no pause then, so
// the socket buffer never overflows for the sake of batching.
constexpr int kGatherMax = 64;
// A read that found this many datagrams starts coalesced receives. Most
// endpoints never carry a stream, and coalescing needs slots of 64 KB.
constexpr std::size_t kCoalesceAfter = 16;
// Slots once receives are coalesced: each may hold up to 64 datagrams.
constexpr std::size_t kCoalescedBatch = 16;
// A reader woken per datagram meets this thread at its queue's lock once per
// datagram; woken per run it takes the run in one go. Runs end with each read
// of the socket, or after this many datagrams, which bounds the delay a
// datagram waits for its wake (a few microseconds each, to open a record).
constexpr int kNotifyEvery = 32;

}  // namespace

Endpoint::Endpoint(Socket socket, bool connected)
    : connected_(connected),
      port_(socket.LocalPort()),
      socket_(std::move(socket)),
      outbox_(&socket_, connected),
      receiveBuffer_(kReceiveBatch * kBatchSlotSize),
      batch_(kReceiveBatch) {
    for (std::size_t i = 0; i < batch_.size(); ++i) {
        batch_[i].data = receiveBuffer_.data() + i * kBatchSlotSize;
        batch_[i].capacity = kBatchSlotSize;
    }
    // Never grows past this: Dispatch notifies every kNotifyEvery.
    notifyOwed_.reserve(kNotifyEvery);
}

Endpoint::~Endpoint() {
    stop_ = true;
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

int Endpoint::StartSending() {
    return outbox_.Start();
}

int Endpoint::StartReceiving() {
    if (!connected_) {
        socket_.ReportRefusalsPerPeer();
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    return 0;
}

void Endpoint::Retain() {
    std::lock_guard lock(usersMu_);
    ++users_;
}

void Endpoint::Release() {
    {
        std::lock_guard lock(usersMu_);
        if (--users_ > 0 || stopped_) {
            return;
        }
        stopped_ = true;
    }
    Stop();
}

void Endpoint::Stop() {
    stop_ = true;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
    // No session posts any more (each left before the last user did); what
    // they posted, BYE last, leaves before the socket closes.
    outbox_.Stop();
    socket_.Close();
    DemuxTable<UdpSession> gone;
    {
        std::lock_guard lock(mu_);
        std::swap(gone, table_);
    }
}

bool Endpoint::Add(const std::shared_ptr<UdpSession> &session) {
    std::lock_guard lock(mu_);
    if (!table_.Add(session->Token(), session->PeerOnThread(), session)) {
        return false;
    }
    if (session->AwaitingPeer()) {
        ++awaiting_;
    }
    return true;
}

void Endpoint::Remove(UdpSession *session) {
    std::lock_guard lock(mu_);
    table_.Remove(session->Token(), session);
    if (session->TakeAwaitingPeer()) {
        --awaiting_;
    }
}

std::size_t Endpoint::SessionCount() const {
    std::lock_guard lock(mu_);
    return table_.Size();
}

IoStatus Endpoint::SendTo(const void *data, std::size_t size, const Address &to) {
    return connected_ ? socket_.Send(data, size) : socket_.SendTo(data, size, to);
}

void Endpoint::SetHandler(GreetingHandler *handler) {
    std::lock_guard lock(handlerMu_);
    handler_ = handler;
}

void Endpoint::Run() {
    PlatformNameThisThread("pelu-udp-recv");
    using std::chrono::milliseconds;
    Clock::time_point nextTick = Clock::now();
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        if (now >= nextTick) {
            TickAll(now);
            nextTick = now + milliseconds(kReceiveSliceMs);
        }
        // Always the same wait: where the wait is a socket option, changing
        // it would cost a system call per pass.
        const int taken = Drain(kReceiveSliceMs);
        if (taken > 1 && taken < kGatherMax && !stop_) {
            std::this_thread::sleep_for(kGatherPause);
        }
    }
}

int Endpoint::Drain(int waitMs) {
    int taken = 0;
    while (taken < kMaxDatagramsPerWake && !stop_) {
        const std::size_t want = std::min<std::size_t>(
            batch_.size(), static_cast<std::size_t>(kMaxDatagramsPerWake - taken));
        // Only the first read waits.
        const std::size_t got = taken == 0 ? socket_.WaitReceiveBatch(batch_.data(), want, waitMs)
                                           : socket_.ReceiveBatch(batch_.data(), want);
        for (std::size_t i = 0; i < got && !stop_; ++i) {
            const ReceivedDatagram &d = batch_[i];
            if (d.status == IoStatus::kOk) {
                ForEachDatagram(d, [&](const std::uint8_t *data, std::size_t size) {
                    Dispatch(data, size, d.from);
                });
            } else if (d.status == IoStatus::kRefused) {
                NoteRefusals();
            }
        }
        NotifyDelivered();
        if (got >= kCoalesceAfter && !coalescingTried_) {
            StartCoalescing();
        }
        taken += static_cast<int>(got);
        if (got < want) {
            return taken;  // drained (or failed): wait for the next datagram
        }
    }
    return 0;  // more may be waiting: read again at once
}

void Endpoint::StartCoalescing() {
    coalescingTried_ = true;
    std::vector<std::uint8_t> buffer;
    std::vector<ReceivedDatagram> batch;
    try {
        buffer.resize(kCoalescedBatch * kMaxCoalesced);
        batch.resize(kCoalescedBatch);
    } catch (const std::bad_alloc &) {
        return;  // the small slots go on working
    }
    // The slots grow before the OS may join anything into them.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].data = buffer.data() + i * kMaxCoalesced;
        batch[i].capacity = kMaxCoalesced;
    }
    std::swap(buffer, receiveBuffer_);
    std::swap(batch, batch_);
    if (!socket_.CoalesceReceives()) {
        std::swap(buffer, receiveBuffer_);
        std::swap(batch, batch_);
    }
}

void Endpoint::NoteRefusals() {
    if (connected_) {
        // The one peer's port is closed.
        std::lock_guard lock(mu_);
        table_.ForEach([](const std::shared_ptr<UdpSession> &s) { s->NoteRefused(); });
        return;
    }
    Address to;
    for (int i = 0; i < kMaxDatagramsPerWake && socket_.TakeRefusal(&to); ++i) {
        // Rare (a peer that went away), so a walk over the table will do.
        std::lock_guard lock(mu_);
        table_.ForEach([&](const std::shared_ptr<UdpSession> &s) {
            if (s->IsAt(to)) {
                s->NoteRefused();
            }
        });
    }
}

void Endpoint::Dispatch(const std::uint8_t *data, std::size_t size, const Address &from) {
    const std::optional<Envelope> e = ParseEnvelope(data, size);
    std::shared_ptr<UdpSession> at;
    if (e) {
        std::lock_guard lock(mu_);
        at = table_.FindAt(e->token, from);
    }
    if (at) {
        at->Deliver(data, size, from, ChannelQueue::Notify::kLater);
        if (notifyOwed_.empty() || notifyOwed_.back() != at) {
            notifyOwed_.push_back(std::move(at));
        }
        if (++deliveredSinceNotify_ >= kNotifyEvery) {
            NotifyDelivered();
        }
        return;
    }
    std::vector<std::shared_ptr<UdpSession>> candidates;
    bool exact = false;
    if (e) {
        std::lock_guard lock(mu_);
        candidates = table_.Find(e->token, from, &exact);
    }
    if (exact) {
        candidates.front()->Deliver(data, size, from);  // it came to `from` meanwhile
        return;
    }
    if (!connected_) {
        // The peer of one of them may have moved: the first whose key opens
        // the record takes it, and its peer address with it.
        for (const std::shared_ptr<UdpSession> &s : candidates) {
            if (s->TryMove(data, size, from)) {
                return;
            }
        }
    } else {
        // The one session counts what strangers sent to its port.
        std::shared_ptr<UdpSession> only;
        {
            std::lock_guard lock(mu_);
            table_.ForEach([&](const std::shared_ptr<UdpSession> &s) { only = s; });
        }
        if (only) {
            only->Deliver(data, size, from);
        }
        return;
    }
    std::lock_guard lock(handlerMu_);
    if (handler_ != nullptr) {
        handler_->OnUnmatched(data, size, from);
    }
}

void Endpoint::NotifyDelivered() {
    for (const std::shared_ptr<UdpSession> &s : notifyOwed_) {
        s->NotifyDelivered();
    }
    notifyOwed_.clear();
    deliveredSinceNotify_ = 0;
}

void Endpoint::TickAll(Clock::time_point now) {
    {
        std::lock_guard lock(mu_);
        ticking_.clear();
        table_.ForEach([&](const std::shared_ptr<UdpSession> &s) { ticking_.push_back(s); });
    }
    for (const std::shared_ptr<UdpSession> &s : ticking_) {
        if (!s->Tick(now)) {
            // Dead: its datagrams are no longer looked for, and its place is
            // free for a new peer. The SID stays until it is closed.
            Remove(s.get());
        }
    }
    ticking_.clear();
}

}  // namespace pelu::udp
