// The per-datagram cost of secure sessions: sealing and opening one record
// (with a cipher handle per record and with one kept open), the replay
// window, and one whole handshake.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/aead.h"
#include "crypto/keys.h"
#include "crypto/noise_handshake.h"
#include "crypto/replay_window.h"

namespace {

using namespace pelu::crypto;

// A full channel datagram's payload.
constexpr std::size_t kRecord = 1300;
const std::uint8_t kKey[32] = {7};

// The counter rises with each record, so no two seals under this key share one. The output buffer
// has kAeadTagSize bytes more than the plaintext to make room for the tag, but throughput counts
// only the 1300 payload bytes.
void BM_AeadSealOneShot(benchmark::State &state) {
    std::vector<std::uint8_t> pt(kRecord, 0x5a), out(kRecord + kAeadTagSize);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        Aead_Seal(kKey, counter++, nullptr, 0, pt.data(), pt.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord));
}
BENCHMARK(BM_AeadSealOneShot);

// The context is set up and closed outside the timed loop, so the gap between this figure and the
// one-shot one shows what per-record setup costs.
void BM_AeadContextSeal(benchmark::State &state) {
    std::vector<std::uint8_t> pt(kRecord, 0x5a), out(kRecord + kAeadTagSize);
    AeadContext ctx;
    AeadContext_Init(&ctx, kKey);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        AeadContext_Seal(&ctx, counter++, nullptr, 0, pt.data(), pt.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    AeadContext_Close(&ctx);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord));
}
BENCHMARK(BM_AeadContextSeal);

void BM_AeadContextOpen(benchmark::State &state) {
    std::vector<std::uint8_t> pt(kRecord, 0x5a), ct(kRecord + kAeadTagSize), out(kRecord);
    AeadContext ctx;
    AeadContext_Init(&ctx, kKey);
    // One record is sealed ahead of the loop and opened again in each pass. Opening must name the
    // counter the record was sealed with, here 1, and the length passed in includes the tag.
    AeadContext_Seal(&ctx, 1, nullptr, 0, pt.data(), pt.size(), ct.data());
    for (auto _ : state) {
        AeadContext_Open(&ctx, 1, nullptr, 0, ct.data(), ct.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    AeadContext_Close(&ctx);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord));
}
BENCHMARK(BM_AeadContextOpen);

void BM_ReplayWindowInOrder(benchmark::State &state) {
    ReplayWindow w;
    ReplayWindow_Reset(&w);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // Each counter is one above the last, so this times the path for new records arriving in
        // order, with no duplicates or late ones. Check comes first, and Accept marks the counter
        // only if Check lets it through.
        if (ReplayWindow_Check(&w, counter)) {
            ReplayWindow_Accept(&w, counter);
        }
        ++counter;
    }
    benchmark::DoNotOptimize(w);
}
BENCHMARK(BM_ReplayWindowInOrder);

// Both sides of Noise_XX: three messages, three DH per side, and the key
// pairs a session without key files makes.
void BM_HandshakeXX(benchmark::State &state) {
    // Nothing is paused inside the loop, so key generation, setup and wiping all count towards the
    // time of one handshake.
    for (auto _ : state) {
        KeyPair s[2];
        KeyPair_Generate(&s[0]);
        KeyPair_Generate(&s[1]);
        NoiseHandshake hs[2];
        for (int i = 0; i < 2; ++i) {
            NoiseConfig cfg;
            cfg.initiator = i == 0;
            // The config holds a pointer into s, which is declared outside this loop and so
            // outlives both handshakes.
            cfg.staticKey = &s[i];
            NoiseHandshake_Init(&hs[i], &cfg);
        }
        std::uint8_t msg[256], payload[64];
        for (std::size_t m = 0; m < kNoiseHandshakeMessages; ++m) {
            std::size_t len = 0, got = 0;
            // The sides take turns by the parity of m: hs[0] writes messages 0 and 2, and hs[1]
            // writes message 1. Each message is read by the other side before the next is written,
            // since the reply builds on it.
            NoiseHandshake_WriteMessage(&hs[m % 2], nullptr, 0, msg, sizeof msg, &len);
            NoiseHandshake_ReadMessage(&hs[1 - m % 2], msg, len, payload, sizeof payload, &got);
        }
        TransportKeys keys;
        NoiseHandshake_Split(&hs[0], &keys);
        benchmark::DoNotOptimize(keys);
        NoiseHandshake_Wipe(&hs[0]);
        NoiseHandshake_Wipe(&hs[1]);
    }
}
BENCHMARK(BM_HandshakeXX);

}  // namespace
