// zorv_stress: for a bounded time, several threads run random scenarios over
// loopback links with random impairments: open channels on both ends, stream
// data both ways with ordinary and urgent writes, read with random sizes and
// time limits, check status, inject a fault (peer close, channel off, failing
// writes or reads, link changes), destroy. It checks that no call hangs past
// its limit (call_watch), that every result is one the header documents, and
// that every byte read is the right byte of the peer's stream at its offset.
// The library's calling rules are kept: a channel id is used only between
// its ZORV_Create and its ZORV_Destroy, each channel is destroyed once, one
// channel per session and ChID, and ZORV_Initialize/DeInitialize run alone.
//
// Usage: zorv_stress [--seconds N] [--seed S] [--threads T]
// The seed is printed; the same seed repeats every random decision (timing
// still differs from run to run). Exit status 1 on any failed check.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZORVAPIs.h"
#include "stress/call_watch.h"
#include "stress/checked_calls.h"
#include "stress/scenario.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    double seconds = 20;
    uint64_t seed = 0;
    int threads = 4;
};

bool ParseOptions(int argc, char **argv, Options *o) {
    o->seed =
        std::random_device{}() ^ static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--seconds") {
            o->seconds = std::atof(argv[i + 1]);
        } else if (key == "--seed") {
            o->seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (key == "--threads") {
            o->threads = std::atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o->seconds > 0 && o->threads > 0;
}

// Calls on a library that is not initialised.
void CheckUninitialised() {
    char byte = 0;
    ChannelStatus status{};
    const int results[] = {ZORV_Read(0, &byte, 1, 0),     ZORV_Write(0, &byte, 1),
                           ZORV_Status_Check(0, &status), ZORV_Destroy(0),
                           ZORV_Create(0, 10, 1),         ZORV_DeInitialize()};
    for (int r : results) {
        if (r != ZORV_ER_NOT_INITIALIZED) Fail("a call before ZORV_Initialize returned %d", r);
    }
    if (ZORV_GetZORVApiVer() != 0x01030700) Fail("ZORV_GetZORVApiVer is wrong");
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!ParseOptions(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: zorv_stress [--seconds N] [--seed S] [--threads T]\n");
        return 2;
    }
    gSeed = opt.seed;
    std::printf("zorv_stress: seed %llu, %.0f s, %d threads\n",
                static_cast<unsigned long long>(opt.seed), opt.seconds, opt.threads);
    std::fflush(stdout);
    CallWatchStart(opt.seed);
    std::mt19937_64 rng(opt.seed);
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(opt.seconds));
    // Rounds of a few seconds, each with its own table size, so initialising
    // and de-initialising run between them (with no other call running).
    const double round = std::max(2.5, opt.seconds / 4);
    for (int r = 0; Clock::now() < end; ++r) {
        CheckUninitialised();
        // A small table makes opens run out of slots now and then.
        const uint32_t table = rng() % 3 == 0 ? 16u : 128u;
        if (ZORV_Set_Max_Channel_Number(table) != static_cast<int>(table)) {
            Fail("ZORV_Set_Max_Channel_Number(%u) failed", table);
        }
        if (ZORV_Set_Max_Channel_Number(ZORV_MAX_CHANNEL_LIMIT + 1) != ZORV_ER_INVALID_ARGUMENT) {
            Fail("a table above the limit was accepted");
        }
        if (ZORV_Initialize() != static_cast<int>(table)) Fail("ZORV_Initialize failed");
        if (ZORV_Initialize() != ZORV_ER_ALREADY_INITIALIZED) Fail("initialised twice");
        const auto roundEnd =
            std::min(end, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(round)));
        std::vector<std::thread> workers;
        for (int t = 0; t < opt.threads; ++t) {
            workers.emplace_back([seed = rng(), roundEnd] {
                std::mt19937_64 local(seed);
                while (Clock::now() < roundEnd) RunScenario(local());
            });
        }
        for (auto &w : workers) w.join();
        if (ZORV_DeInitialize() != 0) Fail("ZORV_DeInitialize failed");
    }
    CallWatchStop();
    ZORV_Set_Max_Channel_Number(128);
    PrintScenarioCounts();
    std::printf("zorv_stress: %llu calls, %d failures\n",
                static_cast<unsigned long long>(gCalls.load()), gFailures.load());
    return gFailures.load() == 0 ? 0 : 1;
}
