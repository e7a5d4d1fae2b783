// Listeners: a bound socket serving every peer that completes the handshake,
// each as its own session on the listener's endpoint (udp_endpoint.h).
#pragma once

#include <cstdint>

#include "PELUAPIs.h"

namespace pelu::udp {

// Sessions a listener serves at once, and handshakes it keeps between
// RESPONSE and FINISH, unless told otherwise.
inline constexpr unsigned int kDefaultMaxSessions = 1024;

// The listener id, or PELU_ER_ADDRESS / PELU_ER_SOCKET / PELU_ER_OUT_OF_MEMORY,
// or for a security configuration PELU_ER_INVALID_ARGUMENT / PELU_ER_KEY_FILE.
// security null: a secure listener that authenticates neither side.
int Listen(const char *bindAddress, std::uint16_t port, const PELU_UdpOptions *opts,
           const PELU_UdpSecurity *security);
// The bound port, or PELU_ER_INVALID_ARGUMENT for an unknown listener.
int ListenerPort(int listener);
// The SID of the next peer, PELU_ER_NO_PEER (or PELU_ER_AUTH_FAILED /
// PELU_ER_VERSION_MISMATCH / PELU_ER_LISTENER_FULL when only failed or
// refused handshakes came), or PELU_ER_INVALID_ARGUMENT for an unknown
// listener.
int Accept(int listener, unsigned int timeoutMs);
// 0, or PELU_ER_INVALID_ARGUMENT for an unknown listener. Zero: the default.
int SetListenerLimits(int listener, unsigned int maxSessions, unsigned int maxPending);
// 0, or PELU_ER_INVALID_ARGUMENT for an unknown listener. An Accept running
// on another thread returns PELU_ER_NO_PEER.
int CloseListener(int listener);

}  // namespace pelu::udp
