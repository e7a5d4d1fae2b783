#include "udp_session.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "registry.h"
#include "udp_bundle.h"
#include "udp_endpoint.h"

namespace pelu::udp {

namespace {

constexpr unsigned int kDefaultPeerTimeoutMs = 10000;
constexpr unsigned int kDefaultKeepaliveMs = 500;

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
    auto endpoint = std::make_shared<Endpoint>(std::move(setup.socket), true);
    if (endpoint->StartSending() != 0) {
        return nullptr;
    }
    std::shared_ptr<UdpSession> session = StartOn(endpoint, std::move(setup));
    if (session && endpoint->StartReceiving() != 0) {
        session->Close();
        return nullptr;
    }
    return session;
}

std::shared_ptr<UdpSession> UdpSession::StartOn(const std::shared_ptr<Endpoint> &endpoint,
                                                SessionSetup setup) {
    auto session = std::make_shared<UdpSession>(endpoint, std::move(setup));
    if (session->secure_) {
        session->sealer_ = std::make_shared<RecordSealer>(session->token_);
        if (session->sealer_->Init(session->secure_->keys.send) != 0 ||
            session->receiver_.Init(session->secure_->keys.recv) != 0) {
            return nullptr;
        }
        if (session->secure_->confirmed) {
            session->receiver_.Take(session->secure_->confirmCounter);
        }
    }
    // In the table before the answer leaves, so the peer's first datagrams
    // find the session.
    if (!endpoint->Add(session)) {
        return nullptr;
    }
    endpoint->Retain();
    session->retained_ = true;
    if (session->answersHello_) {
        // CONFIRM tells the connecting side that its FINISH was taken;
        // HELLO_ACK that its HELLO was.
        if (session->secure_) {
            session->SendMessage(static_cast<std::uint8_t>(SecureType::kConfirm), 0, nullptr, 0);
        } else {
            session->SendControl(Type::kHelloAck, 0);
        }
    } else if (!session->secure_) {
        // The plain listener's session waits for more than HELLO before it
        // counts this side as real: the first keepalive goes at once.
        std::lock_guard lock(session->driveMu_);
        session->SendKeepalive();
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

UdpSession::UdpSession(std::shared_ptr<Endpoint> endpoint, SessionSetup setup)
    : endpoint_(std::move(endpoint)),
      peer_(setup.peer),
      token_(setup.token),
      options_(setup.options),
      answersHello_(setup.answersHello),
      secure_(std::move(setup.secure)),
      outcomes_(std::make_shared<SendOutcomes>()),
      received_(setup.counters.received),
      foreign_(setup.counters.foreign),
      malformed_(setup.counters.malformed),
      queueFull_(0),
      plainBuffer_(kMaxPayload + kTagSize),
      lastHeard_(Clock::now()),
      keepaliveDue_(lastHeard_ + std::chrono::milliseconds(options_.keepaliveMs)) {
    awaitingPeer_ = answersHello_ && !secure_;
    outcomes_->sent = setup.counters.sent;
    outcomes_->busy = setup.counters.sendBusy;
}

UdpSession::~UdpSession() {
    // Normally Close has run; this covers a session that never got a SID.
    if (retained_ && !closed_) {
        endpoint_->Release();
    }
    receiver_.Close();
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
    const Join join = type == static_cast<std::uint8_t>(Type::kData) && size <= kMaxBundledBody &&
                              peerTakesBundles_.load(std::memory_order_relaxed)
                          ? Join::kMay
                          : Join::kNo;
    if (secure_) {
        endpoint_->PostRecord(static_cast<SecureType>(type), channel, body, size, peer_, outcomes_,
                              sealer_, join);
        return;
    }
    endpoint_->Post(Header{static_cast<Type>(type), channel, token_}, body, size, peer_, outcomes_,
                    join);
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
    c.datagramsSent = outcomes_->sent;
    c.datagramsReceived = received_;
    c.droppedForeign = foreign_;
    c.droppedMalformed = malformed_;
    c.droppedQueueFull = queueFull_;
    c.droppedSendBusy = outcomes_->busy;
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

PELU_UdpPathInfo UdpSession::PathInfo() const {
    PELU_UdpPathInfo info{};
    info.addressChanges = moves_;
    info.localPort = endpoint_->LocalPort();
    return info;
}

std::string UdpSession::PeerText() const {
    std::shared_lock lock(sendMu_);
    return peer_.ToString();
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
    endpoint_->Remove(this);
    {
        // Waits out a datagram or timer the endpoint's thread is running for
        // this session; it starts none after this.
        std::lock_guard lock(driveMu_);
        stopped_ = true;
    }
    // BYE is the last datagram this end sends; none to a greeting that may
    // have been forged.
    if (!byeReceived_ && !awaitingPeer_) {
        for (int i = 0; i < kByeCopies; ++i) {
            SendControl(Type::kBye, 0);
        }
    }
    for (ChannelQueue &q : channels_) {
        q.Clear();
    }
    if (secure_) {
        // Nothing opens or writes any more: the keys can go now rather than
        // with the last reference to the session. The sealing cipher goes
        // with the last record still queued (the BYEs above among them).
        receiver_.Close();
        sealer_.reset();
        Crypto_Wipe(&secure_->keys, sizeof secure_->keys);
    }
    if (retained_) {
        endpoint_->Release();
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
    if (featuresSent_ < kFeaturesAnnouncements) {
        ++featuresSent_;
        SendFeatures();
    }
}

void UdpSession::SendFeatures() {
    const std::uint8_t body[kFeaturesBodySize] = {kFeatureBundles};
    SendMessage(static_cast<std::uint8_t>(Type::kFeatures), 0, body, sizeof body);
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
    if (outcomes_->refused && !secure_) {
        const unsigned int refusedMs =
            std::max(kRefusedSilenceMinMs, kRefusedSilenceKeepalives * options_.keepaliveMs);
        limitMs = std::min(limitMs, refusedMs);
    }
    return now - lastHeard_ > std::chrono::milliseconds(limitMs);
}

bool UdpSession::Tick(Clock::time_point now) {
    std::lock_guard lock(driveMu_);
    if (stopped_ || state_ != 0) {
        return false;
    }
    if (now >= keepaliveDue_ && !awaitingPeer_) {
        SendKeepalive();
        keepaliveDue_ = now + std::chrono::milliseconds(options_.keepaliveMs);
    }
    if (SilenceExceeded(now)) {
        if (Die(PELU_ER_REMOTE_TIMEOUT_DISCONNECT) && !awaitingPeer_) {
            // If only the other direction failed, the peer learns at once.
            SendControl(Type::kBye, 0);
        }
        return false;
    }
    return true;
}

void UdpSession::Deliver(const std::uint8_t *data, std::size_t size, const Address &from,
                         ChannelQueue::Notify notify) {
    std::lock_guard lock(driveMu_);
    if (!stopped_ && state_ == 0) {
        notify_ = notify;
        Handle(data, size, from);
        notify_ = ChannelQueue::Notify::kNow;
    }
}

void UdpSession::NotifyDelivered() {
    std::lock_guard lock(driveMu_);
    for (std::size_t word = 0; word < notifyOwed_.size(); ++word) {
        for (std::uint64_t bits = std::exchange(notifyOwed_[word], 0); bits != 0;
             bits &= bits - 1) {
            channels_[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))].NotifyPushed();
        }
    }
}

bool UdpSession::TryMove(const std::uint8_t *data, std::size_t size, const Address &from) {
    std::lock_guard lock(driveMu_);
    if (stopped_ || state_ != 0) {
        return false;
    }
    const std::optional<SecureMessage> m = secure_ ? ParseSecure(data, size) : std::nullopt;
    if (!m || m->token != token_ || !m->IsRecord()) {
        // A plain session stays where it is (udp_demux.h); a greeting goes
        // on to the listener.
        ++foreign_;
        return false;
    }
    if (DecideMove(true, OpenRecord(data, *m)) != MoveDecision::kMove) {
        return false;
    }
    {
        std::unique_lock lockSend(sendMu_);
        peer_ = from;
    }
    ++moves_;
    TakeRecord(*m);
    return true;
}

void UdpSession::Handle(const std::uint8_t *data, std::size_t size, const Address &from) {
    // A connected socket filters other senders in the kernel; this catches
    // what was queued before the connect.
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
    outcomes_->refused = false;
    if (m->header.type != Type::kHello && TakeAwaitingPeer()) {
        endpoint_->PeerSpoke();
    }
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
    if (OpenRecord(data, *m) == OpenResult::kOk) {
        TakeRecord(*m);
    }
}

OpenResult UdpSession::OpenRecord(const std::uint8_t *data, const SecureMessage &m) {
    const OpenResult opened = receiver_.Open(data, m, plainBuffer_.data());
    switch (opened) {
        case OpenResult::kOk:
            break;
        case OpenResult::kAuthFailed:
            ++authFailed_;
            break;
        case OpenResult::kReplay:
            ++replayed_;
            break;
        case OpenResult::kTooOld:
            ++tooOld_;
            break;
    }
    return opened;
}

void UdpSession::TakeRecord(const SecureMessage &m) {
    ++received_;
    lastHeard_ = Clock::now();
    const std::size_t plainSize = m.bodySize - kTagSize;
    if (m.type == SecureType::kConfirm) {
        return;  // life, nothing more
    }
    const auto type = static_cast<Type>(m.type);
    if ((type == Type::kBundle || type == Type::kFeatures) &&
        !WellFormedBody(type, plainBuffer_.data(), plainSize)) {
        ++malformed_;  // authentic, so life, but nothing to act on
        return;
    }
    const std::uint32_t sequence =
        plainSize == kKeepaliveBodySize ? GetU32(plainBuffer_.data()) : 0;
    Act(type, m.channel, plainBuffer_.data(), plainSize, sequence);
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
                // Into a buffer a reader gave back: a stream costs no heap
                // traffic between this thread and the reader's.
                if (channels_[channel].PushCopy(reinterpret_cast<const char *>(body), bodySize,
                                                notify_) != ChannelQueue::PushResult::kQueued) {
                    ++queueFull_;
                } else if (notify_ == ChannelQueue::Notify::kLater) {
                    notifyOwed_[channel / 64] |= std::uint64_t{1} << (channel % 64);
                }
            } catch (const std::bad_alloc &) {
                ++queueFull_;  // no memory for it: as good as a full queue
            }
            break;
        case Type::kBundle:
            ForEachBundled(body, bodySize,
                           [&](std::uint8_t ch, const std::uint8_t *item, std::size_t itemSize) {
                               Act(Type::kData, ch, item, itemSize, 0);
                           });
            break;
        case Type::kFeatures:
            // The first answers at once, so that both sides know within a
            // round trip of the peer's first announcement.
            if ((body[0] & kFeatureBundles) != 0 && !peerTakesBundles_.exchange(true)) {
                SendFeatures();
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
