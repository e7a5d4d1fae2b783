// The batch calls of udp_socket_os.h on Linux: recvmmsg and sendmmsg, which
// save a system call per datagram; and the error queue (IP_RECVERR) that
// tells which peer of an unconnected socket has a closed port.
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udp_socket_os.h"
#include "udp_socket_posix.h"

namespace pelu::udp::os {

long ReceiveMany(int fd, ReceivedDatagram *batch, std::size_t count, bool wait, Error *error) {
    count = std::min(count, kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = iovec{batch[i].data, batch[i].capacity};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = batch[i].from.bytes.data();
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch[i].from.bytes.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Waiting, the socket blocks (SetReceiveWait) up to its receive timeout.
    const int flags = wait ? (kReceiveFlags & ~MSG_DONTWAIT) | MSG_WAITFORONE : kReceiveFlags;
    const int n = ::recvmmsg(fd, msgs, static_cast<unsigned int>(count), flags, nullptr);
    if (n < 0) {
        *error = ErrorOf(errno);
        return -1;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        batch[i].size = msgs[i].msg_len;
        batch[i].from.size = std::min<std::uint32_t>(
            msgs[i].msg_hdr.msg_namelen, static_cast<std::uint32_t>(batch[i].from.bytes.size()));
    }
    return n;
}

bool WaitsInReceiveMany() {
    return true;
}

bool SetReceiveWait(int fd, int timeoutMs) {
    // Every other receive passes MSG_DONTWAIT, so only the waiting batch
    // call blocks, for at most the timeout.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) >= 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

long SendMany(int fd, const SendDatagram *batch, std::size_t count, Error *error) {
    count = std::min(count, kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = iovec{const_cast<void *>(batch[i].data), batch[i].size};
        msgs[i] = mmsghdr{};
        if (batch[i].to != nullptr) {
            // sendmmsg only reads the name.
            msgs[i].msg_hdr.msg_name = const_cast<unsigned char *>(batch[i].to->bytes.data());
            msgs[i].msg_hdr.msg_namelen = LengthOf(*batch[i].to);
        }
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, msgs, static_cast<unsigned int>(count), kSendFlags);
    if (n > 0) {
        return n;
    }
    // An error met after the first datagram is lost; the caller's next call
    // starts at that datagram and meets it again.
    *error = n < 0 ? ErrorOf(errno) : Error::kWouldBlock;
    return -1;
}

bool ReportRefusalsPerPeer(int fd) {
    const int on = 1;
    // An IPv6 socket that takes IPv4 too needs both: the IPv4 option
    // reports errors about mapped peers.
    const bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    const bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
    return v4 || v6;
}

bool TakeRefusal(int fd, Address *to) {
    for (;;) {
        Address dest;
        char control[512];
        unsigned char ignored[1];
        iovec iov{ignored, sizeof ignored};
        msghdr msg{};
        msg.msg_name = dest.bytes.data();
        msg.msg_namelen = static_cast<socklen_t>(dest.bytes.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return false;  // the queue is empty
        }
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool report = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            sock_extended_err err{};
            if (report) {
                std::memcpy(&err, CMSG_DATA(c), sizeof err);
            }
            if (report && err.ee_errno == ECONNREFUSED && msg.msg_namelen > 0) {
                dest.size = static_cast<std::uint32_t>(msg.msg_namelen);
                *to = dest;
                return true;
            }
        }
        // Another kind of report (a route, a size): not a closed port.
    }
}

}  // namespace pelu::udp::os
