// BLAKE2s and the HMAC and HKDF built on it, exactly as the Noise framework
// defines them for its BLAKE2s hash (HASHLEN 32, BLOCKLEN 64).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelu::crypto {

inline constexpr std::size_t kHashSize = 32;

// out = BLAKE2s-256(a || b); b may be null when bLen is 0. Returns 0,
// CRYPTO_ER_INVALID_ARGUMENT or CRYPTO_ER_LIBRARY.
int Blake2s(const std::uint8_t *a, std::size_t aLen, const std::uint8_t *b, std::size_t bLen,
            std::uint8_t out[kHashSize]);

// out = HMAC-BLAKE2s(key, data) with a 32-byte key (RFC 2104).
int HmacBlake2s(const std::uint8_t key[kHashSize], const std::uint8_t *data, std::size_t len,
                std::uint8_t out[kHashSize]);

// The Noise HKDF: from chaining key ck and input key material ikm, writes
// `outputs` (2 or 3) hashes to out1, out2 and out3 (out3 only for 3).
int NoiseHkdf(const std::uint8_t ck[kHashSize], const std::uint8_t *ikm, std::size_t ikmLen,
              int outputs, std::uint8_t out1[kHashSize], std::uint8_t out2[kHashSize],
              std::uint8_t *out3);

// Stateless cookies for the retry exchange: keyed BLAKE2s-128 (RFC 7693
// keyed mode, as WireGuard's MACs) of data under key.
inline constexpr std::size_t kCookieMacSize = 16;
int CookieMac(const std::uint8_t key[32], const std::uint8_t *data, std::size_t len,
              std::uint8_t mac[kCookieMacSize]);

}  // namespace pelu::crypto
