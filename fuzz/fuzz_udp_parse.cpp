// Parses arbitrary datagrams with the UDP session's parser and checks the
// verdict against the documented format (docs/session-wire-format.md),
// written out here independently: a 9-byte header of magic 0x50 0x55,
// version 1, type 1..6, 11 or 12, channel, and a non-zero big-endian token;
// DATA bodies of 0..1400 bytes on any channel; control types on channel 0
// with bodies of exactly 0 (HELLO, HELLO_ACK, BYE) or 4 bytes (KEEPALIVE,
// KEEPALIVE_ACK: the sequence); BUNDLE on channel 0, one or more items
// (channel, big-endian 16-bit length, body) that fill its body exactly;
// FEATURES on channel 0 with at least one byte. An accepted datagram must
// encode back to the same bytes, and a bundle's items must cover its body.
// Any disagreement traps.
#include <cstdint>
#include <cstring>
#include <vector>

#include "udp_bundle.h"
#include "udp_wire.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

uint32_t BigEndian32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

bool ItemsFill(const uint8_t *body, size_t n) {
    size_t at = 0;
    while (at + 3 <= n) {
        at += 3 + (static_cast<size_t>(body[at + 1]) << 8 | body[at + 2]);
    }
    return n > 0 && at == n;
}

bool Acceptable(const uint8_t *d, size_t n) {
    if (n < 9 || n > 9 + 1400) return false;
    if (d[0] != 0x50 || d[1] != 0x55 || d[2] != 1) return false;
    const uint8_t type = d[3];
    if ((type < 1 || type > 6) && type != 11 && type != 12) return false;
    if (BigEndian32(d + 5) == 0) return false;
    if (type == 3) return true;
    if (d[4] != 0) return false;
    const size_t body = n - 9;
    if (type == 11) return ItemsFill(d + 9, body);
    if (type == 12) return body >= 1;
    return (type == 4 || type == 5) ? body == 4 : body == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so a read past the datagram is caught.
    const std::vector<uint8_t> datagram(data, data + size);
    const uint8_t *d = datagram.data();
    const auto m = pelu::udp::Parse(d, size);
    Check(m.has_value() == Acceptable(d, size));
    if (!m) return 0;

    Check(static_cast<uint8_t>(m->header.type) == d[3]);
    Check(m->header.channel == d[4]);
    Check(m->header.token == BigEndian32(d + 5));
    Check(m->body == d + 9 && m->bodySize == size - 9);
    std::vector<uint8_t> again(pelu::udp::kHeaderSize + 4);
    size_t n = 0;
    if (m->header.type == pelu::udp::Type::kBundle) {
        size_t covered = 0;
        pelu::udp::ForEachBundled(m->body, m->bodySize,
                                  [&](uint8_t, const uint8_t *item, size_t itemSize) {
                                      Check(item == m->body + covered + 3);
                                      covered += 3 + itemSize;
                                      Check(covered <= m->bodySize);
                                  });
        Check(covered == m->bodySize);
    }
    const auto type = m->header.type;
    if (type == pelu::udp::Type::kData || type == pelu::udp::Type::kBundle ||
        type == pelu::udp::Type::kFeatures) {
        n = pelu::udp::EncodeHeader(m->header, again.data());
        again.resize(n);
        again.insert(again.end(), m->body, m->body + m->bodySize);
        n = again.size();
    } else {
        Check(m->sequence == (m->bodySize == 4 ? BigEndian32(d + 9) : 0));
        n = pelu::udp::EncodeControl(m->header.type, m->header.token, m->sequence, again.data());
    }
    Check(n == size && std::memcmp(again.data(), d, size) == 0);
    return 0;
}
