// Winsock implementation of udp_socket.h; udp_socket.cpp is the POSIX one.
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
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PELUAPIs.h"
#include "udp_receive_each.h"
#include "udp_sockaddr.h"

namespace pelu::udp {

namespace {

// Bursts of a fast channel outrun a small default buffer; the stack caps the
// request at its own limit, so this is a wish, not a requirement.
constexpr int kSocketBufferBytes = 1 << 20;

bool StartWinsock() {
    // Thread-safe once: a function-local static.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET Native(int fd) {
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

int FromNative(SOCKET s) {
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

IoStatus StatusOf(int err) {
    switch (err) {
        case WSAEWOULDBLOCK:
        case WSAENOBUFS:
            return IoStatus::kWouldBlock;
        case WSAECONNRESET:  // UDP: an ICMP port unreachable came back
        case WSAECONNREFUSED:
            return IoStatus::kRefused;
        default:
            return IoStatus::kFailed;
    }
}

bool IsUnreachable(int err) {
    return err == WSAENETUNREACH || err == WSAEHOSTUNREACH || err == WSAEADDRNOTAVAIL ||
           err == WSAEAFNOSUPPORT;
}

// Sockets with an error that select() flagged and no Receive has reported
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

// A non-blocking, non-inheritable datagram socket, or INVALID_SOCKET
// (WSAGetLastError set).
SOCKET OpenRaw(int family) {
    if (!StartWinsock()) {
        WSASetLastError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    const SOCKET s = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
        const int err = WSAGetLastError();
        ::closesocket(s);
        WSASetLastError(err);
        return INVALID_SOCKET;
    }
    // Child processes must not keep the port open (POSIX: close-on-exec).
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    ReportIcmpErrors(s, false);
    const int size = kSocketBufferBytes;
    // Best effort: a smaller buffer only means earlier drops.
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size),
                       sizeof size);
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&size),
                       sizeof size);
    return s;
}

void SetV6Only(SOCKET s, bool on, int *result = nullptr) {
    const DWORD value = on ? 1 : 0;
    const int rc = ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                                reinterpret_cast<const char *>(&value), sizeof value);
    if (result != nullptr) *result = rc;
}

}  // namespace

int Resolve(const char *host, std::uint16_t port, bool passive, std::vector<Address> *out) {
    out->clear();
    if (host == nullptr || *host == '\0' || !StartWinsock()) {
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

Socket::Socket(Socket &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket &Socket::operator=(Socket &&other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::Close() {
    if (fd_ >= 0) {
        // The handle value may be reused by the next socket.
        Unflag(fd_);
        ::closesocket(Native(fd_));
        fd_ = -1;
    }
}

int Socket::OpenBound(const Address &local, Socket *out) {
    const SOCKET raw = OpenRaw(FamilyOf(local));
    if (raw == INVALID_SOCKET) {
        return WSAGetLastError() == WSAEAFNOSUPPORT ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
    }
    Socket s(FromNative(raw));
    if (FamilyOf(local) == AF_INET6) {
        // As on POSIX: "::" given explicitly stays IPv6-only (Windows' default).
        SetV6Only(raw, true);
    }
    if (::bind(raw, AsSockaddr(local), static_cast<int>(local.size)) != 0) {
        return PELU_ER_ADDRESS;
    }
    *out = std::move(s);
    return 0;
}

int Socket::OpenBoundAny(std::uint16_t port, Socket *out) {
    const SOCKET raw6 = OpenRaw(AF_INET6);
    if (raw6 != INVALID_SOCKET) {
        Socket s(FromNative(raw6));
        sockaddr_in6 any{};  // all zero: in6addr_any
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        int rc = -1;
        SetV6Only(raw6, false, &rc);
        if (rc == 0) {
            if (::bind(raw6, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0) {
                *out = std::move(s);
                return 0;
            }
            const int err = WSAGetLastError();
            if (err == WSAEADDRINUSE || err == WSAEACCES) {
                return PELU_ER_ADDRESS;  // IPv4 would not fare better
            }
        }
    }
    // No usable IPv6 here: every IPv4 address instead.
    const SOCKET raw4 = OpenRaw(AF_INET);
    if (raw4 == INVALID_SOCKET) {
        return PELU_ER_SOCKET;
    }
    Socket s(FromNative(raw4));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (::bind(raw4, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        return PELU_ER_ADDRESS;
    }
    *out = std::move(s);
    return 0;
}

int Socket::OpenConnected(const Address &remote, Socket *out) {
    const SOCKET raw = OpenRaw(FamilyOf(remote));
    if (raw == INVALID_SOCKET) {
        return WSAGetLastError() == WSAEAFNOSUPPORT ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
    }
    Socket s(FromNative(raw));
    if (s.Connect(remote) != 0) {
        return IsUnreachable(WSAGetLastError()) ? PELU_ER_ADDRESS : PELU_ER_SOCKET;
    }
    *out = std::move(s);
    return 0;
}

int Socket::Connect(const Address &remote) {
    const SOCKET s = Native(fd_);
    if (::connect(s, AsSockaddr(remote), static_cast<int>(remote.size)) != 0) {
        return PELU_ER_SOCKET;
    }
    // Connected: ICMP errors now concern the peer, and POSIX reports them.
    ReportIcmpErrors(s, true);
    return 0;
}

std::uint16_t Socket::LocalPort() const {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(Native(fd_), reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        return 0;
    }
    return FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), static_cast<std::size_t>(len))
        .Port();
}

IoStatus Socket::Send(const void *data, std::size_t size) {
    const std::lock_guard<std::mutex> lock(SendLock(fd_));
    if (::send(Native(fd_), static_cast<const char *>(data), static_cast<int>(size), 0) !=
        SOCKET_ERROR) {
        return IoStatus::kOk;
    }
    return StatusOf(WSAGetLastError());
}

IoStatus Socket::SendTo(const void *data, std::size_t size, const Address &to) {
    const std::lock_guard<std::mutex> lock(SendLock(fd_));
    if (::sendto(Native(fd_), static_cast<const char *>(data), static_cast<int>(size), 0,
                 AsSockaddr(to), static_cast<int>(to.size)) != SOCKET_ERROR) {
        return IoStatus::kOk;
    }
    return StatusOf(WSAGetLastError());
}

IoStatus Socket::Receive(void *buf, std::size_t capacity, std::size_t *size, Address *from) {
    // Like POSIX, a pending error comes before any datagram.
    if (Unflag(fd_)) {
        return IoStatus::kRefused;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int n = ::recvfrom(Native(fd_), static_cast<char *>(buf), static_cast<int>(capacity), 0,
                             reinterpret_cast<sockaddr *>(&ss), &len);
    if (n != SOCKET_ERROR) {
        *size = static_cast<std::size_t>(n);
        *from =
            FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), static_cast<std::size_t>(len));
        return IoStatus::kOk;
    }
    const int err = WSAGetLastError();
    if (err == WSAEMSGSIZE) {
        // The datagram was longer than the buffer: what fitted was stored.
        *size = capacity;
        *from =
            FromSockaddr(reinterpret_cast<const sockaddr *>(&ss), static_cast<std::size_t>(len));
        return IoStatus::kOk;
    }
    return StatusOf(err);
}

std::size_t Socket::ReceiveBatch(ReceivedDatagram *batch, std::size_t count) {
    // Winsock has no batch receive for UDP sockets.
    return ReceiveEach(*this, batch, count);
}

std::size_t Socket::WaitReceiveBatch(ReceivedDatagram *batch, std::size_t count, int timeoutMs) {
    return WaitThenReceiveEach(*this, batch, count, timeoutMs);
}

bool Socket::WaitReadable(const Socket *const *sockets, std::size_t count, int timeoutMs,
                          bool *ready) {
    constexpr std::size_t kMaxSockets = 16;
    if (count > kMaxSockets) {
        return false;
    }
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
        FD_SET(Native(sockets[i]->fd_), &readable);
        FD_SET(Native(sockets[i]->fd_), &failed);
        ready[i] = false;
    }
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    // The first argument is ignored by Winsock. A pending ICMP error makes a
    // socket readable (Windows) or flags it in `failed` (Wine); either way
    // Receive then reports it.
    const int n = ::select(0, &readable, nullptr, &failed, timeoutMs < 0 ? nullptr : &limit);
    if (n == SOCKET_ERROR) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = Native(sockets[i]->fd_);
        if (FD_ISSET(s, &failed)) {
            Flag(sockets[i]->fd_);
        }
        ready[i] = FD_ISSET(s, &readable) || FD_ISSET(s, &failed);
    }
    return true;
}

bool Socket::WaitReadable(int timeoutMs) const {
    const Socket *self = this;
    bool ready = false;
    return WaitReadable(&self, 1, timeoutMs, &ready) && ready;
}

}  // namespace pelu::udp
