// Socket addresses as both socket layers see them: the OS's sockaddr types
// over the bytes an Address keeps. Included only by the socket layer files.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "udp_socket.h"

namespace pelu::udp {

inline const sockaddr *AsSockaddr(const Address &a) {
    return reinterpret_cast<const sockaddr *>(a.bytes.data());
}

inline int FamilyOf(const Address &a) {
    return a.size >= sizeof(sockaddr::sa_family) ? AsSockaddr(a)->sa_family : AF_UNSPEC;
}

inline Address FromSockaddr(const sockaddr *sa, std::size_t len) {
    Address a;
    const std::size_t n = std::min(len, a.bytes.size());
    std::memcpy(a.bytes.data(), sa, n);
    a.size = static_cast<std::uint32_t>(n);
    return a;
}

// Copies the address out as T (sockaddr_in or sockaddr_in6), aligned.
template <class T>
T Load(const Address &a) {
    T v;
    std::memcpy(&v, a.bytes.data(), sizeof v);
    return v;
}

}  // namespace pelu::udp
