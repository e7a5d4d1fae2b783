// Two peers in one process: a loopback session pair and the channels that
// both ends open on it, plus helpers that move a stream through them.
#pragma once

#include <PELUAPIs.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZORVAPIs.h"

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 64-bit FNV-1a, enough to tell two streams apart.
uint64_t StreamHash(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

// A lossy link: the impairment of one direction.
PELU_LinkImpairment Lossy(double loss, double dup, double reorder, unsigned delayMs);

class LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the session pair (closing any earlier one).
    void MakeLink(const PELU_LoopbackConfig &config);
    void MakeCleanLink(uint8_t mode = 2);
    // Both ends call ZORV_Create on chid at the same time; returns the ids.
    std::pair<int, int> OpenPair(uint8_t chid, int32_t timeout = 5000);

    // Both ends call ZORV_Destroy at the same time (each waits for the
    // other's FIN); expects both to return 0.
    void DestroyPair(int a, int b);

    int sidA_ = -1;
    int sidB_ = -1;
};

// Writes `data` to channel `id` in pieces of `chunk` bytes.
void WriteAll(int id, const std::vector<uint8_t> &data, size_t chunk);
// Reads until `expected` bytes arrived, the stream ended, or `seconds` passed.
// Returns what was read; *endCode gets the final error code if the stream
// ended before (or 0).
std::vector<uint8_t> ReadStream(int id, size_t expected, int seconds, int *endCode = nullptr);
// Reads until ZORV_ER_END_OF_DATA or ZORV_ER_CHANNEL_STOPPED.
std::vector<uint8_t> ReadToEnd(int id, int seconds, int *endCode);
