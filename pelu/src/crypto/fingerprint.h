// A short text of the handshake hash that two people can read to each other
// to spot a man in the middle when no key or passphrase authenticates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelu::crypto {

// "4821-0937-5562-1180": four groups of four decimal digits (about 53 bits)
// and the NUL.
inline constexpr std::size_t kFingerprintSize = 20;

// Writes the fingerprint of h into out. With cap < kFingerprintSize, writes
// an empty string (when cap > 0) rather than a cut fingerprint.
void Fingerprint_Format(const std::uint8_t h[32], char *out, std::size_t cap);

}  // namespace pelu::crypto
