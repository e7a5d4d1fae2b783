// X25519 key pairs and the Diffie-Hellman function of the handshake
// (RFC 7748), on libgcrypt's Curve25519.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelu::crypto {

inline constexpr std::size_t kKeySize = 32;

// priv is the raw 32-byte scalar (clamped when used); pub is X25519(priv, 9).
// Wipe with Crypto_Wipe when done.
struct KeyPair {
    std::uint8_t priv[kKeySize];
    std::uint8_t pub[kKeySize];
};

// A fresh key pair from the strong random generator. Returns 0,
// CRYPTO_ER_INVALID_ARGUMENT or CRYPTO_ER_LIBRARY.
int KeyPair_Generate(KeyPair *kp);

// Fills kp->priv from priv and derives kp->pub. Returns 0,
// CRYPTO_ER_INVALID_ARGUMENT or CRYPTO_ER_LIBRARY.
int KeyPair_FromPrivate(const std::uint8_t priv[kKeySize], KeyPair *kp);

// out = X25519(priv, pub). Returns 0, CRYPTO_ER_INVALID_ARGUMENT,
// CRYPTO_ER_AUTH when pub is a low-order point (the result would be all
// zeros, which no honest peer sends) or CRYPTO_ER_LIBRARY.
int X25519(const std::uint8_t priv[kKeySize], const std::uint8_t pub[kKeySize],
           std::uint8_t out[kKeySize]);

}  // namespace pelu::crypto
