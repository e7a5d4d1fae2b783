// What an Address says about itself, the same on every OS.
#include <cstdio>

#include "udp_sockaddr.h"

namespace pelu::udp {

bool Address::SameEndpoint(const Address &other) const {
    const int family = FamilyOf(*this);
    if (family != FamilyOf(other)) {
        return false;
    }
    if (family == AF_INET && size >= sizeof(sockaddr_in) && other.size >= sizeof(sockaddr_in)) {
        const auto a = Load<sockaddr_in>(*this);
        const auto b = Load<sockaddr_in>(other);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (family == AF_INET6 && size >= sizeof(sockaddr_in6) && other.size >= sizeof(sockaddr_in6)) {
        const auto a = Load<sockaddr_in6>(*this);
        const auto b = Load<sockaddr_in6>(other);
        return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
               std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

std::uint16_t Address::Port() const {
    if (FamilyOf(*this) == AF_INET && size >= sizeof(sockaddr_in)) {
        return ntohs(Load<sockaddr_in>(*this).sin_port);
    }
    if (FamilyOf(*this) == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        return ntohs(Load<sockaddr_in6>(*this).sin6_port);
    }
    return 0;
}

std::string Address::ToString() const {
    char text[64] = "?";
    if (FamilyOf(*this) == AF_INET && size >= sizeof(sockaddr_in)) {
        const auto a = Load<sockaddr_in>(*this);
        const auto *b = reinterpret_cast<const unsigned char *>(&a.sin_addr);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], Port());
    } else if (FamilyOf(*this) == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        const auto a = Load<sockaddr_in6>(*this);
        const auto *b = reinterpret_cast<const unsigned char *>(&a.sin6_addr);
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
            // An IPv4 peer of a socket that takes both families.
            std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[12], b[13], b[14], b[15], Port());
            return text;
        }
        int n = std::snprintf(text, sizeof text, "[");
        for (int i = 0; i < 16; i += 2) {
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%s%x",
                               i == 0 ? "" : ":", b[i] << 8 | b[i + 1]);
        }
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "]:%u", Port());
    }
    return text;
}

void Address::Canonical(std::uint8_t *out) const {
    std::memset(out, 0, kCanonicalSize);
    const std::uint16_t port = Port();
    out[17] = static_cast<std::uint8_t>(port >> 8);
    out[18] = static_cast<std::uint8_t>(port);
    if (FamilyOf(*this) == AF_INET && size >= sizeof(sockaddr_in)) {
        out[0] = 4;
        const auto a = Load<sockaddr_in>(*this);
        std::memcpy(out + 1, &a.sin_addr, 4);
    } else if (FamilyOf(*this) == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        out[0] = 6;
        const auto a = Load<sockaddr_in6>(*this);
        std::memcpy(out + 1, &a.sin6_addr, 16);
    }
}

}  // namespace pelu::udp
