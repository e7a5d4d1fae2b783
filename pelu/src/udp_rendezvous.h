// Rendezvous: two peers that each know the other's endpoint open a session
// at the same time from bound ports, so the NAT in front of each sees an
// outgoing flow before the other's datagrams arrive. Each sends PROBEs; the
// nonces they carry decide which side runs the handshake's initiator, and
// then the session starts as a one-peer session, as after connect/accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "PELUAPIs.h"
#include "udp_security.h"
#include "udp_session.h"
#include "udp_socket.h"

namespace pelu::udp {

// PROBE: the session header (type 0x10, channel 0, the sender's token)
// and the sender's 64-bit tie-break nonce, big-endian.
inline constexpr std::uint8_t kTypeProbe = 0x10;
inline constexpr std::size_t kProbeSize = kHeaderSize + 8;
// How often PROBEs (and then the greeting) are repeated.
inline constexpr unsigned int kProbeIntervalMs = 200;

struct Probe {
    std::uint8_t version = 0;  // the wire the sender speaks: 1 plain, 2 secure
    std::uint32_t token = 0;
    std::uint64_t nonce = 0;
};

// Writes a PROBE into out (kProbeSize bytes of room); returns kProbeSize.
std::size_t EncodeProbe(const Probe &p, std::uint8_t *out);
// A PROBE of either wire with its exact size and a non-zero token and nonce;
// nothing for any other datagram.
std::optional<Probe> ParseProbe(const std::uint8_t *data, std::size_t size);

enum class RendezvousRole { kUndecided, kInitiator, kResponder };
// The side with the larger nonce runs the initiator; equal nonces decide
// nothing (both then draw new ones).
RendezvousRole TieBreak(std::uint64_t own, std::uint64_t peer);

// One rendezvous attempt on a bound socket.
struct MeetingPlan {
    Socket socket;  // bound, not connected
    Address peer;   // in the socket's family
    Clock::time_point deadline;
    // True when an introducer paired the peers: silence from the peer then
    // means no direct path (PELU_ER_NO_DIRECT_PATH), not an absent peer.
    bool paired = false;
    std::shared_ptr<const SecurityConfig> config;
    PELU_UdpOptions options{};
};

// The SID, or PELU_ER_NO_PEER, PELU_ER_NO_DIRECT_PATH, PELU_ER_AUTH_FAILED,
// PELU_ER_VERSION_MISMATCH, PELU_ER_SOCKET, PELU_ER_OUT_OF_MEMORY.
int MeetPeer(MeetingPlan plan);

// Begins a plan: the deadline, the security (either side may end up the
// responder, so pinned keys need this side's private key and the peer's
// public key), the options, host:port resolved into *resolved, and a socket
// on bindAddress:localPort of its family. 0 or a negative error.
int PlanMeeting(const char *bindAddress, std::uint16_t localPort, const char *host,
                std::uint16_t port, unsigned int timeoutMs, const PELU_UdpOptions *opts,
                const PELU_UdpSecurity *security, MeetingPlan *plan, Address *resolved);

// PELU_Udp_Rendezvous and PELU_Udp_RendezvousVia: the SID, or what
// PlanMeeting or MeetPeer returns; RendezvousVia also PELU_ER_INVALID_ARGUMENT
// for an empty name and PELU_ER_NO_PEER when the introducer named no partner.
// Both block the calling thread, whose plan is shared with nobody.
int Rendezvous(const char *bindAddress, std::uint16_t localPort, const char *peerHost,
               std::uint16_t peerPort, unsigned int timeoutMs, const PELU_UdpOptions *opts,
               const PELU_UdpSecurity *security);
int RendezvousVia(const char *bindAddress, std::uint16_t localPort, const char *introducerHost,
                  std::uint16_t introducerPort, const char *name, unsigned int timeoutMs,
                  const PELU_UdpOptions *opts, const PELU_UdpSecurity *security);

}  // namespace pelu::udp
