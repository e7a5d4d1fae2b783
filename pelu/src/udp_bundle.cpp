/*
 * Writes single BUNDLE items and checks whole bodies, so that ForEachBundled, which does not check
 * an item's length against the body, stays within it.
 */
#include "udp_bundle.h"

#include <cstring>

namespace pelu::udp {

std::size_t PutBundled(std::uint8_t channel, const std::uint8_t *body, std::size_t size,
                       std::uint8_t *out) {
    out[0] = channel;
    // Only the low 16 bits are kept, so size must not exceed 65535; 300 becomes 1, 44.
    out[1] = static_cast<std::uint8_t>(size >> 8);
    out[2] = static_cast<std::uint8_t>(size);
    if (size > 0) {
        std::memcpy(out + kBundleItemHeaderSize, body, size);
    }
    return kBundleItemHeaderSize + size;
}

namespace {

bool ValidBundle(const std::uint8_t *body, std::size_t size) {
    if (size == 0) {
        return false;
    }
    std::size_t at = 0;
    while (at < size) {
        if (size - at < kBundleItemHeaderSize) {
            return false;
        }
        const std::size_t n = static_cast<std::size_t>(body[at + 1]) << 8 | body[at + 2];
        // The header check above keeps this subtraction from wrapping; with size 10 and at 0, n
        // may be at most 7.
        if (n > size - at - kBundleItemHeaderSize) {
            return false;
        }
        at += kBundleItemHeaderSize + n;
    }
    return true;
}

}  // namespace

bool WellFormedBody(Type type, const std::uint8_t *body, std::size_t size) {
    return type == Type::kBundle ? ValidBundle(body, size) : size >= kFeaturesBodySize;
}

}  // namespace pelu::udp
