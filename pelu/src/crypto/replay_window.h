// The receive window over transport counters (RFC 6479): a record whose
// counter was seen, or lies more than kReplayWindowSize below the highest
// one accepted, is a replay and is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelu::crypto {

inline constexpr std::uint64_t kReplayWindowSize = 2048;
// One block more than the window, so moving the top never clears a block
// that still holds counters inside the window.
inline constexpr std::size_t kReplayWindowBlocks = kReplayWindowSize / 64 + 1;

struct ReplayWindow {
    std::uint64_t next;  // highest accepted counter + 1; 0: none accepted yet
    std::uint64_t blocks[kReplayWindowBlocks];
};

// Empties the window (a new key starts at any counter).
void ReplayWindow_Reset(ReplayWindow *w);
// False when counter was accepted before, is too old, or is the reserved
// last counter. Changes nothing: call it before authenticating.
bool ReplayWindow_Check(const ReplayWindow *w, std::uint64_t counter);
// Records counter, which must have passed Check and then authenticated.
void ReplayWindow_Accept(ReplayWindow *w, std::uint64_t counter);

}  // namespace pelu::crypto
