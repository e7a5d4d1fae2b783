// Rendezvous through an introducer: register the name's digest from the
// socket the session will use, learn the partner's endpoint as the
// introducer saw it, then meet the partner directly on the same socket.
#include <chrono>
#include <cstring>
#include <vector>

#include "introducer_wire.h"
#include "udp_connect.h"
#include "udp_rendezvous.h"

namespace pelu::udp {

namespace {

// How often a REGISTER is repeated until the partner is known.
constexpr unsigned int kRegisterIntervalMs = 250;

struct Introduction {
    bool heard = false;  // the introducer answered at all
    bool busy = false;   // the name is taken by two other peers
    std::optional<Address> peer;
};

// Registers until the introducer names the partner or the deadline passes.
void AskIntroducer(Socket &socket, const Address &introducer, const std::uint8_t *digest,
                   Clock::time_point deadline, Introduction *out) {
    using std::chrono::milliseconds;
    IntroMessage request;
    std::memcpy(request.digest, digest, kNameDigestSize);
    // Without randomness every attempt is 0: only a retry from the same port
    // is then taken for the old attempt.
    Crypto_Random(&request.attempt, sizeof request.attempt);
    std::uint8_t datagram[kRegisterSize];
    const std::size_t size = EncodeIntro(request, datagram);
    std::uint8_t buffer[kRegisterSize + 1];
    Clock::time_point due = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return;
        }
        if (now >= due) {
            if (socket.SendTo(datagram, size, introducer) == IoStatus::kRefused) {
                socket.SendTo(datagram, size, introducer);
            }
            due = now + milliseconds(kRegisterIntervalMs);
        }
        const auto waitMs =
            std::chrono::duration_cast<milliseconds>(std::min(due, deadline) - now).count();
        if (!socket.WaitReadable(static_cast<int>(std::max<long long>(waitMs, 0)))) {
            continue;
        }
        for (int n = 0; n < 64; ++n) {
            std::size_t got = 0;
            Address from;
            const IoStatus status = socket.Receive(buffer, sizeof buffer, &got, &from);
            if (status == IoStatus::kRefused) {
                continue;
            }
            if (status != IoStatus::kOk) {
                break;
            }
            // The partner may already be probing; it goes on doing so, and
            // the meeting hears it then.
            if (!from.SameEndpoint(introducer)) {
                continue;
            }
            const std::optional<IntroMessage> m = ParseIntro(buffer, std::min(got, sizeof buffer));
            if (!m || std::memcmp(m->digest, digest, kNameDigestSize) != 0) {
                continue;
            }
            out->heard = true;
            if (m->type == IntroType::kBusy) {
                out->busy = true;
            } else if (m->type == IntroType::kPeer) {
                out->peer = m->peer.InFamilyOf(introducer);
                return;
            }
        }
    }
}

}  // namespace

int RendezvousVia(const char *bindAddress, std::uint16_t localPort, const char *introducerHost,
                  std::uint16_t introducerPort, const char *name, unsigned int timeoutMs,
                  const PELU_UdpOptions *opts, const PELU_UdpSecurity *security) {
    if (name == nullptr || *name == '\0') {
        return PELU_ER_INVALID_ARGUMENT;
    }
    MeetingPlan plan;
    Address introducer;
    if (const int rc = PlanMeeting(bindAddress, localPort, introducerHost, introducerPort,
                                   timeoutMs, opts, security, &plan, &introducer);
        rc != 0) {
        return rc;
    }
    std::uint8_t digest[kNameDigestSize];
    if (const int rc = NameDigest(name, std::strlen(name), digest); rc != 0) {
        return rc;
    }
    Introduction intro;
    AskIntroducer(plan.socket, introducer, digest, plan.deadline, &intro);
    if (!intro.peer) {
        plan.config->Log(!intro.heard
                             ? "the introducer at " + introducer.ToString() + " did not answer"
                         : intro.busy ? "the introducer holds that name for two other peers"
                                      : "no partner registered the name in time");
        return PELU_ER_NO_PEER;
    }
    plan.config->Log("the introducer reports the partner at " + intro.peer->ToString());
    plan.peer = *intro.peer;
    plan.paired = true;
    return MeetPeer(std::move(plan));
}

}  // namespace pelu::udp
