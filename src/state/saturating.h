// 16-bit counters that stop at their largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

inline uint16_t SaturatingIncrement(uint16_t value) {
    return value == std::numeric_limits<uint16_t>::max() ? value : static_cast<uint16_t>(value + 1);
}

// Clamps a computed rate to the 16-bit field.
inline uint16_t SaturateToU16(double value) {
    if (value >= static_cast<double>(std::numeric_limits<uint16_t>::max())) {
        return std::numeric_limits<uint16_t>::max();
    }
    return value <= 0.0 ? 0 : static_cast<uint16_t>(value);
}
