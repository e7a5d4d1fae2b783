// The batch calls of udp_socket_os.h on Linux: recvmmsg and sendmmsg, which
// save a system call per datagram.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace pelu::udp::os
