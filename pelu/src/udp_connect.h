// The greeting side: resolve, connect, send HELLO until HELLO_ACK.
#ifndef PELU_SRC_UDP_CONNECT_H
#define PELU_SRC_UDP_CONNECT_H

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
// PELU_ER_OUT_OF_MEMORY.
int Connect(const char *host, std::uint16_t port, unsigned int timeoutMs,
            const PELU_UdpOptions *opts);

}  // namespace pelu::udp

#endif
