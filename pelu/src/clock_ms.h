// The steady clock as a count of milliseconds, for the parts that take the
// time as a plain number (the handshake and introducer tables, log pacing),
// so tests can pass in any time they like.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelu {

// Milliseconds of the steady clock since its epoch.
inline std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace pelu
