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
    if (session->secure_) {
        if (session->sender_.Init(session->secure_->keys.send) != 0 ||
            session->receiver_.Init(session->secure_->keys.recv) != 0) {
            return nullptr;
        }
        if (session->secure_->confirmed) {
            session->receiver_.Take(session->secure_->confirmCounter);
        }
        if (session->answersHello_) {
            // Tells the connecting side that its FINISH was taken.
            session->SendMessage(static_cast<std::uint8_t>(SecureType::kConfirm), 0, nullptr, 0);
        }
    }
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
      secure_(std::move(setup.secure)),
      socket_(std::move(setup.socket)),
      sent_(setup.counters.sent),
      received_(setup.counters.received),
      foreign_(setup.counters.foreign),
      malformed_(setup.counters.malformed),
      queueFull_(0),
      sendBusy_(setup.counters.sendBusy),
      plainBuffer_(kMaxPayload + kTagSize),
      receiveBuffer_(kReceiveBatch * kBatchSlotSize),
      lastHeard_(Clock::now()) {
    for (std::size_t i = 0; i < batch_.size(); ++i) {
        batch_[i].data = receiveBuffer_.data() + i * kBatchSlotSize;
        batch_[i].capacity = kBatchSlotSize;
    }
}

UdpSession::~UdpSession() {
    // Normally Close has run; this covers a session that never got a SID.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    sender_.Close();
    receiver_.Close();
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
    std::shared_lock lock(sendMu_);
    if (closed_) {
        return PELU_ER_SESSION_CLOSE_BY_REMOTE;
    }
    if (const int code = state_; code != 0) {
        return code;
    }
    SendMessage(static_cast<std::uint8_t>(Type::kData), ch,
                reinterpret_cast<const std::uint8_t *>(data), size);
    return length;
}

void UdpSession::SendMessage(std::uint8_t type, std::uint8_t channel, const std::uint8_t *body,
                             std::size_t size) {
    std::uint8_t datagram[kMaxSecureDatagram];
    std::size_t n = 0;
    if (secure_) {
        std::lock_guard lock(sealMu_);
        n = sender_.Seal(static_cast<SecureType>(type), channel, token_, body, size, datagram);
    } else {
        n = EncodeHeader(Header{static_cast<Type>(type), channel, token_}, datagram);
        if (size > 0) {
            std::memcpy(datagram + n, body, size);
        }
        n += size;
    }
    if (n > 0) {
        Send(datagram, n);
    }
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

PELU_UdpSecurityInfo UdpSession::SecurityInfo() const {
    PELU_UdpSecurityInfo info{};
    if (!secure_) {
        return info;
    }
    info.secure = 1;
    info.mode = secure_->mode;
    std::memcpy(info.peerPublicKey, secure_->remoteStatic.data(), sizeof info.peerPublicKey);
    std::memcpy(info.handshakeHash, secure_->hash, sizeof info.handshakeHash);
    Fingerprint_Format(secure_->hash, info.fingerprint, sizeof info.fingerprint);
    info.droppedAuthFailed = authFailed_;
    info.droppedReplay = replayed_;
    info.droppedTooOld = tooOld_;
    return info;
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
    if (secure_) {
        // Nothing seals or opens any more: the keys can go now rather than
        // with the last reference to the session.
        std::lock_guard lock(sealMu_);
        sender_.Close();
        receiver_.Close();
        Crypto_Wipe(&secure_->keys, sizeof secure_->keys);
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
    std::uint8_t body[kKeepaliveBodySize] = {};
    std::size_t size = 0;
    if (type == Type::kKeepalive || type == Type::kKeepaliveAck) {
        PutU32(sequence, body);
        size = sizeof body;
    }
    SendMessage(static_cast<std::uint8_t>(type), 0, body, size);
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
    // Anyone can forge the ICMP error behind a refusal, so a secure session
    // takes it as no evidence at all; a plain one has no such protection to
    // keep (its BYE can be forged as easily) and ends sooner.
    if (refused_ && !secure_) {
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
        DrainSocket(waitMs);
    }
}

void UdpSession::DrainSocket(int waitMs) {
    int taken = 0;
    while (taken < kMaxDatagramsPerWake && state_ == 0) {
        const std::size_t want = std::min<std::size_t>(
            batch_.size(), static_cast<std::size_t>(kMaxDatagramsPerWake - taken));
        // Only the first read waits.
        const std::size_t got = taken == 0 ? socket_.WaitReceiveBatch(batch_.data(), want, waitMs)
                                           : socket_.ReceiveBatch(batch_.data(), want);
        for (std::size_t i = 0; i < got && state_ == 0; ++i) {
            const ReceivedDatagram &d = batch_[i];
            if (d.status == IoStatus::kRefused) {
                refused_ = true;
            } else {
                Handle(d.data, d.size, d.from);
            }
        }
        taken += static_cast<int>(got);
        if (got < want) {
            return;  // drained (or failed): wait for the next datagram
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
    if (secure_) {
        HandleSecure(data, size);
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
    Act(m->header.type, m->header.channel, m->body, m->bodySize, m->sequence);
}

void UdpSession::HandleSecure(const std::uint8_t *data, std::size_t size) {
    const std::optional<SecureMessage> m = ParseSecure(data, size);
    if (!m) {
        ++malformed_;
        return;
    }
    if (m->token != token_) {
        ++foreign_;
        return;
    }
    if (!m->IsRecord()) {
        // A repeat of the FINISH this session came from: the CONFIRM was
        // lost. Anything else of the handshake is stale.
        if (m->type == SecureType::kFinish && answersHello_ && size == secure_->finish.size() &&
            std::memcmp(data, secure_->finish.data(), size) == 0) {
            SendMessage(static_cast<std::uint8_t>(SecureType::kConfirm), 0, nullptr, 0);
        }
        ++foreign_;
        return;
    }
    switch (receiver_.Open(data, *m, plainBuffer_.data())) {
        case OpenResult::kOk:
            break;
        case OpenResult::kAuthFailed:
            ++authFailed_;
            return;
        case OpenResult::kReplay:
            ++replayed_;
            return;
        case OpenResult::kTooOld:
            ++tooOld_;
            return;
    }
    ++received_;
    lastHeard_ = Clock::now();
    const std::size_t plainSize = m->bodySize - kTagSize;
    if (m->type == SecureType::kConfirm) {
        return;  // life, nothing more
    }
    const std::uint32_t sequence =
        plainSize == kKeepaliveBodySize ? GetU32(plainBuffer_.data()) : 0;
    Act(static_cast<Type>(m->type), m->channel, plainBuffer_.data(), plainSize, sequence);
}

void UdpSession::Act(Type type, std::uint8_t channel, const std::uint8_t *body,
                     std::size_t bodySize, std::uint32_t sequence) {
    switch (type) {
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
                std::vector<char> payload(reinterpret_cast<const char *>(body),
                                          reinterpret_cast<const char *>(body) + bodySize);
                if (channels_[channel].Push(std::move(payload)) !=
                    ChannelQueue::PushResult::kQueued) {
                    ++queueFull_;
                }
            } catch (const std::bad_alloc &) {
                ++queueFull_;  // no memory for it: as good as a full queue
            }
            break;
        case Type::kKeepalive:
            SendControl(Type::kKeepaliveAck, sequence);
            break;
        case Type::kKeepaliveAck:
            NoteKeepaliveAnswer(sequence);
            break;
        case Type::kBye:
            byeReceived_ = true;
            Die(PELU_ER_SESSION_CLOSE_BY_REMOTE);
            break;
    }
}

}  // namespace pelu::udp
