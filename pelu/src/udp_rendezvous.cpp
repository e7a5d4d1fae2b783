/*
 * Opens a session between two peers that contact each other at the same moment. PlanMeeting
 * prepares the deadline, security, options and socket; MeetPeer then runs one Meeting, whose Run
 * loop sends what is due and feeds the peer's datagrams to OnDatagram. Probes settle the role by
 * comparing nonces, after which the initiator greets and the other side answers, in the plain or
 * the secure wire. The first optional that holds a value ends the loop, either a started session
 * or an error. Starting the session moves the socket out of the plan, so nothing may use the
 * Meeting's socket after that.
 */
#include "udp_rendezvous.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "clock_ms.h"
#include "udp_bind.h"
#include "udp_connect.h"
#include "udp_handshake.h"
#include "udp_wire.h"

namespace pelu::udp {

namespace {

// Datagrams read per wake-up before the clock is looked at again.
constexpr int kMaxReadsPerWake = 64;

// Draws until the value is not zero, because ParseProbe drops a probe whose token or nonce is 0.
// When Crypto_Random fails, NewToken supplies the value instead, and a zero from there is drawn
// again too.
template <class T>
T RandomNonZero() {
    T v = 0;
    while (v == 0) {
        if (Crypto_Random(&v, sizeof v) != 0) {
            v = static_cast<T>(NewToken());
        }
    }
    return v;
}

// One attempt's state; the loop in Run reads the socket and hands each
// datagram from the peer to OnDatagram.
class Meeting {
  public:
    explicit Meeting(MeetingPlan plan) : plan_(std::move(plan)) {}
    int Run();

  private:
    bool Secure() const { return plan_.config->secure; }
    std::uint8_t Version() const { return Secure() ? kVersionSecure : kVersion; }
    void Send(const std::uint8_t *data, std::size_t size);
    void SendDue();
    void BecomeInitiator();
    // A SID or a negative error once the attempt is over, else nullopt.
    std::optional<int> OnDatagram(const std::uint8_t *data, std::size_t size);
    std::optional<int> AsInitiator(const std::uint8_t *data, std::size_t size);
    std::optional<int> AsResponder(const std::uint8_t *data, std::size_t size);
    int StartSession(std::uint32_t token, bool responder, std::unique_ptr<SecureState> state);
    int Expire();

    MeetingPlan plan_;
    RendezvousRole role_ = RendezvousRole::kUndecided;
    // Kept for the whole attempt, unlike nonce_. It becomes the session's token only if this side
    // ends up the initiator; a responder takes the token from the peer's greeting.
    std::uint32_t token_ = RandomNonZero<std::uint32_t>();
    std::uint64_t nonce_ = RandomNonZero<std::uint64_t>();
    // Set only on the secure wire once this side is the initiator. A null pointer together with
    // the initiator role therefore means the plain wire, and SendDue and AsInitiator branch on
    // that.
    std::unique_ptr<Initiator> initiator_;
    Responder responder_;
    // Set by a probe of either version, by any datagram that reaches the initiator, and by a
    // well-formed envelope otherwise. It separates "no direct path" from "no peer" in Expire.
    bool heardPeer_ = false;
    bool sawOtherVersion_ = false;
    HandshakeCounters counters_;
};

void Meeting::Send(const std::uint8_t *data, std::size_t size) {
    IoStatus status = plan_.socket.SendTo(data, size, plan_.peer);
    if (status == IoStatus::kRefused) {
        // An earlier datagram met a closed port; the error is consumed now.
        status = plan_.socket.SendTo(data, size, plan_.peer);
    }
    // Counts the final status only, so a refused first try that is repeated counts as one send.
    counters_.CountSend(status);
}

// PROBEs until this side runs the initiator, then its greeting.
void Meeting::SendDue() {
    if (role_ == RendezvousRole::kInitiator) {
        if (initiator_) {
            Send(initiator_->Current().data(), initiator_->Current().size());
        } else {
            std::uint8_t hello[kHeaderSize];
            Send(hello, EncodeControl(Type::kHello, token_, 0, hello));
        }
        return;
    }
    // A responder goes on probing as well: the peer may not have received a probe yet, and it
    // needs this nonce to find out that it is the initiator.
    std::uint8_t probe[kProbeSize];
    Send(probe, EncodeProbe(Probe{Version(), token_, nonce_}, probe));
}

void Meeting::BecomeInitiator() {
    role_ = RendezvousRole::kInitiator;
    if (Secure()) {
        initiator_ = std::make_unique<Initiator>();
        // If the handshake cannot start, the role goes back to undecided, so the next probe from
        // the peer runs the tie-break and tries again.
        if (initiator_->Start(plan_.config, token_) != 0) {
            initiator_.reset();
            role_ = RendezvousRole::kUndecided;
            return;
        }
    }
    // Greets at once instead of waiting for the timer in Run, which could be up to
    // kProbeIntervalMs away.
    SendDue();
}

int Meeting::StartSession(std::uint32_t token, bool responder, std::unique_ptr<SecureState> state) {
    // Connects before the acknowledgement below, which goes out through Send without naming an
    // address.
    if (plan_.socket.Connect(plan_.peer) != 0) {
        return PELU_ER_SOCKET;
    }
    // Only the plain wire needs this acknowledgement, and there the state is null. It is sent
    // before the counters are copied into the setup, so the session's totals include it.
    if (responder && !state) {
        std::uint8_t ack[kHeaderSize];
        counters_.CountSend(plan_.socket.Send(ack, EncodeControl(Type::kHelloAck, token, 0, ack)));
    }
    SessionSetup setup;
    setup.peer = plan_.peer;
    setup.token = token;
    setup.options = plan_.options;
    setup.answersHello = responder;
    setup.counters = counters_;
    // The secure initiator keeps its own receive counts, which AsInitiator does not add to
    // counters_; they are merged here so that the session starts with the full totals.
    if (initiator_) {
        const GreetingCounts &g = initiator_->Counts();
        setup.counters.received += g.received;
        setup.counters.foreign += g.foreign;
        setup.counters.malformed += g.malformed;
    }
    setup.secure = std::move(state);
    setup.socket = std::move(plan_.socket);
    return StartAndRegister(std::move(setup));
}

std::optional<int> Meeting::AsInitiator(const std::uint8_t *data, std::size_t size) {
    if (!initiator_) {
        const std::optional<Message> m = Parse(data, size);
        // The acknowledgement must carry the token this side sent in its greeting; one with
        // another token counts as foreign and the wait goes on.
        if (m && m->header.type == Type::kHelloAck && m->header.token == token_) {
            ++counters_.received;
            return StartSession(token_, false, nullptr);
        }
        ++counters_.foreign;
        return std::nullopt;
    }
    switch (initiator_->Handle(data, size)) {
        case Initiator::Event::kNone:
            break;
        case Initiator::Event::kSendNow:
            SendDue();
            break;
        case Initiator::Event::kDone:
            return StartSession(token_, false, initiator_->TakeState());
        case Initiator::Event::kFailed:
            if (!initiator_->Reply().empty()) {
                Send(initiator_->Reply().data(), initiator_->Reply().size());
            }
            plan_.config->Log("handshake with " + plan_.peer.ToString() +
                              " failed: " + initiator_->FailReason());
            return initiator_->FailCode();
    }
    return std::nullopt;
}

// A greeting from the peer: it runs the initiator, so this side answers.
std::optional<int> Meeting::AsResponder(const std::uint8_t *data, std::size_t size) {
    if (!Secure()) {
        const std::optional<Message> m = Parse(data, size);
        if (m && m->header.type == Type::kHello) {
            ++counters_.received;
            // Takes the initiator's token, so both ends run the session under the same one. The
            // role is not checked: a greeting can arrive before any probe from the peer, and it is
            // enough to start the session.
            return StartSession(m->header.token, true, nullptr);
        }
        ++counters_.foreign;
        return std::nullopt;
    }
    Responder::Outcome o = responder_.Handle(data, size, plan_.peer, NowMs());
    // The reply goes out before the outcome is examined, because kAccepted hands the socket to the
    // session and kFailed ends the attempt.
    if (!o.reply.empty()) {
        Send(o.reply.data(), o.reply.size());
    }
    switch (o.kind) {
        case Responder::Kind::kMalformed:
            ++counters_.malformed;
            break;
        case Responder::Kind::kForeign:
        case Responder::Kind::kFull:  // a rendezvous never limits its one responder
            ++counters_.foreign;
            break;
        case Responder::Kind::kAnswered:
            ++counters_.received;
            // A greeting may come before the peer's probe. Fixing the role here keeps a later
            // probe from running the tie-break and turning this side into a second initiator.
            role_ = RendezvousRole::kResponder;
            break;
        case Responder::Kind::kOtherVersion:
            ++counters_.foreign;
            sawOtherVersion_ = true;
            break;
        case Responder::Kind::kFailed:
            // Unlike a listener, this side expects one peer, and only who
            // saw its greeting knows the token: the attempt is over.
            ++counters_.foreign;
            plan_.config->Log("handshake with " + plan_.peer.ToString() + " failed: " + o.failure);
            return PELU_ER_AUTH_FAILED;
        case Responder::Kind::kAccepted:
            ++counters_.received;
            return StartSession(o.token, true, std::move(o.state));
    }
    return std::nullopt;
}

std::optional<int> Meeting::OnDatagram(const std::uint8_t *data, std::size_t size) {
    // Probes are tried first in every role, since they can still arrive after the role is settled;
    // then they are only counted, and checked for their version.
    if (const std::optional<Probe> p = ParseProbe(data, size)) {
        heardPeer_ = true;
        ++counters_.received;
        // A probe of the other wire never decides a role. The attempt goes on until the deadline,
        // where Expire reports the mismatch unless a failed handshake comes first.
        if (p->version != Version()) {
            sawOtherVersion_ = true;
        } else if (role_ == RendezvousRole::kUndecided) {
            switch (TieBreak(nonce_, p->nonce)) {
                case RendezvousRole::kInitiator:
                    BecomeInitiator();
                    break;
                case RendezvousRole::kResponder:
                    role_ = RendezvousRole::kResponder;
                    break;
                case RendezvousRole::kUndecided:
                    // Equal nonces give no order, so a new one is drawn and goes out with the next
                    // probe; the role stays undecided until then.
                    nonce_ = RandomNonZero<std::uint64_t>();
                    break;
            }
        }
        return std::nullopt;
    }
    if (role_ == RendezvousRole::kInitiator) {
        heardPeer_ = true;
        return AsInitiator(data, size);
    }
    // Undecided or responder: only a greeting of this wire moves things on.
    const std::optional<Envelope> e = ParseEnvelope(data, size);
    if (!e) {
        ++counters_.malformed;
        return std::nullopt;
    }
    heardPeer_ = true;
    return AsResponder(data, size);
}

// Picks the most specific reason for running out of time: a handshake that was under way, then a
// peer speaking the other wire, then silence. For a paired plan, complete silence gives
// PELU_ER_NO_DIRECT_PATH; if the peer was heard, or the plan is not paired, the result is
// PELU_ER_NO_PEER.
int Meeting::Expire() {
    if (initiator_ && initiator_->Expire() == Initiator::Event::kFailed) {
        Send(initiator_->Reply().data(), initiator_->Reply().size());
        return initiator_->FailCode();
    }
    if (sawOtherVersion_) {
        return PELU_ER_VERSION_MISMATCH;
    }
    return plan_.paired && !heardPeer_ ? PELU_ER_NO_DIRECT_PATH : PELU_ER_NO_PEER;
}

int Meeting::Run() {
    using std::chrono::milliseconds;
    if (Secure()) {
        // Prepared before the role is known, since the peer's greeting may be the first datagram
        // to arrive.
        if (const int rc = responder_.Init(plan_.config); rc != 0) {
            return rc;
        }
    }
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    // Due immediately, so the first pass sends a probe before it waits.
    Clock::time_point due = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= plan_.deadline) {
            return Expire();
        }
        if (now >= due) {
            SendDue();
            due = now + milliseconds(kProbeIntervalMs);
        }
        // Sleeps until the next send or the deadline, whichever is nearer: with 200 ms to the send
        // and 50 ms to the deadline it waits 50 ms.
        const auto waitMs =
            std::chrono::duration_cast<milliseconds>(std::min(due, plan_.deadline) - now).count();
        if (!plan_.socket.WaitReadable(static_cast<int>(std::max<long long>(waitMs, 0)))) {
            continue;
        }
        // Drains what has queued up, but a steady stream cannot hold off the deadline or the
        // repeats: after kMaxReadsPerWake reads, refused and foreign ones included, the outer loop
        // looks at the clock again.
        for (int n = 0; n < kMaxReadsPerWake; ++n) {
            std::size_t size = 0;
            Address from;
            const IoStatus status =
                plan_.socket.Receive(buffer.data(), buffer.size(), &size, &from);
            if (status == IoStatus::kRefused) {
                continue;  // the peer's port is not open yet; its NAT may not be punched
            }
            if (status != IoStatus::kOk) {
                break;
            }
            if (!from.SameEndpoint(plan_.peer)) {
                ++counters_.foreign;  // nothing from a third party counts
                continue;
            }
            if (const std::optional<int> result = OnDatagram(buffer.data(), size)) {
                return *result;
            }
        }
    }
}

}  // namespace

std::size_t EncodeProbe(const Probe &p, std::uint8_t *out) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = p.version;
    out[3] = kTypeProbe;
    out[4] = 0;
    PutU32(p.token, out + 5);
    PutU32(static_cast<std::uint32_t>(p.nonce >> 32), out + kHeaderSize);
    PutU32(static_cast<std::uint32_t>(p.nonce), out + kHeaderSize + 4);
    return kProbeSize;
}

std::optional<Probe> ParseProbe(const std::uint8_t *data, std::size_t size) {
    // The size is compared first, so the fixed offsets below are read only when all kProbeSize
    // bytes are there.
    if (size != kProbeSize || data[0] != kMagic0 || data[1] != kMagic1 ||
        (data[2] != kVersion && data[2] != kVersionSecure) || data[3] != kTypeProbe ||
        data[4] != 0) {
        return std::nullopt;
    }
    Probe p;
    p.version = data[2];
    p.token = GetU32(data + 5);
    // The high half is widened before the shift, which would otherwise lose it. Halves of 1 and 2
    // give 0x100000002.
    p.nonce = static_cast<std::uint64_t>(GetU32(data + kHeaderSize)) << 32 |
              GetU32(data + kHeaderSize + 4);
    if (p.token == 0 || p.nonce == 0) {
        return std::nullopt;
    }
    return p;
}

// Both sides call this with the arguments swapped, so they reach opposite roles: 7 against 5 is
// the initiator, and 5 against 7 the responder.
RendezvousRole TieBreak(std::uint64_t own, std::uint64_t peer) {
    if (own == peer) {
        return RendezvousRole::kUndecided;
    }
    return own > peer ? RendezvousRole::kInitiator : RendezvousRole::kResponder;
}

int MeetPeer(MeetingPlan plan) {
    Meeting meeting(std::move(plan));
    return meeting.Run();
}

int PlanMeeting(const char *bindAddress, std::uint16_t localPort, const char *host,
                std::uint16_t port, unsigned int timeoutMs, const PELU_UdpOptions *opts,
                const PELU_UdpSecurity *security, MeetingPlan *plan, Address *resolved) {
    // Port 0 is refused because the peer must be reached at a known port; localPort is not checked
    // here.
    if (host == nullptr || port == 0) {
        return PELU_ER_ADDRESS;
    }
    // The limit covers everything, stretching a passphrase included.
    plan->deadline = Clock::now() + std::chrono::milliseconds(
                                        timeoutMs != 0 ? timeoutMs : kDefaultConnectTimeoutMs);
    if (security != nullptr && security->insecure == 0 && security->mode == PELU_AUTH_PUBLIC_KEY &&
        (security->privateKeyFile == nullptr || security->peerKeyFileCount == 0)) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    // As a listener: a key of its own, and any number of keys it accepts.
    if (const int rc = ResolveSecurity(security, true, &plan->config); rc != 0) {
        return rc;
    }
    std::vector<Address> addresses;
    if (const int rc = Resolve(host, port, false, &addresses); rc != 0) {
        return rc;
    }
    *resolved = addresses.front();
    plan->options = EffectiveOptions(opts);
    // The socket is opened last, when the resolved address has settled which family it needs.
    return OpenBoundFor(bindAddress, localPort, *resolved, &plan->socket);
}

int Rendezvous(const char *bindAddress, std::uint16_t localPort, const char *peerHost,
               std::uint16_t peerPort, unsigned int timeoutMs, const PELU_UdpOptions *opts,
               const PELU_UdpSecurity *security) {
    MeetingPlan plan;
    // The resolved host is the peer itself here, so it goes straight into plan.peer. paired stays
    // false, and a silent peer is reported as PELU_ER_NO_PEER.
    if (const int rc = PlanMeeting(bindAddress, localPort, peerHost, peerPort, timeoutMs, opts,
                                   security, &plan, &plan.peer);
        rc != 0) {
        return rc;
    }
    return MeetPeer(std::move(plan));
}

}  // namespace pelu::udp
