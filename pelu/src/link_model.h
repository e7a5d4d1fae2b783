// The decisions a simulated link makes about each datagram, kept free of
// threads and queues so they stay reproducible.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "PELUAPIs.h"

namespace pelu {

using Clock = std::chrono::steady_clock;

inline constexpr unsigned int kDefaultQueueLimitBytes = 256 * 1024;

// Rates must be in [0, 1] (NaN refused).
bool IsValidImpairment(const PELU_LinkImpairment &imp);

// True when datagrams can be handed to the peer inside Write: nothing delays
// or holds them back. Loss and duplication alone do not need the timer.
bool IsInstant(const PELU_LinkImpairment &imp);

struct DatagramFate {
    bool lost = false;
    bool duplicated = false;
    bool reordered = false;
    double jitterFraction = 0.0;  // in [0, 1): share of jitterMs added to the delay
};

// Draws the fate of the k-th datagram of one direction. The draws are a pure
// function of (seed, direction, k): a fixed set of values per datagram taken
// from a splitmix64 stream, so changing one rate at run time does not shift
// the decisions of any other datagram.
class FateSource {
  public:
    FateSource(unsigned int seed, unsigned int direction);
    DatagramFate Decide(std::uint64_t k, const PELU_LinkImpairment &imp) const;

  private:
    std::uint64_t base_;
};

// The bandwidth cap: a link that serialises datagrams at bandwidthBytesPerSec
// behind a FIFO of queueLimitBytes. The FIFO is virtual: its fill level is
// derived from when the link will next be idle.
class Shaper {
  public:
    // When the datagram has left the link, or false for a tail drop. With no
    // cap it leaves at `now`. An idle link accepts even a datagram larger than
    // the queue limit.
    bool Admit(const PELU_LinkImpairment &imp, Clock::time_point now, std::size_t bytes,
               Clock::time_point *departure);

  private:
    Clock::time_point idleAt_{};
};

}  // namespace pelu
