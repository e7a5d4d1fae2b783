// POSIX implementation of udp_socket.h.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "PELUAPIs.h"
#include "udp_receive_each.h"
#include "udp_sockaddr.h"

namespace pelu::udp {

namespace {

// Bursts of a fast channel outrun a small default buffer; the kernel caps the
// request at its own limit, so this is a wish, not a requirement.
constexpr int kSocketBufferBytes = 1 << 20;

#ifdef MSG_TRUNC
constexpr int kReceiveFlags = MSG_DONTWAIT | MSG_TRUNC;
#else
constexpr int kReceiveFlags = MSG_DONTWAIT;
#endif
constexpr int kSendFlags = MSG_DONTWAIT;

IoStatus StatusOf(int err) {
    switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ENOBUFS:
            return IoStatus::kWouldBlock;
        case ECONNREFUSED:
            return IoStatus::kRefused;
        default:
            return IoStatus::kFailed;
    }
}

bool IsUnreachable(int err) {
    return err == ENETUNREACH || err == EHOSTUNREACH || err == EADDRNOTAVAIL || err == EAFNOSUPPORT;
}

// A non-blocking, close-on-exec datagram socket, or -1 (errno set).
int OpenRaw(int family) {
    const int fd = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    const int size = kSocketBufferBytes;
    // Best effort: a smaller buffer only means earlier drops.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

}  // namespace

int Resolve(const char *host, std::uint16_t port, bool passive, std::vector<Address> *out) {
    out->clear();
    if (host == nullptr || *host == '\0') {
        return PELU_ER_ADDRESS;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::string service = std::to_string(port);
    addrinfo *list = nullptr;
    if (::getaddrinfo(host, service.c_str(), &hints, &list) != 0 || list == nullptr) {
        return PELU_ER_ADDRESS;
    }
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addr == nullptr) {
            continue;
        }
        Address a = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
        bool seen = false;
        for (const Address &b : *out) {
            seen = seen || b.SameEndpoint(a);
        }
        if (!seen) {
            out->push_back(a);
        }
    }
    ::freeaddrinfo(list);
    return out->empty() ? PELU_ER_ADDRESS : 0;
}

Socket::~Socket() {
    Close();
}

Socket::Socket(Socket &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      receiveTimeoutMs_(std::exchange(other.receiveTimeoutMs_, -1)) {}

Socket &Socket::operator=(Socket &&other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        receiveTimeoutMs_ = std::exchange(other.receiveTimeoutMs_, -1);
    }
    return *this;
}

void Socket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        receiveTimeoutMs_ = -1;
    }
}

int Socket::OpenBound(const Address &local, Socket *out) {
    const int fd = OpenRaw(FamilyOf(local));
    if (fd < 0) {
        return errno == EAFNOSUPPORT ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
    }
    Socket s(fd);
    if (FamilyOf(local) == AF_INET6) {
        // A specific IPv6 address never takes IPv4 traffic anyway; this keeps
        // "::" given explicitly IPv6-only, as the caller asked for IPv6.
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, AsSockaddr(local), static_cast<socklen_t>(local.size)) != 0) {
        return PELU_ER_ADDRESS;
    }
    *out = std::move(s);
    return 0;
}

int Socket::OpenBoundAny(std::uint16_t port, Socket *out) {
    const int fd6 = OpenRaw(AF_INET6);
    if (fd6 >= 0) {
        Socket s(fd6);
        const int off = 0;
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        if (::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
            if (::bind(fd6, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0) {
                *out = std::move(s);
                return 0;
            }
            if (errno == EADDRINUSE || errno == EACCES) {
                return PELU_ER_ADDRESS;  // IPv4 would not fare better
            }
        }
    }
    // No usable IPv6 here: every IPv4 address instead.
    const int fd4 = OpenRaw(AF_INET);
    if (fd4 < 0) {
        return PELU_ER_SOCKET;
    }
    Socket s(fd4);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (::bind(fd4, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        return PELU_ER_ADDRESS;
    }
    *out = std::move(s);
    return 0;
}

int Socket::OpenConnected(const Address &remote, Socket *out) {
    const int fd = OpenRaw(FamilyOf(remote));
    if (fd < 0) {
        return errno == EAFNOSUPPORT ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
    }
    Socket s(fd);
    if (::connect(fd, AsSockaddr(remote), static_cast<socklen_t>(remote.size)) != 0) {
        return IsUnreachable(errno) ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
    }
    *out = std::move(s);
    return 0;
}

int Socket::Connect(const Address &remote) {
    return ::connect(fd_, AsSockaddr(remote), static_cast<socklen_t>(remote.size)) == 0
               ? 0
               : PELU_ER_SOCKET;
}

std::uint16_t Socket::LocalPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        return 0;
    }
    return FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), len).Port();
}

IoStatus Socket::Send(const void *data, std::size_t size) {
    for (;;) {
        if (::send(fd_, data, size, kSendFlags) >= 0) {
            return IoStatus::kOk;
        }
        if (errno != EINTR) {
            return StatusOf(errno);
        }
    }
}

IoStatus Socket::SendTo(const void *data, std::size_t size, const Address &to) {
    for (;;) {
        if (::sendto(fd_, data, size, kSendFlags, AsSockaddr(to),
                     static_cast<socklen_t>(to.size)) >= 0) {
            return IoStatus::kOk;
        }
        if (errno != EINTR) {
            return StatusOf(errno);
        }
    }
}

IoStatus Socket::Receive(void *buf, std::size_t capacity, std::size_t *size, Address *from) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n =
            ::recvfrom(fd_, buf, capacity, kReceiveFlags, reinterpret_cast<sockaddr *>(&ss), &len);
        if (n >= 0) {
            *size = static_cast<std::size_t>(n);
            *from = FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), len);
            return IoStatus::kOk;
        }
        if (errno != EINTR) {
            return StatusOf(errno);
        }
    }
}

#if defined(__linux__)
namespace {

// One recvmmsg into the batch: saves a system call per datagram. An error
// met after the first datagram stays pending for the next call.
std::size_t ReceiveMany(int fd, ReceivedDatagram *batch, std::size_t count, int flags) {
    constexpr std::size_t kMaxBatch = 64;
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
    const int n = ::recvmmsg(fd, msgs, static_cast<unsigned int>(count), flags, nullptr);
    if (n > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            batch[i].status = IoStatus::kOk;
            batch[i].size = msgs[i].msg_len;
            batch[i].from.size =
                std::min<std::uint32_t>(msgs[i].msg_hdr.msg_namelen,
                                        static_cast<std::uint32_t>(batch[i].from.bytes.size()));
        }
        return static_cast<std::size_t>(n);
    }
    // A signal or a timeout reads as nothing; the caller comes back.
    if (n < 0 && count > 0 && StatusOf(errno) == IoStatus::kRefused) {
        batch[0].status = IoStatus::kRefused;
        batch[0].size = 0;
        return 1;
    }
    return 0;
}

}  // namespace

std::size_t Socket::ReceiveBatch(ReceivedDatagram *batch, std::size_t count) {
    return ReceiveMany(fd_, batch, count, kReceiveFlags);
}

std::size_t Socket::WaitReceiveBatch(ReceivedDatagram *batch, std::size_t count, int timeoutMs) {
    if (timeoutMs <= 0) {
        return ReceiveBatch(batch, count);
    }
    if (timeoutMs != receiveTimeoutMs_) {
        // The wait happens inside recvmmsg, which saves the poll: the socket
        // blocks receives now (every other call passes MSG_DONTWAIT), for
        // at most the timeout.
        const int flags = ::fcntl(fd_, F_GETFL, 0);
        timeval tv{};
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            return WaitThenReceiveEach(*this, batch, count, timeoutMs);
        }
        receiveTimeoutMs_ = timeoutMs;
    }
    return ReceiveMany(fd_, batch, count, (kReceiveFlags & ~MSG_DONTWAIT) | MSG_WAITFORONE);
}
#else
std::size_t Socket::ReceiveBatch(ReceivedDatagram *batch, std::size_t count) {
    return ReceiveEach(*this, batch, count);
}

std::size_t Socket::WaitReceiveBatch(ReceivedDatagram *batch, std::size_t count, int timeoutMs) {
    return WaitThenReceiveEach(*this, batch, count, timeoutMs);
}
#endif

bool Socket::WaitReadable(const Socket *const *sockets, std::size_t count, int timeoutMs,
                          bool *ready) {
    constexpr std::size_t kMaxSockets = 16;
    if (count > kMaxSockets) {
        return false;
    }
    pollfd fds[kMaxSockets] = {};
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = sockets[i]->fd_;
        fds[i].events = POLLIN;
        ready[i] = false;
    }
    const int n = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (n < 0) {
        return errno == EINTR;  // a signal: the caller simply waits again
    }
    for (std::size_t i = 0; i < count; ++i) {
        // A pending ICMP error shows as POLLERR; Receive then reports it.
        ready[i] = (fds[i].revents & (POLLIN | POLLERR)) != 0;
    }
    return true;
}

bool Socket::WaitReadable(int timeoutMs) const {
    const Socket *self = this;
    bool ready = false;
    return WaitReadable(&self, 1, timeoutMs, &ready) && ready;
}

}  // namespace pelu::udp
