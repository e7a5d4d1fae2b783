// Closed ports of the peers of an unconnected socket. Only a connected
// socket hears of its peer's ICMP "port unreachable" by default; Linux can
// queue the report with the address it concerns (IP_RECVERR), so a listener
// serving many peers can tell which one went away. Elsewhere nothing is
// reported and those sessions wait for the full silence timeout.
#include "udp_socket.h"

#if defined(__linux__)
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "udp_sockaddr.h"
#endif

namespace pelu::udp {

#if defined(__linux__)

bool Socket::ReportRefusalsPerPeer() {
    const int on = 1;
    // An IPv6 socket that takes IPv4 too needs both: the IPv4 option
    // reports errors of mapped peers.
    const bool v4 = ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    const bool v6 = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
    return v4 || v6;
}

bool Socket::TakeRefusal(Address *to) {
    for (;;) {
        Address dest;
        char control[512];
        std::uint8_t ignored[1];
        iovec iov{ignored, sizeof ignored};
        msghdr msg{};
        msg.msg_name = dest.bytes.data();
        msg.msg_namelen = static_cast<socklen_t>(dest.bytes.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return false;  // the queue is empty
        }
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool report = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (!report) {
                continue;
            }
            sock_extended_err err{};
            std::memcpy(&err, CMSG_DATA(c), sizeof err);
            if (err.ee_errno == ECONNREFUSED && msg.msg_namelen > 0) {
                dest.size = static_cast<std::uint32_t>(msg.msg_namelen);
                *to = dest;
                return true;
            }
        }
        // Another kind of error (a route, a size): not a closed port.
    }
}

#else

bool Socket::ReportRefusalsPerPeer() {
    return false;
}

bool Socket::TakeRefusal(Address *) {
    return false;
}

#endif

}  // namespace pelu::udp
