// Feeds arbitrary datagrams to a secure listener's handshake logic, from a
// few source addresses, and checks what the listener promises anyone who
// has not proven its address: no answer larger than the datagram, no
// session, and a bounded number of handshakes kept. Any breach traps.
#include <cstdint>
#include <memory>
#include <vector>

#include "udp_handshake.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Listener {
    pelu::udp::Responder responder;
    std::vector<pelu::udp::Address> from;
    Listener() {
        std::shared_ptr<const pelu::udp::SecurityConfig> config;
        Check(pelu::udp::ResolveSecurity(nullptr, true, &config) == 0);
        Check(responder.Init(config) == 0);
        for (std::uint16_t port = 4000; port < 4004; ++port) {
            std::vector<pelu::udp::Address> a;
            Check(pelu::udp::Resolve("127.0.0.1", port, false, &a) == 0);
            from.push_back(a[0]);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Listener *const listener = new Listener();
    if (size == 0) return 0;
    // The first byte picks the sender and the clock; the rest is the datagram.
    const std::vector<uint8_t> datagram(data + 1, data + size);
    const pelu::udp::Address &from = listener->from[data[0] % listener->from.size()];
    const std::uint64_t nowMs = 1000000 + static_cast<std::uint64_t>(data[0]) * 1000;
    pelu::udp::Responder::Outcome o =
        listener->responder.Handle(datagram.data(), datagram.size(), from, nowMs);
    Check(o.reply.size() <= datagram.size());
    // Accepting takes a FINISH of a handshake the fuzzer cannot have made.
    Check(o.kind != pelu::udp::Responder::Kind::kAccepted);
    Check(listener->responder.Pending() <= pelu::udp::kMaxPendingHandshakes);
    return 0;
}
