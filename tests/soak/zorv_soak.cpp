// zorv_soak: integrity of long transfers over impaired loopback links.
//
//   zorv_soak --short [--seed S]   a table of edge cases, then random cases
//                                  until about 25 s have passed (CTest, label
//                                  soak)
//   zorv_soak --long [--seed S] [--bytes N] [--jobs J]
//                                  random cases until N bytes (default 1 GiB)
//                                  were moved and verified (scripts/soak.sh)
//
// Every case runs on its own loopback pair with several channels at once and
// compares each stream's SHA-256 and length with what was written; a random
// case draws loss (0 to 30 %), duplication, reordering, delay, jitter and
// bandwidth caps from its seed, in session mode 2 or 0. Exit status 1 when any
// case fails; each failing case prints its seed, so `--long --seed S --bytes 1`
// repeats its link decisions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZORVAPIs.h"
#include "soak/soak_case.h"

namespace {

using Clock = std::chrono::steady_clock;

PELU_LinkImpairment Link(double loss, double dup, double reorder, unsigned delay, unsigned jitter,
                         unsigned bandwidth = 0, unsigned queueLimit = 0) {
    PELU_LinkImpairment imp{};
    imp.lossRate = loss;
    imp.duplicateRate = dup;
    imp.reorderRate = reorder;
    imp.delayMs = delay;
    imp.jitterMs = jitter;
    imp.bandwidthBytesPerSec = bandwidth;
    imp.queueLimitBytes = queueLimit;
    return imp;
}

SoakCase Edge(const char *name, uint8_t mode, PELU_LinkImpairment aToB, PELU_LinkImpairment bToA,
              int channels, uint64_t bytes, bool backwards, unsigned seed) {
    SoakCase c;
    c.name = name;
    c.mode = mode;
    c.aToB = aToB;
    c.bToA = bToA;
    c.channels = channels;
    c.bytes = bytes;
    c.backwards = backwards;
    c.seed = seed;
    c.timeLimit = 120;
    return c;
}

// The corners that random seeds may take long to reach.
std::vector<SoakCase> EdgeCases() {
    const PELU_LinkImpairment clean{};
    return {
        Edge("clean-4ch-both-ways", 2, clean, clean, 4, 2u << 20, true, 1),
        Edge("loss-30-both-ways", 2, Link(0.3, 0, 0, 1, 0), Link(0.3, 0, 0, 1, 0), 2, 512u << 10,
             true, 2),
        Edge("dup-reorder-jitter", 2, Link(0.05, 0.1, 0.1, 5, 20), Link(0.05, 0.1, 0.1, 5, 20), 3,
             1u << 20, true, 3),
        Edge("bandwidth-tail-drop", 2, Link(0.01, 0, 0, 0, 0, 4u << 20, 64u << 10),
             Link(0.01, 0, 0, 0, 0, 4u << 20, 64u << 10), 2, 2u << 20, false, 4),
        Edge("asymmetric", 2, Link(0.2, 0.02, 0.05, 20, 10), clean, 2, 1u << 20, true, 5),
        Edge("mode0-clean", 0, clean, clean, 2, 512u << 10, true, 6),
        Edge("mode0-lossy", 0, Link(0.1, 0.05, 0.05, 2, 5), Link(0.1, 0.05, 0.05, 2, 5), 2,
             256u << 10, false, 7),
    };
}

struct Options {
    bool longRun = false;
    unsigned seed = 0;
    uint64_t bytes = 1ull << 30;
    int jobs = 3;
};

bool Parse(int argc, char **argv, Options *o) {
    o->seed = static_cast<unsigned>(std::random_device{}());
    bool mode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--short" || a == "--long") {
            o->longRun = a == "--long";
            mode = true;
        } else if (a == "--seed" && hasValue) {
            o->seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--bytes" && hasValue) {
            o->bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--jobs" && hasValue) {
            o->jobs = std::max(1, std::atoi(argv[++i]));
        } else {
            return false;
        }
    }
    return mode;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!Parse(argc, argv, &opt)) {
        std::fprintf(stderr,
                     "usage: zorv_soak --short [--seed S]\n"
                     "       zorv_soak --long [--seed S] [--bytes N] [--jobs J]\n");
        return 2;
    }
    std::printf("zorv_soak: %s, seed %u\n", opt.longRun ? "long" : "short", opt.seed);
    std::fflush(stdout);
    if (ZORV_Initialize() <= 0) {
        std::fprintf(stderr, "zorv_soak: ZORV_Initialize failed\n");
        return 1;
    }

    // The short run starts no case after 20 s, so CI stays near 30 s.
    const auto start = Clock::now();
    const auto lastStart = start + std::chrono::seconds(20);
    std::vector<SoakCase> edges = opt.longRun ? std::vector<SoakCase>{} : EdgeCases();
    std::mutex mutex;
    size_t nextEdge = 0;
    unsigned nextSeed = opt.seed;
    uint64_t moved = 0;
    uint64_t planned = 0;
    int cases = 0;
    int failed = 0;
    // Hands out the next case, or false when the run is complete.
    auto next = [&](SoakCase *c) {
        std::lock_guard<std::mutex> lock(mutex);
        if (nextEdge < edges.size()) {
            *c = edges[nextEdge++];
            return true;
        }
        if (opt.longRun ? planned >= opt.bytes : Clock::now() > lastStart) return false;
        *c = RandomSoakCase(nextSeed++, opt.longRun ? 4.0 : 0.25);
        planned += c->bytes * static_cast<uint64_t>(c->channels) * (c->backwards ? 2 : 1);
        return true;
    };
    std::vector<std::thread> jobs;
    for (int j = 0; j < opt.jobs; ++j) {
        jobs.emplace_back([&] {
            SoakCase c;
            while (next(&c)) {
                const SoakResult r = RunSoakCase(c);
                std::lock_guard<std::mutex> lock(mutex);
                ++cases;
                moved += r.bytesMoved;
                if (!r.ok) ++failed;
                std::printf("%s %-22s %6.1f s  %s\n      %s\n", r.ok ? "ok  " : "FAIL",
                            c.name.c_str(), r.seconds, DescribeLink(c).c_str(), r.detail.c_str());
                std::fflush(stdout);
            }
        });
    }
    for (auto &t : jobs) t.join();
    ZORV_DeInitialize();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("zorv_soak: %d cases, %d failed, %.1f MB verified in %.0f s\n", cases, failed,
                static_cast<double>(moved) / 1e6, seconds);
    return failed == 0 && cases > 0 ? 0 : 1;
}
