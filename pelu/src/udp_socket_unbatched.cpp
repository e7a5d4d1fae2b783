// The batch calls of udp_socket_os.h where the OS has none (Winsock, POSIX
// but Linux): udp_socket.cpp then goes one datagram at a time, and waits
// with WaitReadable first.
#include "udp_socket_os.h"

namespace pelu::udp::os {

long ReceiveMany(int, ReceivedDatagram *, std::size_t, bool, Error *) {
    return kNoBatchCall;
}

bool WaitsInReceiveMany() {
    return false;
}

bool SetReceiveWait(int, int) {
    return false;
}

long SendMany(int, const SendDatagram *, std::size_t, Error *) {
    return kNoBatchCall;
}

}  // namespace pelu::udp::os
