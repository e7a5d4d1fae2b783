// The batch calls of udp_socket_os.h where the OS has none (Winsock, POSIX
// but Linux): udp_socket.cpp then goes one datagram at a time, and waits
// with WaitReadable first. Nor is a closed port of one of many peers
// reported there: those sessions wait for their silence timeout.
#include "udp_socket_os.h"

namespace pelu::udp::os {

long ReceiveMany(int, ReceivedDatagram *, std::size_t, bool, Error *) {
    return kNoBatchCall;
}

bool CoalesceReceives(int) {
    return false;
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

bool ReportRefusalsPerPeer(int) {
    return false;
}

bool TakeRefusal(int, Address *) {
    return false;
}

}  // namespace pelu::udp::os
