// The OS calls of udp_socket_os.h over Winsock.
//
// Where Winsock behaves differently from POSIX sockets this file makes it
// look like POSIX to the session code:
// - Winsock must be started once per process (WSAStartup) before any call;
//   it is never stopped, as the library has no unload hook.
// - An unconnected UDP socket on Windows reports an ICMP port unreachable
//   caused by any earlier sendto as WSAECONNRESET on a later receive; POSIX
//   reports such errors only on connected sockets. The report is switched
//   off until the socket is connected (SIO_UDP_CONNRESET).
// - A datagram longer than the buffer fails with WSAEMSGSIZE after filling
//   the buffer; it is returned cut, as POSIX recvfrom does.
// - Windows reports an ICMP error on a connected socket as WSAECONNRESET
//   from the next receive. Wine instead flags the socket once in select()'s
//   exception set and never fails the receive. WaitReadable therefore
//   watches that set too and notes the socket, and the next Receive on it
//   reports kRefused, as POSIX recvfrom reports ECONNREFUSED.
// - Wine fails a non-blocking send with WSAEWOULDBLOCK while another thread
//   is sending on the same socket, which would drop datagrams that fit the
//   buffer. Sends on one socket are therefore made one at a time.
// - A socket is a SOCKET handle, not a descriptor. The handle values Windows
//   hands out fit the int that udp_socket.h keeps; INVALID_SOCKET becomes -1.
// - Winsock has no batch calls for UDP sockets: udp_socket_unbatched.cpp
//   stands in for them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// After winsock2.h, which they need.
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "udp_sockaddr.h"
#include "udp_socket_os.h"

namespace pelu::udp::os {

namespace {

SOCKET Native(int fd) {
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

constexpr ErrorCode kErrorCodes[] = {
    {WSAEWOULDBLOCK, Error::kWouldBlock},    {WSAENOBUFS, Error::kWouldBlock},
    {WSAECONNRESET, Error::kRefused},  // UDP: an ICMP port unreachable came back
    {WSAECONNREFUSED, Error::kRefused},      {WSAEAFNOSUPPORT, Error::kNoFamily},
    {WSAENETUNREACH, Error::kUnreachable},   {WSAEHOSTUNREACH, Error::kUnreachable},
    {WSAEADDRNOTAVAIL, Error::kUnreachable}, {WSAEADDRINUSE, Error::kAddressTaken},
    {WSAEACCES, Error::kAddressTaken},
};

Error ErrorOf(int err) {
    return ErrorFrom(err, kErrorCodes);
}

Error Result(int rc) {
    return rc == SOCKET_ERROR ? ErrorOf(WSAGetLastError()) : Error::kNone;
}

int LengthOf(const Address &a) {
    return static_cast<int>(a.size);
}

// Sockets with an error that select() flagged and no receive has reported
// yet (see the top of the file). Few sockets exist, so a list will do.
std::mutex gFlaggedMutex;
std::vector<int> gFlagged;

void Flag(int fd) {
    const std::lock_guard<std::mutex> lock(gFlaggedMutex);
    if (std::find(gFlagged.begin(), gFlagged.end(), fd) == gFlagged.end()) {
        gFlagged.push_back(fd);
    }
}

// Removes fd from the list; returns whether it was there.
bool Unflag(int fd) {
    const std::lock_guard<std::mutex> lock(gFlaggedMutex);
    const auto it = std::find(gFlagged.begin(), gFlagged.end(), fd);
    if (it == gFlagged.end()) return false;
    gFlagged.erase(it);
    return true;
}

// Serialises the sends on one socket (see the top of the file). Handle
// values are multiples of 4; the stripes spread them over a few locks.
std::mutex gSendLocks[16];

std::mutex &SendLock(int fd) {
    return gSendLocks[(static_cast<unsigned int>(fd) >> 2) % std::size(gSendLocks)];
}

// Whether receives report ICMP errors (see the top of the file).
void ReportIcmpErrors(SOCKET s, bool on) {
    BOOL value = on ? TRUE : FALSE;
    DWORD returned = 0;
    // Best effort: a stack without the option behaves as POSIX already.
    (void)WSAIoctl(s, SIO_UDP_CONNRESET, &value, sizeof value, nullptr, 0, &returned, nullptr,
                   nullptr);
}

}  // namespace

bool Start() {
    // Thread-safe once: a function-local static.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

Error Open(int family, int *fd) {
    if (!Start()) {
        return ErrorOf(WSANOTINITIALISED);
    }
    const SOCKET s = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return ErrorOf(WSAGetLastError());
    }
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
        const int err = WSAGetLastError();
        ::closesocket(s);
        return ErrorOf(err);
    }
    // Child processes must not keep the port open (POSIX: close-on-exec).
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    ReportIcmpErrors(s, false);
    *fd = static_cast<int>(s);
    return Error::kNone;
}

void Close(int fd) {
    // The handle value may be reused by the next socket.
    Unflag(fd);
    ::closesocket(Native(fd));
}

void SetBufferBytes(int fd, int bytes) {
    (void)::setsockopt(Native(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                       sizeof bytes);
    (void)::setsockopt(Native(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                       sizeof bytes);
}

Error SetV6Only(int fd, bool on) {
    const DWORD value = on ? 1 : 0;
    return Result(::setsockopt(Native(fd), IPPROTO_IPV6, IPV6_V6ONLY,
                               reinterpret_cast<const char *>(&value), sizeof value));
}

Error Bind(int fd, const Address &local) {
    return Result(::bind(Native(fd), AsSockaddr(local), LengthOf(local)));
}

Error Connect(int fd, const Address &remote) {
    const SOCKET s = Native(fd);
    const Error error = Result(::connect(s, AsSockaddr(remote), LengthOf(remote)));
    if (error == Error::kNone) {
        // Connected: ICMP errors now concern the peer, and POSIX reports them.
        ReportIcmpErrors(s, true);
    }
    return error;
}

Error LocalAddress(int fd, Address *out) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(Native(fd), reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        return ErrorOf(WSAGetLastError());
    }
    *out = FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), static_cast<std::size_t>(len));
    return Error::kNone;
}

Error Send(int fd, const void *data, std::size_t size) {
    const std::lock_guard<std::mutex> lock(SendLock(fd));
    return Result(::send(Native(fd), static_cast<const char *>(data), static_cast<int>(size), 0));
}

Error SendTo(int fd, const void *data, std::size_t size, const Address &to) {
    const std::lock_guard<std::mutex> lock(SendLock(fd));
    return Result(::sendto(Native(fd), static_cast<const char *>(data), static_cast<int>(size), 0,
                           AsSockaddr(to), LengthOf(to)));
}

Error ReceiveFrom(int fd, void *buf, std::size_t capacity, std::size_t *size, Address *from) {
    // Like POSIX, a pending error comes before any datagram.
    if (Unflag(fd)) {
        return Error::kRefused;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int n = ::recvfrom(Native(fd), static_cast<char *>(buf), static_cast<int>(capacity), 0,
                             reinterpret_cast<sockaddr *>(&ss), &len);
    if (n != SOCKET_ERROR) {
        *size = static_cast<std::size_t>(n);
    } else if (WSAGetLastError() == WSAEMSGSIZE) {
        // The datagram was longer than the buffer: what fitted was stored.
        *size = capacity;
    } else {
        return ErrorOf(WSAGetLastError());
    }
    *from = FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), static_cast<std::size_t>(len));
    return Error::kNone;
}

bool WaitReadable(const int *fds, std::size_t count, int timeoutMs, bool *ready) {
    if (count == 0) {
        // select() refuses an empty set; waiting on nothing is a sleep.
        Sleep(static_cast<DWORD>(std::max(timeoutMs, 0)));
        return true;
    }
    fd_set readable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    for (std::size_t i = 0; i < count; ++i) {
        FD_SET(Native(fds[i]), &readable);
        FD_SET(Native(fds[i]), &failed);
    }
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    // The first argument is ignored by Winsock. A pending ICMP error makes a
    // socket readable (Windows) or flags it in `failed` (Wine); either way
    // a receive then reports it.
    const int n = ::select(0, &readable, nullptr, &failed, timeoutMs < 0 ? nullptr : &limit);
    if (n == SOCKET_ERROR) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = Native(fds[i]);
        if (FD_ISSET(s, &failed)) {
            Flag(fds[i]);
        }
        ready[i] = FD_ISSET(s, &readable) || FD_ISSET(s, &failed);
    }
    return true;
}

}  // namespace pelu::udp::os
