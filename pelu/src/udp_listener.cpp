#include "udp_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "udp_handshake.h"
#include "udp_session.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace pelu::udp {

namespace {

// Datagrams read per pass before the listener answers what it read and
// looks at its clock: a flood then delays an answer by one pass at most,
// instead of starving it until the socket runs dry.
constexpr int kMaxReadsPerPass = 64;

class Listener {
  public:
    Listener(Socket socket, const PELU_UdpOptions &options,
             std::shared_ptr<const SecurityConfig> security)
        : options_(options),
          port_(socket.LocalPort()),
          security_(std::move(security)),
          socket_(std::move(socket)) {}

    int Init() { return security_->secure ? responder_.Init(security_) : 0; }
    std::uint16_t Port() const { return port_; }
    int Accept(unsigned int timeoutMs);
    // Makes a running Accept give up, then closes the socket (if no session
    // took it).
    void Close();

  private:
    struct Greeting {
        Address peer;
        std::uint32_t token;
    };
    // Reads up to kMaxReadsPerPass datagrams into buffer_ and hands each to
    // handle (size, source) until it returns a value. True when the pass
    // read its limit (more may wait). ICMP errors are skipped: they report
    // an earlier answer, and anyone can forge one.
    template <class F>
    bool EachDatagram(F &&handle) {
        for (int reads = 0; reads < kMaxReadsPerPass; ++reads) {
            std::size_t size = 0;
            Address from;
            const IoStatus status = socket_.Receive(buffer_.data(), buffer_.size(), &size, &from);
            if (status == IoStatus::kRefused) {
                continue;
            }
            if (status != IoStatus::kOk || handle(size, from)) {
                return false;
            }
        }
        return true;
    }
    // One pass over what the socket holds: a SID or a negative error once
    // a peer is accepted (or accepting it failed), nullopt to go on.
    std::optional<int> PassPlain(bool *busy);
    std::optional<int> PassSecure(bool *busy);
    int StartSession(const Address &peer, std::uint32_t token, std::unique_ptr<SecureState> state);
    void Reply(const Bytes &reply, const Address &to);
    // What a timed-out Accept returns: why the peers that tried failed.
    int NobodyAccepted() const;

    const PELU_UdpOptions options_;
    const std::uint16_t port_;
    const std::shared_ptr<const SecurityConfig> security_;
    std::atomic<bool> closed_{false};
    std::mutex mu_;  // one Accept at a time; guards the fields below
    Socket socket_;  // moves to the session on accept
    bool accepted_ = false;
    Responder responder_;
    bool sawAuthFailure_ = false;
    bool sawOtherVersion_ = false;
    // What arrived before the greeting, carried into the session's counters.
    HandshakeCounters counters_;
    std::vector<std::uint8_t> buffer_;
};

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

void Listener::Reply(const Bytes &reply, const Address &to) {
    if (!reply.empty()) {
        counters_.CountSend(socket_.SendTo(reply.data(), reply.size(), to));
    }
}

int Listener::StartSession(const Address &peer, std::uint32_t token,
                           std::unique_ptr<SecureState> state) {
    if (socket_.Connect(peer) != 0) {
        return PELU_ER_SOCKET;
    }
    if (!state) {
        std::uint8_t ack[kHeaderSize];
        counters_.CountSend(socket_.Send(ack, EncodeControl(Type::kHelloAck, token, 0, ack)));
    }
    accepted_ = true;
    SessionSetup setup;
    setup.socket = std::move(socket_);
    setup.peer = peer;
    setup.token = token;
    setup.options = options_;
    setup.answersHello = true;
    setup.counters = counters_;
    setup.secure = std::move(state);
    return StartAndRegister(std::move(setup));
}

// Takes the latest greeting of the pass; everything else is counted and
// dropped. A peer still greeting repeats its HELLO, so when several wait,
// the latest is the likeliest to be alive: one that gave up while nobody
// accepted is passed over.
std::optional<int> Listener::PassPlain(bool *busy) {
    std::optional<Greeting> latest;
    *busy = EachDatagram([&](std::size_t size, const Address &from) -> std::optional<int> {
        const std::optional<Envelope> e = ParseEnvelope(buffer_.data(), size);
        if (e && e->version == kVersionSecure && e->type == 1 && size >= kHeaderSize) {
            // A secure peer's INIT (padded, so the answer is smaller).
            ++counters_.foreign;
            Bytes notice(kHeaderSize);
            EncodeVersionNotice(kVersion, e->token, notice.data());
            Reply(notice, from);
            if (!sawOtherVersion_) {
                security_->Log("a secure peer at " + from.ToString() +
                               " greeted this plain listener");
            }
            sawOtherVersion_ = true;
            return std::nullopt;
        }
        const std::optional<Message> m = Parse(buffer_.data(), size);
        if (!m) {
            ++counters_.malformed;
        } else if (m->header.type != Type::kHello) {
            ++counters_.foreign;  // well formed, but no session with its sender exists
        } else {
            if (latest && latest->peer.SameEndpoint(from) && latest->token == m->header.token) {
                ++counters_.received;  // the same peer greeting again
            } else if (latest) {
                ++counters_.foreign;  // an earlier greeting, passed over
            }
            latest = Greeting{from, m->header.token};
        }
        return std::nullopt;
    });
    if (!latest) {
        return std::nullopt;
    }
    ++counters_.received;
    return StartSession(latest->peer, latest->token, nullptr);
}

std::optional<int> Listener::PassSecure(bool *busy) {
    std::optional<int> sid;
    *busy = EachDatagram([&](std::size_t size, const Address &from) -> std::optional<int> {
        Responder::Outcome o = responder_.Handle(buffer_.data(), size, from, NowMs());
        switch (o.kind) {
            case Responder::Kind::kMalformed:
                ++counters_.malformed;
                break;
            case Responder::Kind::kForeign:
                ++counters_.foreign;
                Reply(o.reply, from);
                break;
            case Responder::Kind::kAnswered:
                ++counters_.received;
                Reply(o.reply, from);
                break;
            case Responder::Kind::kOtherVersion:
                ++counters_.foreign;
                Reply(o.reply, from);
                if (!sawOtherVersion_) {
                    security_->Log("a plain (insecure) peer at " + from.ToString() +
                                   " greeted this secure listener");
                }
                sawOtherVersion_ = true;
                break;
            case Responder::Kind::kFailed:
                ++counters_.foreign;
                Reply(o.reply, from);
                sawAuthFailure_ = true;
                security_->Log("handshake with " + from.ToString() + " failed: " + o.failure +
                               "; still waiting for the right peer");
                break;
            case Responder::Kind::kAccepted:
                ++counters_.received;
                sid = StartSession(from, o.token, std::move(o.state));
                return sid;
        }
        return std::nullopt;
    });
    return sid;
}

int Listener::NobodyAccepted() const {
    if (sawAuthFailure_) {
        return PELU_ER_AUTH_FAILED;
    }
    return sawOtherVersion_ ? PELU_ER_VERSION_MISMATCH : PELU_ER_NO_PEER;
}

int Listener::Accept(unsigned int timeoutMs) {
    using std::chrono::milliseconds;
    std::lock_guard lock(mu_);
    if (accepted_ || !socket_.IsOpen()) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    if (buffer_.empty()) {
        buffer_.resize(kReceiveBufferSize);
    }
    const bool forever = timeoutMs == 0;
    const Clock::time_point deadline = Clock::now() + milliseconds(timeoutMs);
    for (;;) {
        if (closed_) {
            return PELU_ER_NO_PEER;
        }
        bool busy = false;
        if (const std::optional<int> sid =
                security_->secure ? PassSecure(&busy) : PassPlain(&busy)) {
            return *sid;
        }
        int waitMs = kAcceptSliceMs;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return NobodyAccepted();
            }
            waitMs = static_cast<int>(std::min<long long>(left, kAcceptSliceMs));
        }
        if (!busy) {
            socket_.WaitReadable(waitMs);
        }
    }
}

void Listener::Close() {
    closed_ = true;
    std::lock_guard lock(mu_);
    socket_.Close();
}

// Listener ids come from a counter and are never reused, like SIDs.
class Listeners {
  public:
    static Listeners &Instance() {
        static Listeners *const instance = new Listeners();  // never destroyed, as the registry
        return *instance;
    }

    int Add(std::shared_ptr<Listener> l) {
        std::lock_guard lock(mu_);
        if (next_ == INT_MAX) {
            return PELU_ER_OUT_OF_MEMORY;
        }
        const int id = next_++;
        map_.emplace(id, std::move(l));
        return id;
    }

    std::shared_ptr<Listener> Find(int id) {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }

    std::shared_ptr<Listener> Remove(int id) {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) {
            return nullptr;
        }
        std::shared_ptr<Listener> l = std::move(it->second);
        map_.erase(it);
        return l;
    }

  private:
    std::mutex mu_;
    std::unordered_map<int, std::shared_ptr<Listener>> map_;
    int next_ = 0;
};

}  // namespace

int Listen(const char *bindAddress, std::uint16_t port, const PELU_UdpOptions *opts,
           const PELU_UdpSecurity *security) {
    std::shared_ptr<const SecurityConfig> config;
    if (const int rc = ResolveSecurity(security, true, &config); rc != 0) {
        return rc;
    }
    Socket socket;
    if (bindAddress == nullptr) {
        if (const int rc = Socket::OpenBoundAny(port, &socket); rc != 0) {
            return rc;
        }
    } else {
        std::vector<Address> addresses;
        if (const int rc = Resolve(bindAddress, port, true, &addresses); rc != 0) {
            return rc;
        }
        int rc = PELU_ER_ADDRESS;
        for (const Address &a : addresses) {
            rc = Socket::OpenBound(a, &socket);
            if (rc == 0) {
                break;
            }
        }
        if (rc != 0) {
            return rc;
        }
    }
    auto listener =
        std::make_shared<Listener>(std::move(socket), EffectiveOptions(opts), std::move(config));
    if (const int rc = listener->Init(); rc != 0) {
        return rc;
    }
    return Listeners::Instance().Add(std::move(listener));
}

int ListenerPort(int listener) {
    std::shared_ptr<Listener> l = Listeners::Instance().Find(listener);
    return l ? static_cast<int>(l->Port()) : PELU_ER_INVALID_ARGUMENT;
}

int Accept(int listener, unsigned int timeoutMs) {
    std::shared_ptr<Listener> l = Listeners::Instance().Find(listener);
    return l ? l->Accept(timeoutMs) : PELU_ER_INVALID_ARGUMENT;
}

int CloseListener(int listener) {
    std::shared_ptr<Listener> l = Listeners::Instance().Remove(listener);
    if (!l) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    l->Close();
    return 0;
}

}  // namespace pelu::udp
