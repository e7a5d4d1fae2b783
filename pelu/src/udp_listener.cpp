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

#include "udp_session.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace pelu::udp {

namespace {

class Listener {
  public:
    Listener(Socket socket, const PELU_UdpOptions &options)
        : options_(options), port_(socket.LocalPort()), socket_(std::move(socket)) {}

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
    std::optional<Greeting> TakeGreeting();

    const PELU_UdpOptions options_;
    const std::uint16_t port_;
    std::atomic<bool> closed_{false};
    std::mutex mu_;  // one Accept at a time; guards the fields below
    Socket socket_;  // moves to the session on accept
    bool accepted_ = false;
    // What arrived before the greeting, carried into the session's counters.
    HandshakeCounters counters_;
    std::vector<std::uint8_t> buffer_;
};

// Empties the socket and returns the latest greeting in it; everything else
// is counted and dropped. A peer still greeting repeats its HELLO, so when
// several wait, the latest is the likeliest to be alive: one that gave up
// while nobody accepted is passed over.
std::optional<Listener::Greeting> Listener::TakeGreeting() {
    std::optional<Greeting> latest;
    for (;;) {
        std::size_t size = 0;
        Address from;
        const IoStatus status = socket_.Receive(buffer_.data(), buffer_.size(), &size, &from);
        if (status == IoStatus::kRefused) {
            continue;  // a stale ICMP error; nothing was sent to anyone yet
        }
        if (status != IoStatus::kOk) {
            break;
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
    }
    if (latest) {
        ++counters_.received;
    }
    return latest;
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
        if (std::optional<Greeting> g = TakeGreeting()) {
            if (socket_.Connect(g->peer) != 0) {
                return PELU_ER_SOCKET;
            }
            std::uint8_t ack[kHeaderSize];
            counters_.CountSend(
                socket_.Send(ack, EncodeControl(Type::kHelloAck, g->token, 0, ack)));
            accepted_ = true;
            SessionSetup setup;
            setup.socket = std::move(socket_);
            setup.peer = g->peer;
            setup.token = g->token;
            setup.options = options_;
            setup.answersHello = true;
            setup.counters = counters_;
            return StartAndRegister(std::move(setup));
        }
        int waitMs = kAcceptSliceMs;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return PELU_ER_NO_PEER;
            }
            waitMs = static_cast<int>(std::min<long long>(left, kAcceptSliceMs));
        }
        socket_.WaitReadable(waitMs);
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

int Listen(const char *bindAddress, std::uint16_t port, const PELU_UdpOptions *opts) {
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
    auto listener = std::make_shared<Listener>(std::move(socket), EffectiveOptions(opts));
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
