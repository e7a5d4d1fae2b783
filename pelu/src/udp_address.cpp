// What an Address says about itself, the same on every OS.
#include <cstdio>

#include "udp_sockaddr.h"

namespace pelu::udp {

// Compares the fields that name an endpoint, not the raw bytes, so padding and the IPv6 flow label
// don't matter. An IPv4 address and its IPv4-mapped IPv6 form differ here, because their families
// do; bring both to one family first with Unmapped or InFamilyOf.
bool Address::SameEndpoint(const Address &other) const {
    const int family = FamilyOf(*this);
    if (family != FamilyOf(other)) {
        return false;
    }
    // The sizes are checked before Load, so a truncated address equals nothing, not even itself.
    if (family == AF_INET && size >= sizeof(sockaddr_in) && other.size >= sizeof(sockaddr_in)) {
        const auto a = Load<sockaddr_in>(*this);
        const auto b = Load<sockaddr_in>(other);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (family == AF_INET6 && size >= sizeof(sockaddr_in6) && other.size >= sizeof(sockaddr_in6)) {
        const auto a = Load<sockaddr_in6>(*this);
        const auto b = Load<sockaddr_in6>(other);
        // The scope counts: the same link-local address on two interfaces is two different
        // endpoints.
        return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
               std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

// In host byte order. 0 stands for an unknown family or a truncated address as well as for an
// unset port.
std::uint16_t Address::Port() const {
    if (FamilyOf(*this) == AF_INET && size >= sizeof(sockaddr_in)) {
        return ntohs(Load<sockaddr_in>(*this).sin_port);
    }
    if (FamilyOf(*this) == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        return ntohs(Load<sockaddr_in6>(*this).sin6_port);
    }
    return 0;
}

// Goes by the family alone, so an IPv4-mapped address counts as IPv6.
bool Address::IsIPv6() const {
    return FamilyOf(*this) == AF_INET6;
}

std::string Address::ToString() const {
    // The "?" is what remains when the family is unknown or the address is too short.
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
        // n is the length so far, and each piece is appended there. Groups are written without
        // "::" shortening, so ::1 with port 80 gives [0:0:0:0:0:0:0:1]:80. The longest result has
        // 47 characters, which fits text.
        int n = std::snprintf(text, sizeof text, "[");
        for (int i = 0; i < 16; i += 2) {
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%s%x",
                               i == 0 ? "" : ":", b[i] << 8 | b[i + 1]);
        }
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "]:%u", Port());
    }
    return text;
}

// Writes a family byte (4 or 6), 16 address bytes and the port, high byte first: port 443 becomes
// 1, 187. An IPv4 address fills the first four address bytes and leaves zeros behind it. The IPv6
// scope is not carried, and an unknown family leaves the family byte 0, which FromCanonical
// rejects.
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

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

Address V4(const std::uint8_t *addr, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, addr, 4);
    return FromSockaddr(reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

Address V6(const std::uint8_t *addr, std::uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, addr, 16);
    return FromSockaddr(reinterpret_cast<const sockaddr *>(&a), sizeof a);
}

}  // namespace

// Reads the layout Canonical writes, so in must hold all 19 bytes. *out is set only when the
// result is true.
bool Address::FromCanonical(const std::uint8_t *in, Address *out) {
    const std::uint16_t port = static_cast<std::uint16_t>(in[17] << 8 | in[18]);
    if (port == 0) {
        return false;
    }
    static constexpr std::uint8_t kZero[12] = {};
    // The twelve unused address bytes must be zero, so an IPv4 endpoint has just one accepted
    // encoding under family 4.
    if (in[0] == 4 && std::memcmp(in + 5, kZero, 12) == 0) {
        *out = V4(in + 1, port);
        return true;
    }
    // A mapped address comes out as plain IPv4, so encoding it again gives family 4, not 6.
    if (in[0] == 6) {
        *out = V6(in + 1, port).Unmapped();
        return true;
    }
    return false;
}

Address Address::Unmapped() const {
    if (FamilyOf(*this) != AF_INET6 || size < sizeof(sockaddr_in6)) {
        return *this;
    }
    const auto a = Load<sockaddr_in6>(*this);
    const auto *b = reinterpret_cast<const std::uint8_t *>(&a.sin6_addr);
    if (std::memcmp(b, kV4MappedPrefix, sizeof kV4MappedPrefix) != 0) {
        return *this;
    }
    return V4(b + 12, Port());
}

// Converts in one direction only: IPv4 is mapped into IPv6 when like is IPv6, as a socket that
// takes both families needs. In every other case the address comes back unchanged, even if the
// families still differ.
Address Address::InFamilyOf(const Address &like) const {
    if (FamilyOf(like) != AF_INET6 || FamilyOf(*this) != AF_INET || size < sizeof(sockaddr_in)) {
        return *this;
    }
    const auto a = Load<sockaddr_in>(*this);
    std::uint8_t mapped[16];
    std::memcpy(mapped, kV4MappedPrefix, sizeof kV4MappedPrefix);
    std::memcpy(mapped + 12, &a.sin_addr, 4);
    return V6(mapped, Port());
}

}  // namespace pelu::udp
