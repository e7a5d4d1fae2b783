// Listeners: a bound socket waiting for the greeting of one peer. Accept turns
// the socket into that peer's session.
#ifndef PELU_SRC_UDP_LISTENER_H
#define PELU_SRC_UDP_LISTENER_H

#include <cstdint>

#include "PELUAPIs.h"

namespace pelu::udp {

// How long Accept waits on the socket before looking for a concurrent
// CloseListener.
inline constexpr int kAcceptSliceMs = 50;

// The listener id, or PELU_ER_ADDRESS / PELU_ER_SOCKET / PELU_ER_OUT_OF_MEMORY,
// or for a security configuration PELU_ER_INVALID_ARGUMENT / PELU_ER_KEY_FILE.
// security null: a secure listener that authenticates neither side.
int Listen(const char *bindAddress, std::uint16_t port, const PELU_UdpOptions *opts,
           const PELU_UdpSecurity *security);
// The bound port, or PELU_ER_INVALID_ARGUMENT for an unknown listener.
int ListenerPort(int listener);
// The SID, PELU_ER_NO_PEER (or PELU_ER_AUTH_FAILED / PELU_ER_VERSION_MISMATCH
// when only failed handshakes came), or PELU_ER_INVALID_ARGUMENT for an
// unknown listener or one that has accepted its peer already.
int Accept(int listener, unsigned int timeoutMs);
// 0, or PELU_ER_INVALID_ARGUMENT for an unknown listener. An Accept running
// on another thread returns PELU_ER_NO_PEER.
int CloseListener(int listener);

}  // namespace pelu::udp

#endif
