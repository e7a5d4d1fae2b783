/*
 * Sets up two connected sessions in one process and moves reproducible byte streams through the
 * channels opened on them. SetUp initialises the library, a link is then made, and OpenPair needs
 * that link before any stream can flow. Opening and closing run one end on a second thread,
 * because each end waits for the other. The two session ids are shared state: -1 means no session,
 * and TearDown closes whatever is left.
 */
#include "e2e/loopback_pair.h"

#include <chrono>
#include <future>
#include <random>

uint64_t StreamHash(const std::vector<uint8_t> &bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// The sequence of mt19937 is fixed by the C++ standard, so a test can rebuild the expected bytes
// from the seed instead of keeping them.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
    return v;
}

PELU_LinkImpairment Lossy(double loss, double dup, double reorder, unsigned delayMs) {
    PELU_LinkImpairment imp{};
    imp.lossRate = loss;
    imp.duplicateRate = dup;
    imp.reorderRate = reorder;
    imp.delayMs = delayMs;
    return imp;
}

void LoopbackTest::SetUp() {
    ASSERT_GT(ZORV_Initialize(), 0);
}

void LoopbackTest::TearDown() {
    // The library is shut down before the sessions its channels run on are closed.
    ZORV_DeInitialize();
    if (sidA_ >= 0) PELU_Session_Close(sidA_);
    if (sidB_ >= 0) PELU_Session_Close(sidB_);
}

void LoopbackTest::MakeLink(const PELU_LoopbackConfig &config) {
    if (sidA_ >= 0) PELU_Session_Close(sidA_);
    if (sidB_ >= 0) PELU_Session_Close(sidB_);
    ASSERT_EQ(PELU_Loopback_Create(&config, &sidA_, &sidB_), 0);
}

void LoopbackTest::MakeCleanLink(uint8_t mode) {
    PELU_LoopbackConfig config;
    PELU_Loopback_DefaultConfig(&config);
    config.sessionMode = mode;
    MakeLink(config);
}

std::pair<int, int> LoopbackTest::OpenPair(uint8_t chid, int32_t timeout) {
    auto b = std::async(std::launch::async, [&] { return ZORV_Create(sidB_, timeout, chid); });
    const int a = ZORV_Create(sidA_, timeout, chid);
    // b.get() waits for the second thread, so the captured references to timeout and chid stay
    // valid for as long as it runs.
    return {a, b.get()};
}

void LoopbackTest::DestroyPair(int a, int b) {
    auto destroyB = std::async(std::launch::async, [b] { return ZORV_Destroy(b); });
    EXPECT_EQ(ZORV_Destroy(a), 0);
    EXPECT_EQ(destroyB.get(), 0);
}

// The chunk must be above zero, since the loop advances by it. A failed ASSERT leaves only this
// function, so the caller carries on.
void WriteAll(int id, const std::vector<uint8_t> &data, size_t chunk) {
    for (size_t at = 0; at < data.size(); at += chunk) {
        const size_t n = std::min(chunk, data.size() - at);
        const int r = ZORV_Write(id, reinterpret_cast<const char *>(data.data() + at),
                                 static_cast<int32_t>(n));
        ASSERT_EQ(r, static_cast<int>(n)) << "write at " << at;
    }
}

std::vector<uint8_t> ReadStream(int id, size_t expected, int seconds, int *endCode) {
    std::vector<uint8_t> out;
    // The reservation is capped at 64 MiB because ReadToEnd passes SIZE_MAX as the expected size.
    out.reserve(std::min<size_t>(expected, 64u << 20));
    std::vector<char> buf(256 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (endCode != nullptr) *endCode = 0;
    while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
        // The read is not limited to the bytes still expected, so surplus data makes the result
        // longer and shows up in a comparison.
        const int r = ZORV_Read(id, buf.data(), static_cast<uint32_t>(buf.size()), 200);
        if (r > 0) {
            out.insert(out.end(), buf.begin(), buf.begin() + r);
        } else if (r != ZORV_ER_TIMEOUT) {
            if (endCode != nullptr) *endCode = r;
            break;
        }
    }
    return out;
}

std::vector<uint8_t> ReadToEnd(int id, int seconds, int *endCode) {
    // With SIZE_MAX the size never ends the loop. If the deadline does, *endCode stays 0.
    std::vector<uint8_t> out = ReadStream(id, SIZE_MAX, seconds, endCode);
    return out;
}
