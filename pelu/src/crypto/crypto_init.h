// The crypto module's entry: libgcrypt start-up, strong random bytes, wiping
// and constant-time comparison, and the error codes every crypto function
// returns. Nothing here or in the other crypto headers exposes libgcrypt.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelu::crypto {

// Every crypto function returns 0 or one of these (never a public PELU_ER_*
// code; the session layer maps them).
inline constexpr int CRYPTO_ER_INVALID_ARGUMENT = -100;  // null pointer, bad length
inline constexpr int CRYPTO_ER_LIBRARY = -101;           // libgcrypt missing, too old or failing
inline constexpr int CRYPTO_ER_AUTH = -102;              // a tag, MAC or handshake check failed
inline constexpr int CRYPTO_ER_FORMAT = -103;            // a message of the wrong size or shape
inline constexpr int CRYPTO_ER_STATE = -104;             // called out of order (handshake)
inline constexpr int CRYPTO_ER_BUFFER = -105;            // the output buffer is too small
inline constexpr int CRYPTO_ER_KEYFILE_IO = -106;        // a key file could not be opened/written
inline constexpr int CRYPTO_ER_KEYFILE_EXISTS = -107;    // KeyFile_Write found the file there
inline constexpr int CRYPTO_ER_KEYFILE_MODE = -108;      // a private key file others may read
inline constexpr int CRYPTO_ER_KEYFILE_FORMAT = -109;    // not one base64 key line
inline constexpr int CRYPTO_ER_NONCE_EXHAUSTED = -110;   // a key reached its last counter

// Starts libgcrypt once per process (idempotent, thread-safe; every other
// crypto function calls it too). Returns 0 or CRYPTO_ER_LIBRARY when the
// installed libgcrypt is older than the module needs.
int Crypto_Init();

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void Crypto_Wipe(void *p, std::size_t n);

// Fills p with n bytes from libgcrypt's strong random generator. Returns 0,
// CRYPTO_ER_INVALID_ARGUMENT or CRYPTO_ER_LIBRARY.
int Crypto_Random(void *p, std::size_t n);

// True when the n bytes at a and b are equal; the time taken does not depend
// on where they differ.
bool Crypto_Equal(const void *a, const void *b, std::size_t n);

}  // namespace pelu::crypto
