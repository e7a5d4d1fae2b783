// Sixteen decimal digits from the first eight bytes of the handshake hash.
// Digits read well aloud in any language; 64 bits reduced modulo 10^16 are
// near enough uniform (the bias is below one part in a thousand).
#include "crypto/fingerprint.h"

namespace pelu::crypto {

void Fingerprint_Format(const std::uint8_t h[32], char *out, std::size_t cap) {
    if (out == nullptr || cap == 0) {
        return;
    }
    out[0] = '\0';
    if (h == nullptr || cap < kFingerprintSize) {
        return;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        v |= std::uint64_t{h[i]} << (8 * i);
    }
    constexpr std::size_t kDigits = 16;
    char digits[kDigits];
    for (std::size_t i = kDigits; i-- > 0;) {
        digits[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    std::size_t pos = 0;
    for (std::size_t i = 0; i < kDigits; ++i) {
        if (i > 0 && i % 4 == 0) {
            out[pos++] = '-';
        }
        out[pos++] = digits[i];
    }
    out[pos] = '\0';
}

}  // namespace pelu::crypto
