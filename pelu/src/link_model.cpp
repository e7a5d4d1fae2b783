/*
 * Decides what a simulated link does to a datagram: lose, duplicate, reorder or delay it.
 * FateSource is stateless after construction and hashes the datagram's index into its draws, while
 * Shaper remembers when the link falls idle, so its calls must come in sending order.
 */
#include "link_model.h"

#include <cmath>

namespace pelu {

namespace {

std::uint64_t Mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Keeps the top 53 bits, as many as a double holds exactly. The largest result is 1 - 2^-53, so a
// rate of 1 always hits and a rate of 0 never does.
double Unit(std::uint64_t bits) {
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

bool IsRate(double r) {
    return r >= 0.0 && r <= 1.0;
}  // false for NaN

}  // namespace

bool IsValidImpairment(const PELU_LinkImpairment &imp) {
    return IsRate(imp.lossRate) && IsRate(imp.duplicateRate) && IsRate(imp.reorderRate);
}

bool IsInstant(const PELU_LinkImpairment &imp) {
    return imp.delayMs == 0 && imp.jitterMs == 0 && imp.reorderRate <= 0.0 &&
           imp.bandwidthBytesPerSec == 0;
}

// The direction takes the lowest bit, so seed 5 yields 10 and 11 and the two directions draw
// differently.
FateSource::FateSource(unsigned int seed, unsigned int direction)
    : base_(Mix((static_cast<std::uint64_t>(seed) << 1 | direction) + kGolden)) {}

DatagramFate FateSource::Decide(std::uint64_t k, const PELU_LinkImpairment &imp) const {
    std::uint64_t state = Mix(base_ ^ (k * kGolden));
    auto next = [&state] {
        state += kGolden;
        return Unit(Mix(state));
    };
    // Draw all four values in this order whatever the rates are; skipping one would shift the
    // later draws of this datagram.
    const double uLoss = next();
    const double uDup = next();
    const double uReorder = next();
    DatagramFate fate;
    fate.jitterFraction = next();
    fate.lost = uLoss < imp.lossRate;
    fate.duplicated = !fate.lost && uDup < imp.duplicateRate;
    fate.reordered = !fate.lost && uReorder < imp.reorderRate;
    return fate;
}

bool Shaper::Admit(const PELU_LinkImpairment &imp, Clock::time_point now, std::size_t bytes,
                   Clock::time_point *departure) {
    if (imp.bandwidthBytesPerSec == 0) {
        *departure = now;
        return true;
    }
    const double rate = static_cast<double>(imp.bandwidthBytesPerSec);
    const double limit = static_cast<double>(imp.queueLimitBytes != 0 ? imp.queueLimitBytes
                                                                      : kDefaultQueueLimitBytes);
    // At 1000 bytes/s, 500 bytes on an idle link leave after 500 ms. Another 500 sent at once find
    // 500 waiting: a limit of 800 refuses them, a limit of 1000 lets them leave at 1000 ms.
    const Clock::time_point start = idleAt_ > now ? idleAt_ : now;
    if (idleAt_ > now) {
        const double waitingNs = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(idleAt_ - now).count());
        const double waitingBytes = waitingNs * rate / 1e9;
        if (waitingBytes + static_cast<double>(bytes) > limit) {
            // A refused datagram uses no link time: idleAt_ stays as it was.
            return false;
        }
    }
    const std::chrono::nanoseconds sendTime(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(bytes) * 1e9 / rate)));
    idleAt_ = start + std::chrono::duration_cast<Clock::duration>(sendTime);
    *departure = idleAt_;
    return true;
}

}  // namespace pelu
