// Transport records: ChaCha20-Poly1305 (RFC 8439) with the Noise nonce, four
// zero bytes and the 64-bit little-endian counter. The counter travels in
// each datagram, so records can be opened in any order (as WireGuard does).
#pragma once

#include <cstddef>
#include <cstdint>

// libgcrypt's cipher handle, kept opaque so this header needs no gcrypt.h.
struct gcry_cipher_handle;

namespace pelu::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
// Noise reserves the last counter value; a key never uses it.
inline constexpr std::uint64_t kAeadMaxCounter = UINT64_MAX - 1;

// out = ciphertext || tag (ptLen + 16 bytes). out may be pt itself (in place)
// but must not overlap it otherwise. Returns 0, CRYPTO_ER_INVALID_ARGUMENT,
// CRYPTO_ER_NONCE_EXHAUSTED (counter > kAeadMaxCounter) or CRYPTO_ER_LIBRARY.
int Aead_Seal(const std::uint8_t key[kAeadKeySize], std::uint64_t counter, const std::uint8_t *ad,
              std::size_t adLen, const std::uint8_t *pt, std::size_t ptLen, std::uint8_t *out);

// out = plaintext (ctLen - 16 bytes) when the tag checks; on any failure out
// is zeroed. Returns 0, CRYPTO_ER_INVALID_ARGUMENT, CRYPTO_ER_FORMAT (shorter
// than a tag), CRYPTO_ER_AUTH, CRYPTO_ER_NONCE_EXHAUSTED or CRYPTO_ER_LIBRARY.
int Aead_Open(const std::uint8_t key[kAeadKeySize], std::uint64_t counter, const std::uint8_t *ad,
              std::size_t adLen, const std::uint8_t *ct, std::size_t ctLen, std::uint8_t *out);

// The same with a cipher handle kept open for one key (one per direction of
// a session): saves the set-up per record. Not for concurrent use; callers
// serialise per context.
struct AeadContext {
    gcry_cipher_handle *handle = nullptr;
};
// Returns 0, CRYPTO_ER_INVALID_ARGUMENT or CRYPTO_ER_LIBRARY.
int AeadContext_Init(AeadContext *ctx, const std::uint8_t key[kAeadKeySize]);
int AeadContext_Seal(AeadContext *ctx, std::uint64_t counter, const std::uint8_t *ad,
                     std::size_t adLen, const std::uint8_t *pt, std::size_t ptLen,
                     std::uint8_t *out);
int AeadContext_Open(AeadContext *ctx, std::uint64_t counter, const std::uint8_t *ad,
                     std::size_t adLen, const std::uint8_t *ct, std::size_t ctLen,
                     std::uint8_t *out);
// Closes the handle (libgcrypt wipes the key schedule); safe to call twice.
void AeadContext_Close(AeadContext *ctx);

}  // namespace pelu::crypto
