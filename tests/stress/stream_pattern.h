// A byte stream that is a pure function of (seed, offset), so a reader can
// check any piece it receives against its position without keeping a copy of
// what was sent.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint64_t StreamWord(uint64_t seed, uint64_t index) {
    uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline uint8_t StreamByte(uint64_t seed, uint64_t offset) {
    return static_cast<uint8_t>(StreamWord(seed, offset >> 3) >> ((offset & 7) * 8));
}

// Writes bytes offset .. offset+n-1 of the stream to out.
inline void FillStream(uint64_t seed, uint64_t offset, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = StreamByte(seed, offset + i);
}

// The index of the first byte of p[0..n) that is not the stream at offset, or
// n when all match.
inline size_t StreamMismatch(uint64_t seed, uint64_t offset, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != StreamByte(seed, offset + i)) return i;
    }
    return n;
}
