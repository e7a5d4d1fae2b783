// A ring of 64-bit blocks of seen counters (RFC 6479). Block b holds the
// counters 64 * b .. 64 * b + 63 of the block index b modulo the ring size.
#include "crypto/replay_window.h"

namespace pelu::crypto {

namespace {

constexpr std::uint64_t kLastCounter = UINT64_MAX;  // reserved by Noise

std::size_t BlockOf(std::uint64_t counter) {
    return static_cast<std::size_t>((counter >> 6) % kReplayWindowBlocks);
}

std::uint64_t BitOf(std::uint64_t counter) {
    return std::uint64_t{1} << (counter & 63);
}

}  // namespace

void ReplayWindow_Reset(ReplayWindow *w) {
    w->next = 0;
    for (auto &block : w->blocks) {
        block = 0;
    }
}

bool ReplayWindow_Check(const ReplayWindow *w, std::uint64_t counter) {
    if (counter == kLastCounter) {
        return false;
    }
    if (counter >= w->next) {
        return true;  // ahead of everything seen
    }
    if (w->next - counter > kReplayWindowSize) {
        return false;  // fell out of the window
    }
    return (w->blocks[BlockOf(counter)] & BitOf(counter)) == 0;
}

void ReplayWindow_Accept(ReplayWindow *w, std::uint64_t counter) {
    if (counter == kLastCounter) {
        return;
    }
    if (counter >= w->next) {
        // Blocks passed over by the jump held counters now out of the window.
        const std::uint64_t firstNew = w->next == 0 ? 0 : ((w->next - 1) >> 6) + 1;
        const std::uint64_t last = counter >> 6;
        if (w->next == 0 || last - firstNew + 1 >= kReplayWindowBlocks) {
            for (auto &block : w->blocks) {
                block = 0;
            }
        } else {
            for (std::uint64_t b = firstNew; b <= last; ++b) {
                w->blocks[b % kReplayWindowBlocks] = 0;
            }
        }
        w->next = counter + 1;
    } else if (w->next - counter > kReplayWindowSize) {
        return;  // Check refused it; nothing to record
    }
    w->blocks[BlockOf(counter)] |= BitOf(counter);
}

}  // namespace pelu::crypto
