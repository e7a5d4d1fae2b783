#include "udp_session.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "registry.h"

namespace pelu::udp {

namespace {

constexpr unsigned int kDefaultPeerTimeoutMs = 10000;
constexpr unsigned int kDefaultKeepaliveMs = 500;
// Datagrams taken per wake-up before the thread looks at its timers again, so
// a flood cannot starve keepalives.
constexpr int kMaxDatagramsPerWake = 256;

}  // namespace

PELU_UdpOptions DefaultOptions() {
    PELU_UdpOptions o{};
    o.sessionMode = 2;
    o.peerTimeoutMs = kDefaultPeerTimeoutMs;
    o.keepaliveMs = kDefaultKeepaliveMs;
    o.pollIntervalMs = 0;
    return o;
}

PELU_UdpOptions EffectiveOptions(const PELU_UdpOptions *opts) {
    PELU_UdpOptions o = opts != nullptr ? *opts : DefaultOptions();
    if (o.peerTimeoutMs == 0) {
        o.peerTimeoutMs = kDefaultPeerTimeoutMs;
    }
    if (o.keepaliveMs == 0) {
        o.keepaliveMs = kDefaultKeepaliveMs;
    }
    return o;
}

void HandshakeCounters::CountSend(IoStatus status) {
    if (status == IoStatus::kOk) {
        ++sent;
    } else if (status == IoStatus::kWouldBlock) {
        ++sendBusy;
    }
}

std::shared_ptr<UdpSession> UdpSession::Start(SessionSetup setup) {
    auto session = std::make_shared<UdpSession>(std::move(setup));
    try {
        session->thread_ = std::thread([raw = session.get()] { raw->ReceiveLoop(); });
    } catch (const std::system_error &) {
        return nullptr;
    }
    return session;
}

int StartAndRegister(SessionSetup setup) {
    std::shared_ptr<UdpSession> session = UdpSession::Start(std::move(setup));
    if (!session) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    const int sid = Registry::Instance().Add(session);
    if (sid < 0) {
        session->Close();
    }
    return sid;
}

UdpSession::UdpSession(SessionSetup setup)
    : peer_(setup.peer),
      token_(setup.token),
      options_(setup.options),
      answersHello_(setup.answersHello),
      socket_(std::move(setup.socket)),
      sent_(setup.counters.sent),
      received_(setup.counters.received),
      foreign_(setup.counters.foreign),
      malformed_(setup.counters.malformed),
      queueFull_(0),
      sendBusy_(setup.counters.sendBusy),
      receiveBuffer_(kReceiveBufferSize),
      lastHeard_(Clock::now()) {}

UdpSession::~UdpSession() {
    // Normally Close has run; this covers a session that never got a SID.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void UdpSession::Send(const std::uint8_t *datagram, std::size_t size) {
    IoStatus status = socket_.Send(datagram, size);
    if (status == IoStatus::kRefused) {
        // The error reports an earlier datagram and kept this one from
        // leaving; it is consumed now, so one retry sends this one. Not fatal:
        // the silence rule decides.
        refused_ = true;
        status = socket_.Send(datagram, size);
    }
    switch (status) {
        case IoStatus::kOk:
            ++sent_;
            break;
        case IoStatus::kWouldBlock:
            ++sendBusy_;
            break;
        case IoStatus::kRefused:
            refused_ = true;
            break;
        case IoStatus::kFailed:
            break;
    }
}

int UdpSession::Write(unsigned char ch, const char *data, int length) {
    const auto size = static_cast<std::size_t>(length);
    if (size > kMaxPayload) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    std::uint8_t datagram[kMaxDatagram];
    const std::size_t header = EncodeHeader(Header{Type::kData, ch, token_}, datagram);
    if (size > 0) {
        std::memcpy(datagram + header, data, size);
    }
    std::shared_lock lock(sendMu_);
    if (closed_) {
        return PELU_ER_SESSION_CLOSE_BY_REMOTE;
    }
    if (const int code = state_; code != 0) {
        return code;
    }
    Send(datagram, header + size);
    return length;
}

int UdpSession::Read(unsigned char ch, char *buf, int maxLength, unsigned int timeoutMs) {
    return channels_[ch].Pop(buf, maxLength, timeoutMs, [this] { return state_.load(); });
}

int UdpSession::Check(SessionInfo *info) {
    std::memset(info, 0, sizeof *info);
    info->Mode = options_.sessionMode;
    return state_;
}

int UdpSession::ChannelOn(unsigned char ch) {
    if (const int code = state_; code != 0) {
        return code;
    }
    channels_[ch].SwitchOn();
    return 0;
}

int UdpSession::ChannelOff(unsigned char ch) {
    if (const int code = state_; code != 0) {
        return code;
    }
    channels_[ch].SwitchOff();
    return 0;
}

int UdpSession::LinkQuality() {
    const int code = state_;
    return code != 0 ? code : linkQuality_.load();
}

unsigned int UdpSession::PollInterval() {
    return options_.pollIntervalMs;
}

PELU_UdpCounters UdpSession::Counters() const {
    PELU_UdpCounters c{};
    c.datagramsSent = sent_;
    c.datagramsReceived = received_;
    c.droppedForeign = foreign_;
    c.droppedMalformed = malformed_;
    c.droppedQueueFull = queueFull_;
    c.droppedSendBusy = sendBusy_;
    return c;
}

void UdpSession::Close() {
    {
        std::unique_lock lock(sendMu_);
        if (closed_) {
            return;
        }
        closed_ = true;
    }
    Die(PELU_ER_SESSION_CLOSE_BY_REMOTE);
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // After the join, so BYE is the last datagram this end sends.
    if (!byeReceived_) {
        for (int i = 0; i < kByeCopies; ++i) {
            SendControl(Type::kBye, 0);
        }
    }
    socket_.Close();
    for (ChannelQueue &q : channels_) {
        q.Clear();
    }
}

bool UdpSession::Die(int code) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, code)) {
        return false;
    }
    WakeAll();
    return true;
}

void UdpSession::WakeAll() {
    for (ChannelQueue &q : channels_) {
        q.Wake();
    }
}

void UdpSession::SendControl(Type type, std::uint32_t sequence) {
    std::uint8_t datagram[kHeaderSize + kKeepaliveBodySize];
    const std::size_t n = EncodeControl(type, token_, sequence, datagram);
    Send(datagram, n);
}

void UdpSession::SendKeepalive() {
    const std::uint32_t seq = nextKeepalive_++;
    // Overwrites the oldest of the window.
    keepalives_[seq % keepalives_.size()] = KeepaliveSlot{seq, true, false};
    RecountLinkQuality();
    SendControl(Type::kKeepalive, seq);
}

void UdpSession::NoteKeepaliveAnswer(std::uint32_t sequence) {
    KeepaliveSlot &slot = keepalives_[sequence % keepalives_.size()];
    if (slot.used && slot.sequence == sequence && !slot.answered) {
        slot.answered = true;
        RecountLinkQuality();
    }
}

void UdpSession::RecountLinkQuality() {
    // The newest keepalive has had less than one interval to be answered, so
    // it is left out of the count.
    const std::uint32_t newest = nextKeepalive_ - 1;
    int unanswered = 0;
    for (const KeepaliveSlot &s : keepalives_) {
        if (s.used && !s.answered && s.sequence != newest) {
            ++unanswered;
        }
    }
    linkQuality_ = unanswered;
}

bool UdpSession::SilenceExceeded(Clock::time_point now) const {
    unsigned int limitMs = options_.peerTimeoutMs;
    if (refused_) {
        const unsigned int refusedMs =
            std::max(kRefusedSilenceMinMs, kRefusedSilenceKeepalives * options_.keepaliveMs);
        limitMs = std::min(limitMs, refusedMs);
    }
    return now - lastHeard_ > std::chrono::milliseconds(limitMs);
}

void UdpSession::ReceiveLoop() {
    const auto interval = std::chrono::milliseconds(options_.keepaliveMs);
    Clock::time_point keepaliveDue = Clock::now() + interval;
    while (!stop_ && state_ == 0) {
        Clock::time_point now = Clock::now();
        if (now >= keepaliveDue) {
            SendKeepalive();
            keepaliveDue = now + interval;
        }
        if (SilenceExceeded(now)) {
            if (Die(PELU_ER_REMOTE_TIMEOUT_DISCONNECT)) {
                // If only the other direction failed, the peer learns at once.
                SendControl(Type::kBye, 0);
            }
            break;
        }
        const auto untilKeepalive =
            std::chrono::duration_cast<std::chrono::milliseconds>(keepaliveDue - now).count();
        const int waitMs =
            static_cast<int>(std::clamp<long long>(untilKeepalive, 0, kReceiveSliceMs));
        if (socket_.WaitReadable(waitMs)) {
            DrainSocket();
        }
    }
}

void UdpSession::DrainSocket() {
    for (int i = 0; i < kMaxDatagramsPerWake && state_ == 0; ++i) {
        std::size_t size = 0;
        Address from;
        switch (socket_.Receive(receiveBuffer_.data(), receiveBuffer_.size(), &size, &from)) {
            case IoStatus::kOk:
                Handle(receiveBuffer_.data(), size, from);
                break;
            case IoStatus::kRefused:
                refused_ = true;
                break;
            case IoStatus::kWouldBlock:
            case IoStatus::kFailed:
                return;
        }
    }
}

void UdpSession::Handle(const std::uint8_t *data, std::size_t size, const Address &from) {
    // The socket is connected, so the kernel filters other senders; this
    // catches what was queued before the connect.
    if (!from.SameEndpoint(peer_)) {
        ++foreign_;
        return;
    }
    // Parse rejects anything longer than the largest datagram before looking
    // at it, so a datagram cut by the buffer never passes for a shorter one.
    const std::optional<Message> m = Parse(data, size);
    if (!m) {
        ++malformed_;
        return;
    }
    if (m->header.token != token_) {
        ++foreign_;  // a greeting of another session from the same address
        return;
    }
    ++received_;
    lastHeard_ = Clock::now();
    refused_ = false;
    switch (m->header.type) {
        case Type::kHello:
            // The first HELLO_ACK may have been lost.
            if (answersHello_) {
                SendControl(Type::kHelloAck, 0);
            }
            break;
        case Type::kHelloAck:
            break;
        case Type::kData:
            try {
                std::vector<char> payload(reinterpret_cast<const char *>(m->body),
                                          reinterpret_cast<const char *>(m->body) + m->bodySize);
                if (channels_[m->header.channel].Push(std::move(payload)) !=
                    ChannelQueue::PushResult::kQueued) {
                    ++queueFull_;
                }
            } catch (const std::bad_alloc &) {
                ++queueFull_;  // no memory for it: as good as a full queue
            }
            break;
        case Type::kKeepalive:
            SendControl(Type::kKeepaliveAck, m->sequence);
            break;
        case Type::kKeepaliveAck:
            NoteKeepaliveAnswer(m->sequence);
            break;
        case Type::kBye:
            byeReceived_ = true;
            Die(PELU_ER_SESSION_CLOSE_BY_REMOTE);
            break;
    }
}

}  // namespace pelu::udp
