// The OS calls of udp_socket_os.h over POSIX sockets, but for the batch
// calls: udp_socket_linux.cpp on Linux, udp_socket_unbatched.cpp elsewhere.
#include "udp_socket_posix.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "udp_sockaddr.h"
#include "udp_socket_os.h"

namespace pelu::udp::os {

namespace {

// EWOULDBLOCK may equal EAGAIN; the first entry for a code wins.
constexpr ErrorCode kErrorCodes[] = {
    {EINTR, Error::kInterrupted},         {EAGAIN, Error::kWouldBlock},
    {EWOULDBLOCK, Error::kWouldBlock},    {ENOBUFS, Error::kWouldBlock},
    {ECONNREFUSED, Error::kRefused},      {EAFNOSUPPORT, Error::kNoFamily},
    {ENETUNREACH, Error::kUnreachable},   {EHOSTUNREACH, Error::kUnreachable},
    {EADDRNOTAVAIL, Error::kUnreachable}, {EADDRINUSE, Error::kAddressTaken},
    {EACCES, Error::kAddressTaken},
};

// Reads errno, so it must wrap the system call directly; any call in between could overwrite the
// code.
Error Result(int rc) {
    return rc < 0 ? ErrorOf(errno) : Error::kNone;
}

}  // namespace

// A code missing from the table comes out as kOther: EMSGSIZE from an oversized send, for example.
Error ErrorOf(int err) {
    return ErrorFrom(err, kErrorCodes);
}

bool Start() {
    return true;
}

// *fd is written only on success, and the caller then owns the descriptor and ends it with Close.
Error Open(int family, int *fd) {
    const int s = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        return ErrorOf(errno);
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and
    // O_NONBLOCK is added to them.
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::fcntl(s, F_SETFD, FD_CLOEXEC) < 0) {
        // close may change errno, so the cause of the failure is saved before the descriptor is
        // released.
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

// Call it before Bind: Linux refuses to change this option on a bound socket.
Error SetV6Only(int fd, bool on) {
    const int value = on ? 1 : 0;
    return Result(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value));
}

Error Bind(int fd, const Address &local) {
    return Result(::bind(fd, AsSockaddr(local), LengthOf(local)));
}

// For UDP this sends nothing and does not wait for the peer; it only fixes the destination and
// filters what is received.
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

// An empty datagram returns 0 and counts as sent, hence the test for >= 0.
Error Send(int fd, const void *data, std::size_t size) {
    return ::send(fd, data, size, kSendFlags) >= 0 ? Error::kNone : ErrorOf(errno);
}

Error SendTo(int fd, const void *data, std::size_t size, const Address &to) {
    return ::sendto(fd, data, size, kSendFlags, AsSockaddr(to), LengthOf(to)) >= 0 ? Error::kNone
                                                                                   : ErrorOf(errno);
}

// With MSG_TRUNC in kReceiveFlags, *size can exceed capacity: a 1500-byte datagram read into 1200
// bytes gives 1500 on Linux, with only 1200 stored. Compare the two before reading buf. A *size of
// 0 is an empty datagram, not an end of stream.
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

// count must not exceed kMaxWait, the length of polled.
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
    // At a timeout poll returns 0 with every revents zero, so each ready[i] becomes false and the
    // result is still true.
    for (std::size_t i = 0; i < count; ++i) {
        // A pending ICMP error shows as POLLERR; a receive then reports it.
        ready[i] = (polled[i].revents & (POLLIN | POLLERR)) != 0;
    }
    return true;
}

}  // namespace pelu::udp::os
