#include "udp_bind.h"

#include <vector>

#include "PELUAPIs.h"

namespace pelu::udp {

namespace {

// The first of host:port's addresses (of like's family, when like is
// given) that a socket can be bound to.
int BindFirst(const char *host, std::uint16_t port, const Address *like, Socket *out) {
    std::vector<Address> addresses;
    if (const int rc = Resolve(host, port, true, &addresses); rc != 0) {
        return rc;
    }
    int rc = PELU_ER_ADDRESS;
    for (const Address &a : addresses) {
        if ((like == nullptr || a.IsIPv6() == like->IsIPv6()) &&
            (rc = Socket::OpenBound(a, out)) == 0) {
            return 0;
        }
    }
    return rc;
}

}  // namespace

int OpenBoundOn(const char *bindAddress, std::uint16_t port, Socket *out) {
    if (bindAddress == nullptr) {
        return Socket::OpenBoundAny(port, out);
    }
    return BindFirst(bindAddress, port, nullptr, out);
}

int OpenBoundFor(const char *bindAddress, std::uint16_t port, const Address &like, Socket *out) {
    const char *host = bindAddress != nullptr ? bindAddress : (like.IsIPv6() ? "::" : "0.0.0.0");
    return BindFirst(host, port, &like, out);
}

}  // namespace pelu::udp
