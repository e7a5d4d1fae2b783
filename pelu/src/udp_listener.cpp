#include "udp_listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock_ms.h"
#include "id_table.h"
#include "registry.h"
#include "udp_bind.h"
#include "udp_endpoint.h"
#include "udp_handshake.h"
#include "udp_session.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace pelu::udp {

namespace {

// Log lines about a full listener, at most one per this many ms: a flood of
// greetings should not flood the log too.
constexpr std::uint64_t kFullLogIntervalMs = 1000;

// A bound socket serving every peer that completes the handshake. The
// endpoint's thread runs the handshakes (OnUnmatched) and starts each
// session; Accept hands out their SIDs in the order they came.
class Listener final : public GreetingHandler {
  public:
    Listener(Socket socket, const PELU_UdpOptions &options,
             std::shared_ptr<const SecurityConfig> security)
        : options_(options),
          security_(std::move(security)),
          endpoint_(std::make_shared<Endpoint>(std::move(socket), false)) {}

    ~Listener() { Close(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int Init();
    std::uint16_t Port() const { return endpoint_->LocalPort(); }
    int Accept(unsigned int timeoutMs);
    void SetLimits(unsigned int maxSessions, unsigned int maxPending);
    // Stops accepting: a running Accept gives up, sessions not yet handed out
    // are closed, and the sessions handed out keep the socket alive.
    void Close();

    void OnUnmatched(const std::uint8_t *data, std::size_t size, const Address &from) override;

  private:
    void OnPlain(const std::uint8_t *data, std::size_t size, const Address &from);
    void OnSecure(const std::uint8_t *data, std::size_t size, const Address &from);
    // Under the bound: no answer is sent that the sender did not ask for.
    bool Full() const { return endpoint_->SessionCount() >= maxSessions_.load(); }
    void RefuseFull(std::uint8_t version, std::uint32_t token, const Address &from);
    void StartSession(const Address &peer, std::uint32_t token, std::unique_ptr<SecureState> state);
    void Reply(const Bytes &reply, const Address &to);
    // What a timed-out Accept returns: why the peers that tried failed.
    int NobodyAccepted();

    // Set by the constructor, then only read.
    const PELU_UdpOptions options_;
    const std::shared_ptr<const SecurityConfig> security_;
    const std::shared_ptr<Endpoint> endpoint_;
    // Atomic: written by SetLimits, read by the endpoint's thread.
    std::atomic<unsigned int> maxSessions_{kDefaultMaxSessions};
    std::atomic<std::size_t> maxPlainPending_{kMaxPendingHandshakes};

    // Guards the fields below: the endpoint's thread adds, Accept takes,
    // Close ends.
    std::mutex mu_;
    std::condition_variable ready_;  // Accept waits on it for a SID or the close
    std::deque<int> accepted_;       // SIDs not yet handed out
    bool closed_ = false;
    bool sawAuthFailure_ = false;
    bool sawOtherVersion_ = false;
    bool sawFull_ = false;

    // The endpoint's thread only (and SetLimits under handshakeMu_).
    std::mutex handshakeMu_;
    Responder responder_;
    std::uint64_t lastFullLogMs_ = 0;
};

int Listener::Init() {
    if (security_->secure) {
        if (const int rc = responder_.Init(security_); rc != 0) {
            return rc;
        }
    }
    endpoint_->Retain();
    endpoint_->SetHandler(this);
    if (const int rc = endpoint_->StartSending(); rc != 0) {
        return rc;
    }
    return endpoint_->StartReceiving();
}

void Listener::SetLimits(unsigned int maxSessions, unsigned int maxPending) {
    maxSessions_ = maxSessions != 0 ? maxSessions : kDefaultMaxSessions;
    maxPlainPending_ = maxPending != 0 ? maxPending : kMaxPendingHandshakes;
    std::lock_guard lock(handshakeMu_);
    responder_.SetMaxPending(maxPlainPending_);
}

void Listener::Reply(const Bytes &reply, const Address &to) {
    if (!reply.empty()) {
        endpoint_->SendTo(reply.data(), reply.size(), to);
    }
}

void Listener::RefuseFull(std::uint8_t version, std::uint32_t token, const Address &from) {
    {
        std::lock_guard lock(mu_);
        sawFull_ = true;
    }
    // Logged before the answer leaves, so whoever hears of the refusal
    // finds it in the log.
    const std::uint64_t now = NowMs();
    if (lastFullLogMs_ == 0 || now - lastFullLogMs_ >= kFullLogIntervalMs) {
        lastFullLogMs_ = now;
        security_->Log("the listener is full (" + std::to_string(maxSessions_.load()) +
                       " sessions); refused " + from.ToString());
    }
    Bytes notice(kHeaderSize);
    EncodeFullNotice(version, token, notice.data());
    Reply(notice, from);
}

void Listener::StartSession(const Address &peer, std::uint32_t token,
                            std::unique_ptr<SecureState> state) {
    SessionSetup setup;
    setup.peer = peer;
    setup.token = token;
    setup.options = options_;
    setup.answersHello = true;
    setup.counters.received = 1;  // the greeting
    setup.secure = std::move(state);
    std::shared_ptr<UdpSession> session = UdpSession::StartOn(endpoint_, std::move(setup));
    if (!session) {
        return;  // no keys, or the token is taken at that address: the peer tries again
    }
    const int sid = Registry::Instance().Add(session);
    if (sid < 0) {
        session->Close();
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (!closed_) {
            accepted_.push_back(sid);
            ready_.notify_one();
            return;
        }
    }
    if (std::shared_ptr<Session> s = Registry::Instance().Remove(sid)) {
        s->Close();
    }
}

void Listener::OnUnmatched(const std::uint8_t *data, std::size_t size, const Address &from) {
    if (security_->secure) {
        OnSecure(data, size, from);
    } else {
        OnPlain(data, size, from);
    }
}

// Every greeting from a new address (or with a new token) is a new peer.
// Nothing proves a plain greeting's source: such a session answers the HELLO
// (no more bytes than it) and sends nothing else until its peer speaks, so
// a forged HELLO cannot turn the listener into an amplifier, and the pending
// bound caps what a flood of them holds (docs/security.md).
void Listener::OnPlain(const std::uint8_t *data, std::size_t size, const Address &from) {
    const std::optional<Envelope> e = ParseEnvelope(data, size);
    if (e && e->version == kVersionSecure && e->type == 1 && size >= kHeaderSize) {
        // A secure peer's INIT (padded, so the answer is smaller).
        Bytes notice(kHeaderSize);
        EncodeVersionNotice(kVersion, e->token, notice.data());
        Reply(notice, from);
        bool first = false;
        {
            std::lock_guard lock(mu_);
            first = !sawOtherVersion_;
            sawOtherVersion_ = true;
        }
        if (first) {
            security_->Log("a secure peer at " + from.ToString() + " greeted this plain listener");
        }
        return;
    }
    const std::optional<Message> m = Parse(data, size);
    if (!m || m->header.type != Type::kHello) {
        return;  // malformed, or no session with its sender exists
    }
    // Sessions whose peer has said nothing but HELLO are this wire's
    // handshakes in progress, and bounded like the secure ones.
    if (Full() || endpoint_->AwaitingCount() >= maxPlainPending_.load()) {
        RefuseFull(kVersion, m->header.token, from);
        return;
    }
    StartSession(from, m->header.token, nullptr);
}

void Listener::OnSecure(const std::uint8_t *data, std::size_t size, const Address &from) {
    std::lock_guard hsLock(handshakeMu_);
    responder_.SetFull(Full());
    Responder::Outcome o = responder_.Handle(data, size, from, NowMs());
    switch (o.kind) {
        case Responder::Kind::kMalformed:
            break;
        case Responder::Kind::kForeign:
        case Responder::Kind::kAnswered:
            Reply(o.reply, from);
            break;
        case Responder::Kind::kOtherVersion: {
            Reply(o.reply, from);
            bool first = false;
            {
                std::lock_guard lock(mu_);
                first = !sawOtherVersion_;
                sawOtherVersion_ = true;
            }
            if (first) {
                security_->Log("a plain (insecure) peer at " + from.ToString() +
                               " greeted this secure listener");
            }
            break;
        }
        case Responder::Kind::kFailed:
            Reply(o.reply, from);
            {
                std::lock_guard lock(mu_);
                sawAuthFailure_ = true;
            }
            security_->Log("handshake with " + from.ToString() + " failed: " + o.failure +
                           "; still waiting for the right peer");
            break;
        case Responder::Kind::kFull:
            RefuseFull(kVersionSecure, o.token, from);
            break;
        case Responder::Kind::kAccepted:
            if (Full()) {
                // Filled up while this handshake ran.
                RefuseFull(kVersionSecure, o.token, from);
                break;
            }
            StartSession(from, o.token, std::move(o.state));
            break;
    }
}

int Listener::NobodyAccepted() {
    const int rc = sawAuthFailure_    ? PELU_ER_AUTH_FAILED
                   : sawOtherVersion_ ? PELU_ER_VERSION_MISMATCH
                   : sawFull_         ? PELU_ER_LISTENER_FULL
                                      : PELU_ER_NO_PEER;
    // Each Accept tells of the failures since the previous one returned.
    sawAuthFailure_ = sawOtherVersion_ = sawFull_ = false;
    return rc;
}

int Listener::Accept(unsigned int timeoutMs) {
    std::unique_lock lock(mu_);
    if (closed_) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        while (!accepted_.empty()) {
            const int sid = accepted_.front();
            accepted_.pop_front();
            // One that died (or was closed) before anyone took it is passed over.
            if (std::shared_ptr<Session> s = Registry::Instance().Find(sid)) {
                SessionInfo info;
                if (s->Check(&info) == 0) {
                    sawAuthFailure_ = sawOtherVersion_ = sawFull_ = false;
                    return sid;
                }
                lock.unlock();
                if (std::shared_ptr<Session> gone = Registry::Instance().Remove(sid)) {
                    gone->Close();
                }
                lock.lock();
            }
        }
        if (closed_) {
            return PELU_ER_NO_PEER;
        }
        if (timeoutMs == 0) {
            ready_.wait(lock);
        } else if (ready_.wait_until(lock, deadline) == std::cv_status::timeout &&
                   accepted_.empty()) {
            return closed_ ? PELU_ER_NO_PEER : NobodyAccepted();
        }
    }
}

void Listener::Close() {
    // No handshake runs after this; the sessions handed out stay.
    endpoint_->SetHandler(nullptr);
    std::deque<int> waiting;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        std::swap(waiting, accepted_);
        ready_.notify_all();
    }
    for (const int sid : waiting) {
        if (std::shared_ptr<Session> s = Registry::Instance().Remove(sid)) {
            s->Close();
        }
    }
    endpoint_->Release();
}

// Listener ids come from a counter and are never reused, like SIDs.
IdTable<Listener> &Listeners() {
    static auto *const table = new IdTable<Listener>();  // never destroyed, as the registry
    return *table;
}

}  // namespace

int Listen(const char *bindAddress, std::uint16_t port, const PELU_UdpOptions *opts,
           const PELU_UdpSecurity *security) {
    std::shared_ptr<const SecurityConfig> config;
    if (const int rc = ResolveSecurity(security, true, &config); rc != 0) {
        return rc;
    }
    Socket socket;
    if (const int rc = OpenBoundOn(bindAddress, port, &socket); rc != 0) {
        return rc;
    }
    auto listener =
        std::make_shared<Listener>(std::move(socket), EffectiveOptions(opts), std::move(config));
    if (const int rc = listener->Init(); rc != 0) {
        return rc;
    }
    return Listeners().Add(std::move(listener));
}

int ListenerPort(int listener) {
    std::shared_ptr<Listener> l = Listeners().Find(listener);
    return l ? static_cast<int>(l->Port()) : PELU_ER_INVALID_ARGUMENT;
}

int Accept(int listener, unsigned int timeoutMs) {
    std::shared_ptr<Listener> l = Listeners().Find(listener);
    return l ? l->Accept(timeoutMs) : PELU_ER_INVALID_ARGUMENT;
}

int SetListenerLimits(int listener, unsigned int maxSessions, unsigned int maxPending) {
    std::shared_ptr<Listener> l = Listeners().Find(listener);
    if (!l) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    l->SetLimits(maxSessions, maxPending);
    return 0;
}

int CloseListener(int listener) {
    std::shared_ptr<Listener> l = Listeners().Remove(listener);
    if (!l) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    l->Close();
    return 0;
}

}  // namespace pelu::udp
