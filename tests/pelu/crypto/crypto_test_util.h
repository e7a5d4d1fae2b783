// Hex text to bytes and back, for the published test vectors.
#ifndef TESTS_PELU_CRYPTO_CRYPTO_TEST_UTIL_H
#define TESTS_PELU_CRYPTO_CRYPTO_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelu::crypto::test {

using Bytes = std::vector<std::uint8_t>;

// Throws on an odd length or any character that is not a hex digit, spaces included, so a mistyped
// vector stops the test and does not turn into wrong bytes. Empty text gives no bytes.
inline Bytes FromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
    }
    return out;
}

// Writes lower-case digits, high half first, so expected text must be lower case to compare equal.
inline std::string ToHex(const std::uint8_t *p, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes &b) {
    return ToHex(b.data(), b.size());
}

}  // namespace pelu::crypto::test

#endif
