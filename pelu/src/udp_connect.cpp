#include "udp_connect.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "udp_session.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace pelu::udp {

namespace {

// One resolved address being greeted, over its own connected socket.
struct Candidate {
    Address address;
    Socket socket;
    HandshakeCounters counters;
};

// Reads what the candidate's socket holds; true once the HELLO_ACK for token
// is among it.
bool TakeAck(Candidate &c, std::uint32_t token, std::vector<std::uint8_t> &buffer) {
    for (;;) {
        std::size_t size = 0;
        Address from;
        const IoStatus status = c.socket.Receive(buffer.data(), buffer.size(), &size, &from);
        if (status == IoStatus::kRefused) {
            continue;  // nothing listens there (yet); the next HELLO tries again
        }
        if (status != IoStatus::kOk) {
            return false;
        }
        const std::optional<Message> m = Parse(buffer.data(), size);
        if (!m) {
            ++c.counters.malformed;
        } else if (m->header.token != token || m->header.type != Type::kHelloAck) {
            ++c.counters.foreign;  // stale: an answer to some other greeting
        } else {
            ++c.counters.received;
            return true;
        }
    }
}

}  // namespace

int Connect(const char *host, std::uint16_t port, unsigned int timeoutMs,
            const PELU_UdpOptions *opts) {
    using std::chrono::milliseconds;
    if (host == nullptr || port == 0) {
        return PELU_ER_ADDRESS;
    }
    std::vector<Address> addresses;
    if (const int rc = Resolve(host, port, false, &addresses); rc != 0) {
        return rc;
    }
    std::vector<Candidate> candidates;
    int firstError = PELU_ER_ADDRESS;
    for (const Address &a : addresses) {
        if (candidates.size() == kMaxConnectCandidates) {
            break;
        }
        Candidate c;
        c.address = a;
        if (const int rc = Socket::OpenConnected(a, &c.socket); rc != 0) {
            firstError = candidates.empty() ? rc : firstError;
            continue;
        }
        candidates.push_back(std::move(c));
    }
    if (candidates.empty()) {
        return firstError;
    }

    const PELU_UdpOptions options = EffectiveOptions(opts);
    const std::uint32_t token = NewToken();
    std::uint8_t hello[kHeaderSize];
    const std::size_t helloSize = EncodeControl(Type::kHello, token, 0, hello);
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    std::vector<const Socket *> sockets;
    for (const Candidate &c : candidates) {
        sockets.push_back(&c.socket);
    }
    bool ready[kMaxConnectCandidates] = {};

    const Clock::time_point deadline =
        Clock::now() + milliseconds(timeoutMs != 0 ? timeoutMs : kDefaultConnectTimeoutMs);
    Clock::time_point helloDue = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return PELU_ER_NO_PEER;
        }
        if (now >= helloDue) {
            for (Candidate &c : candidates) {
                IoStatus status = c.socket.Send(hello, helloSize);
                if (status == IoStatus::kRefused) {
                    // An earlier HELLO met a closed port; the error is now
                    // consumed and this one can leave.
                    status = c.socket.Send(hello, helloSize);
                }
                c.counters.CountSend(status);
            }
            helloDue = now + milliseconds(kHelloIntervalMs);
        }
        const auto waitMs =
            std::chrono::duration_cast<milliseconds>(std::min(helloDue, deadline) - now).count();
        if (!Socket::WaitReadable(sockets.data(), sockets.size(),
                                  static_cast<int>(std::max<long long>(waitMs, 0)), ready)) {
            return PELU_ER_SOCKET;
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!ready[i] || !TakeAck(candidates[i], token, buffer)) {
                continue;
            }
            Candidate &winner = candidates[i];
            SessionSetup setup;
            setup.socket = std::move(winner.socket);
            setup.peer = winner.address;
            setup.token = token;
            setup.options = options;
            setup.answersHello = false;
            setup.counters = winner.counters;
            return StartAndRegister(std::move(setup));
        }
    }
}

}  // namespace pelu::udp
