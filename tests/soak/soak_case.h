// One soak case: a loopback pair with the given impairments, several channels
// at once, each carrying a stream from A to B and optionally one back, every
// stream compared by SHA-256 and byte count with what was written.
#pragma once

#include <PELUAPIs.h>

#include <cstdint>
#include <string>

struct SoakCase {
    std::string name;
    uint8_t mode = 2;  // session mode: 2 fast regime, 0 the ~1000 segments/s one
    PELU_LinkImpairment aToB{};
    PELU_LinkImpairment bToA{};
    int channels = 1;
    uint64_t bytes = 0;      // per stream
    bool backwards = false;  // every channel also carries a stream from B to A
    unsigned seed = 0;       // link decisions and stream contents
    double timeLimit = 120;  // seconds before the case counts as stalled
};

struct SoakResult {
    bool ok = false;
    uint64_t bytesMoved = 0;  // over every stream, as verified
    double seconds = 0;
    std::string detail;  // what failed, or a one-line summary
};

// Runs the case on a fresh loopback pair. The library must be initialised.
SoakResult RunSoakCase(const SoakCase &c);

// A case drawn from seed: loss 0 to 30 % (less in mode 0), duplication,
// reordering, delay and jitter, sometimes a bandwidth cap; mode 0 for about
// a third of the seeds; `scale` multiplies the stream sizes.
SoakCase RandomSoakCase(unsigned seed, double scale);

// One line describing the link of a case.
std::string DescribeLink(const SoakCase &c);
