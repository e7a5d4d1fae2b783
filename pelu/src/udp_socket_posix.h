// What the POSIX files of the socket layer share: the flags of their calls
// and the meaning of errno. Included only by those files.
#pragma once

#include <sys/socket.h>

#include "udp_socket_os.h"

namespace pelu::udp::os {

// Every receive and send returns at once; a receive reports a datagram's
// length before any cut where the OS can.
#ifdef MSG_TRUNC
constexpr int kReceiveFlags = MSG_DONTWAIT | MSG_TRUNC;
#else
constexpr int kReceiveFlags = MSG_DONTWAIT;
#endif
constexpr int kSendFlags = MSG_DONTWAIT;

// What errno value err means.
Error ErrorOf(int err);

inline socklen_t LengthOf(const Address &a) {
    return static_cast<socklen_t>(a.size);
}

}  // namespace pelu::udp::os
