// Small DATA bodies of one session joined into one datagram (BUNDLE), and
// FEATURES, by which a peer says it can take them. An older peer drops both
// as malformed, so a session joins nothing until its peer has said so.
// docs/session-wire-format.md draws the layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "udp_wire.h"

namespace pelu::udp {

// Each item of a BUNDLE: channel (1), body length (2, big-endian), body.
inline constexpr std::size_t kBundleItemHeaderSize = 3;
// Only bodies this small join: acknowledgements and heartbeats. Data
// segments stay one a datagram, so that their runs of equal datagrams still
// go as one segmentation offload.
inline constexpr std::size_t kMaxBundledBody = 256;
// The first byte of a FEATURES body; bit 0: its sender takes BUNDLE. A
// receiver ignores the bits and bytes it does not know.
inline constexpr std::size_t kFeaturesBodySize = 1;
inline constexpr std::uint8_t kFeatureBundles = 0x01;
// A session sends FEATURES with its first this many keepalives, and at once
// when the peer's first FEATURES arrives: enough to outlast loss, few
// enough that an older peer, which drops each, barely notices.
inline constexpr unsigned kFeaturesAnnouncements = 5;

// Writes one item to out (kBundleItemHeaderSize + size bytes) and returns
// its size.
std::size_t PutBundled(std::uint8_t channel, const std::uint8_t *body, std::size_t size,
                       std::uint8_t *out);
// A BUNDLE body is one or more items that fill it exactly; a FEATURES body
// has at least its first byte.
bool WellFormedBody(Type type, const std::uint8_t *body, std::size_t size);

// Calls f(channel, body, size) for each item of a well-formed BUNDLE body,
// in order.
template <class F>
void ForEachBundled(const std::uint8_t *body, std::size_t size, F &&f) {
    for (std::size_t at = 0; at + kBundleItemHeaderSize <= size;) {
        const std::size_t n = static_cast<std::size_t>(body[at + 1]) << 8 | body[at + 2];
        f(body[at], body + at + kBundleItemHeaderSize, n);
        at += kBundleItemHeaderSize + n;
    }
}

}  // namespace pelu::udp
