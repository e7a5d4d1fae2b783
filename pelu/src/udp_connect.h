// The greeting side: resolve, connect, greet until the listener answers:
// HELLO until HELLO_ACK on the plain wire, the handshake on the secure one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PELUAPIs.h"

namespace pelu::udp {

// How often Connect repeats its HELLO until a HELLO_ACK arrives.
inline constexpr unsigned int kHelloIntervalMs = 200;
// Connect's time limit when the caller gives none.
inline constexpr unsigned int kDefaultConnectTimeoutMs = 5000;
// Resolved addresses greeted at once, so a name with an IPv6 and an IPv4
// address reaches a listener bound to either family.
inline constexpr std::size_t kMaxConnectCandidates = 4;

// The SID, or PELU_ER_ADDRESS / PELU_ER_NO_PEER / PELU_ER_SOCKET /
// PELU_ER_OUT_OF_MEMORY, and for a handshake that failed
// PELU_ER_AUTH_FAILED / PELU_ER_VERSION_MISMATCH. security null: a secure
// session that authenticates neither side.
int Connect(const char *host, std::uint16_t port, unsigned int timeoutMs,
            const PELU_UdpOptions *opts, const PELU_UdpSecurity *security);

}  // namespace pelu::udp
