// Opening a bound socket from the caller's bind address, shared by the
// rendezvous and the introducer.
#pragma once

#include <cstdint>

#include "udp_socket.h"

namespace pelu::udp {

// A socket on bindAddress (a name or numeric address; null: every address,
// IPv6 with IPv4 mapped in) and port. 0, PELU_ER_ADDRESS or PELU_ER_SOCKET.
int OpenBoundOn(const char *bindAddress, std::uint16_t port, Socket *out);

// The same for talking to `like`: an address of like's family (null: every
// address of that family). 0, PELU_ER_ADDRESS or PELU_ER_SOCKET.
int OpenBoundFor(const char *bindAddress, std::uint16_t port, const Address &like, Socket *out);

}  // namespace pelu::udp
