// The OS calls of udp_socket_os.h over POSIX sockets. The batch calls are
// Linux's recvmmsg and sendmmsg; other systems have none.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "udp_sockaddr.h"
#include "udp_socket_os.h"

namespace pelu::udp::os {

namespace {

#ifdef MSG_TRUNC
constexpr int kReceiveFlags = MSG_DONTWAIT | MSG_TRUNC;
#else
constexpr int kReceiveFlags = MSG_DONTWAIT;
#endif
constexpr int kSendFlags = MSG_DONTWAIT;

Error ErrorOf(int err) {
    switch (err) {
        case EINTR:
            return Error::kInterrupted;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ENOBUFS:
            return Error::kWouldBlock;
        case ECONNREFUSED:
            return Error::kRefused;
        case EAFNOSUPPORT:
            return Error::kNoFamily;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EADDRNOTAVAIL:
            return Error::kUnreachable;
        case EADDRINUSE:
        case EACCES:
            return Error::kAddressTaken;
        default:
            return Error::kOther;
    }
}

Error Result(int rc) {
    return rc < 0 ? ErrorOf(errno) : Error::kNone;
}

socklen_t LengthOf(const Address &a) {
    return static_cast<socklen_t>(a.size);
}

}  // namespace

bool Start() {
    return true;
}

Error Open(int family, int *fd) {
    const int s = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        return ErrorOf(errno);
    }
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::fcntl(s, F_SETFD, FD_CLOEXEC) < 0) {
        const int err = errno;
        ::close(s);
        return ErrorOf(err);
    }
    *fd = s;
    return Error::kNone;
}

void Close(int fd) {
    ::close(fd);
}

void SetBufferBytes(int fd, int bytes) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

Error SetV6Only(int fd, bool on) {
    const int value = on ? 1 : 0;
    return Result(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value));
}

Error Bind(int fd, const Address &local) {
    return Result(::bind(fd, AsSockaddr(local), LengthOf(local)));
}

Error Connect(int fd, const Address &remote) {
    return Result(::connect(fd, AsSockaddr(remote), LengthOf(remote)));
}

Error LocalAddress(int fd, Address *out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        return ErrorOf(errno);
    }
    *out = FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), len);
    return Error::kNone;
}

Error Send(int fd, const void *data, std::size_t size) {
    return ::send(fd, data, size, kSendFlags) >= 0 ? Error::kNone : ErrorOf(errno);
}

Error SendTo(int fd, const void *data, std::size_t size, const Address &to) {
    return ::sendto(fd, data, size, kSendFlags, AsSockaddr(to), LengthOf(to)) >= 0 ? Error::kNone
                                                                                   : ErrorOf(errno);
}

Error ReceiveFrom(int fd, void *buf, std::size_t capacity, std::size_t *size, Address *from) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n =
        ::recvfrom(fd, buf, capacity, kReceiveFlags, reinterpret_cast<sockaddr *>(&ss), &len);
    if (n < 0) {
        return ErrorOf(errno);
    }
    *size = static_cast<std::size_t>(n);
    *from = FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), len);
    return Error::kNone;
}

#if defined(__linux__)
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
#else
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
#endif

bool WaitReadable(const int *fds, std::size_t count, int timeoutMs, bool *ready) {
    pollfd polled[kMaxWait] = {};
    for (std::size_t i = 0; i < count; ++i) {
        polled[i].fd = fds[i];
        polled[i].events = POLLIN;
    }
    const int n = ::poll(polled, static_cast<nfds_t>(count), timeoutMs);
    if (n < 0) {
        return errno == EINTR;  // a signal: the caller simply waits again
    }
    for (std::size_t i = 0; i < count; ++i) {
        // A pending ICMP error shows as POLLERR; a receive then reports it.
        ready[i] = (polled[i].revents & (POLLIN | POLLERR)) != 0;
    }
    return true;
}

}  // namespace pelu::udp::os
