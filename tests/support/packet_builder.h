// Builds and parses wire packets for tests, independently of the library's
// own codec (byte by byte, little-endian).
#pragma once

#include <cstdint>
#include <vector>

// Header fields in wire order, 20 bytes in all, so a payload starts at offset 20.
struct WireFields {
    uint32_t magic = 0xF1C2975Au;
    uint8_t type = 0;
    uint8_t version = 2;
    uint16_t dataLen = 0;
    uint32_t seqLow = 0;
    uint32_t seqHigh = 0;
    uint8_t tick = 0;
    uint8_t reserved[3] = {0, 0, 0};
};

// DataLen is written as given, not taken from the payload, so a packet can declare a length that
// differs from what follows.
inline std::vector<uint8_t> BuildPacket(const WireFields &f,
                                        const std::vector<uint8_t> &payload = {}) {
    std::vector<uint8_t> p;
    auto u32 = [&p](uint32_t v) {
        // Lowest byte first: the default magic 0xF1C2975A goes out as 5A 97 C2 F1.
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(f.magic);
    p.push_back(f.type);
    p.push_back(f.version);
    p.push_back(static_cast<uint8_t>(f.dataLen));
    p.push_back(static_cast<uint8_t>(f.dataLen >> 8));
    u32(f.seqLow);
    u32(f.seqHigh);
    p.push_back(f.tick);
    p.insert(p.end(), f.reserved, f.reserved + 3);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A data-type packet whose DataLen matches its payload.
inline std::vector<uint8_t> DataPacket(uint8_t type, uint32_t seqLow,
                                       const std::vector<uint8_t> &payload, uint32_t seqHigh = 0) {
    WireFields f;
    f.type = type;
    // The cast keeps the low 16 bits, so the length matches for payloads up to 65535 bytes; 65536
    // would give 0.
    f.dataLen = static_cast<uint16_t>(payload.size());
    f.seqLow = seqLow;
    f.seqHigh = seqHigh;
    f.tick = 1;
    return BuildPacket(f, payload);
}

// A bare 20-byte header: DataLen and tick stay 0.
inline std::vector<uint8_t> ControlPacket(uint8_t type, uint32_t seqLow = 0, uint32_t seqHigh = 0) {
    WireFields f;
    f.type = type;
    f.seqLow = seqLow;
    f.seqHigh = seqHigh;
    return BuildPacket(f);
}

// Needs at least 20 bytes, as no index is checked against the size. Fields are returned as found,
// without validation, and a payload is ignored.
inline WireFields ParsePacket(const std::vector<uint8_t> &p) {
    WireFields f;
    auto u32 = [&p](size_t at) {
        return static_cast<uint32_t>(p[at]) | (static_cast<uint32_t>(p[at + 1]) << 8) |
               (static_cast<uint32_t>(p[at + 2]) << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
    };
    f.magic = u32(0);
    f.type = p[4];
    f.version = p[5];
    f.dataLen = static_cast<uint16_t>(p[6] | (p[7] << 8));
    f.seqLow = u32(8);
    f.seqHigh = u32(12);
    f.tick = p[16];
    f.reserved[0] = p[17];
    f.reserved[1] = p[18];
    f.reserved[2] = p[19];
    return f;
}

// Steps by 7 modulo 256: with seed 1 the bytes run 1, 8, 15 and wrap to 4 at index 37. As 7 is
// odd, the pattern repeats only after 256 bytes.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}
