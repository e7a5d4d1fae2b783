// The few socket calls that the UDP tests' own raw sockets make, over POSIX
// sockets or Winsock, so the tests themselves stay free of OS differences.
// A socket is an int, -1 when there is none (Winsock's handle values fit).
#ifndef TESTS_PELU_TEST_SOCKET_H
#define TESTS_PELU_TEST_SOCKET_H

#if defined(_WIN32)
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
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstddef>
#include <string>

namespace test_socket {

#if defined(_WIN32)

inline SOCKET Native(int fd) {
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

// A UDP socket, or -1. Winsock is started on first use (the library starts
// it too, but a test may open its socket first).
inline int Open(int family) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return -1;
    const SOCKET s = ::socket(family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return -1;
    // As on POSIX, an unconnected socket does not report ICMP errors caused
    // by earlier sends as failed receives.
    BOOL off = FALSE;
    DWORD returned = 0;
    (void)WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
    return static_cast<int>(s);
}

inline void Close(int fd) {
    ::closesocket(Native(fd));
}

inline int Bind(int fd, const void *addr, socklen_t len) {
    return ::bind(Native(fd), static_cast<const sockaddr *>(addr), len);
}

inline int LocalName(int fd, sockaddr_storage *ss) {
    int len = sizeof *ss;
    return ::getsockname(Native(fd), reinterpret_cast<sockaddr *>(ss), &len);
}

inline long SendTo(int fd, const void *data, std::size_t size, const void *to, socklen_t len) {
    return ::sendto(Native(fd), static_cast<const char *>(data), static_cast<int>(size), 0,
                    static_cast<const sockaddr *>(to), len);
}

// True when a datagram (or an error) is waiting within timeoutMs.
inline bool WaitReadable(int fd, int timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(fd), &readable);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &limit) > 0;
}

inline long ReceiveFrom(int fd, void *buf, std::size_t capacity, sockaddr_storage *from) {
    int len = sizeof *from;
    return ::recvfrom(Native(fd), static_cast<char *>(buf), static_cast<int>(capacity), 0,
                      reinterpret_cast<sockaddr *>(from), &len);
}

inline std::string LastError() {
    return "Winsock error " + std::to_string(WSAGetLastError());
}

#else

inline int Open(int family) {
    return ::socket(family, SOCK_DGRAM, 0);
}

inline void Close(int fd) {
    ::close(fd);
}

inline int Bind(int fd, const void *addr, socklen_t len) {
    return ::bind(fd, static_cast<const sockaddr *>(addr), len);
}

inline int LocalName(int fd, sockaddr_storage *ss) {
    socklen_t len = sizeof *ss;
    return ::getsockname(fd, reinterpret_cast<sockaddr *>(ss), &len);
}

inline long SendTo(int fd, const void *data, std::size_t size, const void *to, socklen_t len) {
    return static_cast<long>(::sendto(fd, data, size, 0, static_cast<const sockaddr *>(to), len));
}

// True when a datagram (or an error) is waiting within timeoutMs.
inline bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

inline long ReceiveFrom(int fd, void *buf, std::size_t capacity, sockaddr_storage *from) {
    socklen_t len = sizeof *from;
    return static_cast<long>(
        ::recvfrom(fd, buf, capacity, 0, reinterpret_cast<sockaddr *>(from), &len));
}

inline std::string LastError() {
    return std::strerror(errno);
}

#endif

}  // namespace test_socket

#endif
