/*
 * Opens a session by greeting several resolved addresses in parallel and keeping the first that
 * answers properly. Connect gives each address its own connected socket in a Candidate, and all of
 * them share one token and one deadline. A single loop repeats the greetings, waits on all the
 * sockets together and passes each datagram to the plain or the secure handler, whose Progress
 * result decides what happens next. The winner's socket, counters and any secure state move into a
 * SessionSetup; a definite rejection from one candidate ends the attempt for all.
 */
#include "udp_connect.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "udp_handshake.h"
#include "udp_session.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace pelu::udp {

namespace {

// Datagrams read from one candidate's socket per wake-up.
constexpr int kMaxReadsPerWake = 64;

// One resolved address being greeted, over its own connected socket.
struct Candidate {
    Address address;
    Socket socket;
    HandshakeCounters counters;
    std::unique_ptr<Initiator> secure;  // null: the plain greeting (HELLO)
};

// What the loop in Connect does after a datagram: go on reading, send the current greeting at
// once, start the session, or give up with the failCode that was set.
enum class Progress { kNone, kSendNow, kDone, kFailed };

// The plain greeting's answer: HELLO_ACK with the token, VERSION or FULL.
Progress HandlePlain(Candidate &c, std::uint32_t token, const std::uint8_t *data, std::size_t size,
                     int *failCode) {
    // Both notices are matched against our token, so one meant for another greeting doesn't end
    // the attempt.
    if (IsVersionNotice(data, size, kVersion, token)) {
        ++c.counters.received;
        *failCode = PELU_ER_VERSION_MISMATCH;
        return Progress::kFailed;
    }
    if (IsFullNotice(data, size, kVersion, token)) {
        ++c.counters.received;
        *failCode = PELU_ER_LISTENER_FULL;
        return Progress::kFailed;
    }
    const std::optional<Message> m = Parse(data, size);
    if (!m) {
        ++c.counters.malformed;
    } else if (m->header.token != token || m->header.type != Type::kHelloAck) {
        ++c.counters.foreign;  // stale: an answer to some other greeting
    } else {
        ++c.counters.received;
        return Progress::kDone;
    }
    return Progress::kNone;
}

// Translates the Initiator's events. Unlike HandlePlain it leaves the receive counters alone: the
// Initiator keeps its own, and StartSession adds them in.
Progress HandleSecure(Candidate &c, const std::uint8_t *data, std::size_t size, int *failCode) {
    switch (c.secure->Handle(data, size)) {
        case Initiator::Event::kNone:
            return Progress::kNone;
        case Initiator::Event::kSendNow:
            return Progress::kSendNow;
        case Initiator::Event::kDone:
            return Progress::kDone;
        case Initiator::Event::kFailed:
            // The attempt ends after this, so a closing reply has to leave now; no later pass
            // would send it.
            if (!c.secure->Reply().empty()) {
                c.counters.CountSend(
                    c.socket.Send(c.secure->Reply().data(), c.secure->Reply().size()));
            }
            *failCode = c.secure->FailCode();
            return Progress::kFailed;
    }
    return Progress::kNone;
}

// The secure message is fetched from the Initiator on each call, so a repeat sends whatever step
// the handshake has reached, while the plain HELLO stays the same throughout.
void SendGreeting(Candidate &c, const std::uint8_t *hello, std::size_t helloSize) {
    const std::uint8_t *data = c.secure ? c.secure->Current().data() : hello;
    const std::size_t size = c.secure ? c.secure->Current().size() : helloSize;
    IoStatus status = c.socket.Send(data, size);
    if (status == IoStatus::kRefused) {
        // An earlier greeting met a closed port; the error is now consumed
        // and this one can leave.
        status = c.socket.Send(data, size);
    }
    // Only the final status is counted, so a refused first try and its repeat make one send.
    c.counters.CountSend(status);
}

// Empties the winner: its socket, and its secure state if it has one, are handed on, so the
// candidate must not be used afterwards.
int StartSession(Candidate &winner, std::uint32_t token, const PELU_UdpOptions &options) {
    SessionSetup setup;
    setup.peer = winner.address;
    setup.token = token;
    setup.options = options;
    setup.answersHello = false;
    setup.counters = winner.counters;
    if (winner.secure) {
        const GreetingCounts &g = winner.secure->Counts();
        setup.counters.received += g.received;
        setup.counters.foreign += g.foreign;
        setup.counters.malformed += g.malformed;
        setup.secure = winner.secure->TakeState();
    }
    setup.socket = std::move(winner.socket);
    return StartAndRegister(std::move(setup));
}

// Draws again on 0, so a token from Crypto_Random is nonzero. If the random source fails, NewToken
// supplies it instead.
std::uint32_t SecureToken() {
    std::uint32_t token = 0;
    while (token == 0) {
        if (Crypto_Random(&token, sizeof token) != 0) {
            return NewToken();
        }
    }
    return token;
}

// At the time limit: PELU_ER_AUTH_FAILED when a listener answered with a
// handshake that did not verify (it is told, so it can log it), else
// PELU_ER_NO_PEER.
int Expire(std::vector<Candidate> &candidates) {
    // The loop doesn't stop at the first failure, so each listener whose handshake failed gets its
    // reply. If several failed, the last one's code is returned.
    int rc = PELU_ER_NO_PEER;
    for (Candidate &c : candidates) {
        if (c.secure && c.secure->Expire() == Initiator::Event::kFailed) {
            c.counters.CountSend(c.socket.Send(c.secure->Reply().data(), c.secure->Reply().size()));
            rc = c.secure->FailCode();
        }
    }
    return rc;
}

}  // namespace

int Connect(const char *host, std::uint16_t port, unsigned int timeoutMs,
            const PELU_UdpOptions *opts, const PELU_UdpSecurity *security) {
    using std::chrono::milliseconds;
    if (host == nullptr || port == 0) {
        return PELU_ER_ADDRESS;
    }
    // The limit covers everything, stretching a passphrase included.
    const Clock::time_point deadline =
        Clock::now() + milliseconds(timeoutMs != 0 ? timeoutMs : kDefaultConnectTimeoutMs);
    std::shared_ptr<const SecurityConfig> config;
    if (const int rc = ResolveSecurity(security, false, &config); rc != 0) {
        return rc;
    }
    std::vector<Address> addresses;
    if (const int rc = Resolve(host, port, false, &addresses); rc != 0) {
        return rc;
    }
    // The token is public, but an unpredictable one keeps off-path senders
    // from answering a greeting they never saw.
    const std::uint32_t token = config->secure ? SecureToken() : NewToken();
    std::vector<Candidate> candidates;
    int firstError = PELU_ER_ADDRESS;
    for (const Address &a : addresses) {
        // Counts opened sockets, not addresses tried: an address that can't be opened uses up no
        // place, and a later one can take it.
        if (candidates.size() == kMaxConnectCandidates) {
            break;
        }
        Candidate c;
        c.address = a;
        if (const int rc = Socket::OpenConnected(a, &c.socket); rc != 0) {
            firstError = candidates.empty() ? rc : firstError;
            continue;
        }
        if (config->secure) {
            c.secure = std::make_unique<Initiator>();
            if (const int rc = c.secure->Start(config, token); rc != 0) {
                return rc;
            }
        }
        candidates.push_back(std::move(c));
    }
    if (candidates.empty()) {
        // Reached when no address got a socket.
        return firstError;
    }

    const PELU_UdpOptions options = EffectiveOptions(opts);
    std::uint8_t hello[kHeaderSize];
    const std::size_t helloSize = EncodeControl(Type::kHello, token, 0, hello);
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    std::vector<const Socket *> sockets;
    // These pointers reach into candidates, so the vector must not grow or be reordered from here
    // on.
    for (const Candidate &c : candidates) {
        sockets.push_back(&c.socket);
    }
    bool ready[kMaxConnectCandidates] = {};

    // Due at once, so the first pass greets without waiting.
    Clock::time_point helloDue = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Tested before the greeting, so nothing but Expire's replies is sent once time is up. If
        // the setup above used the whole limit, no greeting leaves at all.
        if (now >= deadline) {
            return Expire(candidates);
        }
        if (now >= helloDue) {
            for (Candidate &c : candidates) {
                SendGreeting(c, hello, helloSize);
            }
            // Counted from now rather than from the missed due time, so a late wake-up doesn't set
            // off a burst of catch-up greetings.
            helloDue = now + milliseconds(kHelloIntervalMs);
        }
        // Sleeps until the nearer of the two times: with the next greeting 200 ms off and the
        // deadline 120 ms off, it waits 120 ms.
        const auto waitMs =
            std::chrono::duration_cast<milliseconds>(std::min(helloDue, deadline) - now).count();
        if (!Socket::WaitReadable(sockets.data(), sockets.size(),
                                  static_cast<int>(std::max<long long>(waitMs, 0)), ready)) {
            return PELU_ER_SOCKET;
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Candidate &c = candidates[i];
            // The cap keeps one busy socket from holding up the other candidates, the greeting
            // timer and the deadline. What is left unread is found by the next wait.
            for (int n = 0; ready[i] && n < kMaxReadsPerWake; ++n) {
                std::size_t size = 0;
                Address from;
                const IoStatus status =
                    c.socket.Receive(buffer.data(), buffer.size(), &size, &from);
                if (status == IoStatus::kRefused) {
                    // Reading the refusal consumed it, and a datagram may still be queued behind
                    // it, so reading goes on; the pass still counts towards the cap.
                    continue;  // nothing listens there (yet); the next greeting tries again
                }
                if (status != IoStatus::kOk) {
                    break;
                }
                int failCode = 0;
                const Progress p = c.secure ? HandleSecure(c, buffer.data(), size, &failCode)
                                            : HandlePlain(c, token, buffer.data(), size, &failCode);
                if (p == Progress::kSendNow) {
                    // Answers a handshake step without waiting for the timer. helloDue stays as it
                    // was, so the regular repeats still cover a lost message.
                    SendGreeting(c, hello, helloSize);
                } else if (p == Progress::kDone) {
                    return StartSession(c, token, options);
                } else if (p == Progress::kFailed) {
                    // The peer there answered, and it is the wrong one: no
                    // point in waiting for the others.
                    return failCode;
                }
            }
        }
    }
}

}  // namespace pelu::udp
