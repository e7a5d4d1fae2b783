// Passphrase -> pre-shared key: Argon2id (RFC 9106) from libgcrypt, with
// fixed parameters so both peers derive the same key without talking.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelu::crypto {

inline constexpr std::size_t kPskSize = 32;

// The production parameters (docs/cryptography.md explains them).
// Changing any of them changes every derived key: peers must agree.
inline constexpr std::uint32_t kPassphraseKdfPasses = 3;
inline constexpr std::uint32_t kPassphraseKdfMemoryKiB = 64 * 1024;
inline constexpr std::uint32_t kPassphraseKdfLanes = 4;
// A fixed, public salt: no peer can tell the other a salt before the
// handshake, and the salt only has to separate this use from others.
inline constexpr char kPassphraseKdfSalt[] = "PELU session passphrase v1";

// Argon2id with every input of RFC 9106 (secret and ad may be null when
// their length is 0). Returns 0, CRYPTO_ER_INVALID_ARGUMENT or
// CRYPTO_ER_LIBRARY.
struct Argon2Params {
    std::uint32_t passes;
    std::uint32_t memoryKiB;
    std::uint32_t lanes;
};
int Argon2id(const Argon2Params &params, const std::uint8_t *pass, std::size_t passLen,
             const std::uint8_t *salt, std::size_t saltLen, const std::uint8_t *secret,
             std::size_t secretLen, const std::uint8_t *ad, std::size_t adLen, std::uint8_t *out,
             std::size_t outLen);

// psk = Argon2id(pass) with the production parameters and salt. An empty
// passphrase is refused (CRYPTO_ER_INVALID_ARGUMENT). Takes a noticeable
// fraction of a second and 64 MiB of memory, on purpose.
int Passphrase_DeriveKey(const char *pass, std::size_t len, std::uint8_t psk[kPskSize]);

}  // namespace pelu::crypto
