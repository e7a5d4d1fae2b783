// Key files: one line of standard base64 (44 characters) holding a 32-byte
// key, as WireGuard writes them. FILE holds the private key (mode 0600, the
// public key is derived from it); FILE.pub holds the public key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/keys.h"

namespace pelu::crypto {

// 44 characters and the terminating NUL.
inline constexpr std::size_t kKeyTextSize = 45;

// Writes key as 44 base64 characters and a NUL into out.
void Key_ToBase64(const std::uint8_t key[kKeySize], char out[kKeyTextSize]);

// Reads exactly 44 base64 characters (no padding errors, no other bytes).
// Returns 0 or CRYPTO_ER_KEYFILE_FORMAT; key is untouched on failure.
int Key_FromBase64(const char *text, std::size_t len, std::uint8_t key[kKeySize]);

// Creates path (private key, mode 0600) and path.pub (public key, 0644).
// Neither may exist already (created exclusively, never through a link).
// Returns 0, CRYPTO_ER_INVALID_ARGUMENT, CRYPTO_ER_KEYFILE_EXISTS or
// CRYPTO_ER_KEYFILE_IO; on failure no file of this call is left behind.
int KeyFile_Write(const char *path, const KeyPair *kp);

// Reads a private key file and derives the public key. On POSIX a file that
// group or others may read or write is refused (CRYPTO_ER_KEYFILE_MODE), as
// ssh does. Returns 0, CRYPTO_ER_INVALID_ARGUMENT, CRYPTO_ER_KEYFILE_IO,
// CRYPTO_ER_KEYFILE_MODE, CRYPTO_ER_KEYFILE_FORMAT or CRYPTO_ER_LIBRARY.
int KeyFile_ReadPrivate(const char *path, KeyPair *kp);

// Reads a public key file (the .pub text form). Returns 0,
// CRYPTO_ER_INVALID_ARGUMENT, CRYPTO_ER_KEYFILE_IO or CRYPTO_ER_KEYFILE_FORMAT.
int KeyFile_ReadPublic(const char *path, std::uint8_t pub[kKeySize]);

}  // namespace pelu::crypto
