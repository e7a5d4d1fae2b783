// Socket::SendBatch: datagrams that are ready at once (the keepalives of many
// sessions on one socket) leave in one system call where the OS has one.
#include "udp_socket.h"

#if defined(__linux__)
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "udp_sockaddr.h"
#endif

namespace pelu::udp {

#if defined(__linux__)

namespace {

IoStatus SendStatusOf(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        return IoStatus::kWouldBlock;
    }
    return err == ECONNREFUSED ? IoStatus::kRefused : IoStatus::kFailed;
}

}  // namespace

void Socket::SendBatch(OutgoingDatagram *batch, std::size_t count) {
    constexpr std::size_t kMaxBatch = 64;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(count - done, kMaxBatch);
        mmsghdr msgs[kMaxBatch];
        iovec iov[kMaxBatch];
        for (std::size_t i = 0; i < n; ++i) {
            OutgoingDatagram &d = batch[done + i];
            // sendmsg does not write through these pointers.
            iov[i] = iovec{const_cast<void *>(d.data), d.size};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr *>(AsSockaddr(*d.to));
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to->size);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned int>(n), MSG_DONTWAIT);
        if (sent > 0) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(sent); ++i) {
                batch[done + i].status = IoStatus::kOk;
            }
            done += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            // The first of them failed: it is not sent, the rest are tried.
            batch[done].status = sent < 0 ? SendStatusOf(errno) : IoStatus::kFailed;
            ++done;
        }
    }
}

#else

void Socket::SendBatch(OutgoingDatagram *batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        batch[i].status = SendTo(batch[i].data, batch[i].size, *batch[i].to);
    }
}

#endif

}  // namespace pelu::udp
