// Feeds arbitrary datagrams to the introducer's table from a few sources
// and clocks, and checks what it promises: never an answer larger than
// the datagram, and bounded names and sources. Any breach traps.
#include <cstdint>
#include <string>
#include <vector>

#include "introducer_table.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Introducer {
    pelu::udp::IntroducerTable table;
    std::vector<pelu::udp::Address> from;
    Introducer() {
        for (const char *host : {"127.0.0.1", "198.51.100.7", "::1", "::ffff:198.51.100.7"}) {
            for (std::uint16_t port = 4000; port < 4002; ++port) {
                std::vector<pelu::udp::Address> a;
                Check(pelu::udp::Resolve(host, port, false, &a) == 0);
                from.push_back(a[0]);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Introducer *const introducer = new Introducer();
    static std::uint64_t nowMs = 0;
    if (size == 0) return 0;
    // The first byte picks the sender and how far the clock moves on.
    const std::vector<uint8_t> datagram(data + 1, data + size);
    const pelu::udp::Address &from = introducer->from[data[0] % introducer->from.size()];
    nowMs += static_cast<std::uint64_t>(data[0] >> 3) * 250;
    const std::vector<std::uint8_t> reply =
        introducer->table.Handle(datagram.data(), datagram.size(), from, nowMs);
    Check(reply.size() <= datagram.size());
    Check(introducer->table.Names() <= pelu::udp::kMaxIntroNames);
    Check(introducer->table.Sources() <= pelu::udp::kMaxIntroSources);
    return 0;
}
