// What an Address says about itself, the same on every OS.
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

}  // namespace pelu::udp
