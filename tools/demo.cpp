/*
 * Sends a reproducible pseudo-random stream between two channels in one process, over a loopback
 * link that loses, repeats, reorders and delays datagrams, then checks that what arrived equals
 * what was sent. A second thread writes and hashes at one end while the calling thread reads and
 * hashes at the other through ReceiveStream. The byte count, both hashes and the way each side
 * ended decide the exit code together.
 */
#include "demo.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "progress.h"
#include "receive_loop.h"
#include "sha256.h"

namespace {

PELU_LinkImpairment Impairment(const DemoOptions &o) {
    PELU_LinkImpairment imp{};
    imp.lossRate = o.loss;
    imp.duplicateRate = o.duplicate;
    imp.reorderRate = o.reorder;
    imp.delayMs = o.delayMs;
    imp.jitterMs = o.jitterMs;
    return imp;
}

}  // namespace

int RunDemo(const DemoOptions &o) {
    // Megabytes are decimal here: 20.0 gives 20,000,000 bytes.
    const uint64_t total = static_cast<uint64_t>(o.megabytes * 1e6);
    PELU_LoopbackConfigEx extended;
    PELU_Loopback_DefaultConfigEx(&extended);
    extended.capturePath = o.capture.empty() ? nullptr : o.capture.c_str();
    // A reference into extended, so the settings below land in the struct that
    // PELU_Loopback_CreateEx receives.
    PELU_LoopbackConfig &config = extended.base;
    // Both directions are impaired alike, so what the receiver sends back suffers as much as the
    // data does.
    config.aToB = Impairment(o);
    config.bToA = Impairment(o);
    config.seed = o.seed;
    config.sessionMode = static_cast<unsigned char>(o.mode);
    int sidA = -1;
    int sidB = -1;
    if (ZORV_Initialize() < 0 || PELU_Loopback_CreateEx(&extended, &sidA, &sidB) != 0) {
        if (o.capture.empty()) {
            std::fprintf(stderr, "zorvcat demo: cannot set up the loopback link\n");
        } else {
            std::fprintf(stderr,
                         "zorvcat demo: cannot set up the loopback link with the capture %s\n",
                         o.capture.c_str());
        }
        return kExitSetup;
    }
    std::fprintf(stderr,
                 "zorvcat demo: %s over a loopback link, loss %.1f %%, duplication %.1f %%, "
                 "reordering %.1f %%, delay %u ms, session mode %u\n",
                 FormatBytes(static_cast<double>(total)).c_str(), o.loss * 100, o.duplicate * 100,
                 o.reorder * 100, o.delayMs, o.mode);
    // Each ZORV_Create waits up to 10 s for the other end, so the two must run at the same time;
    // called one after the other, the first would wait for a peer that has not started.
    auto peer = std::async(std::launch::async, [sidB] { return ZORV_Create(sidB, 10000, 1); });
    const int a = ZORV_Create(sidA, 10000, 1);
    const int b = peer.get();
    if (a < 0 || b < 0) {
        std::fprintf(stderr, "zorvcat demo: the peers did not meet (%d, %d)\n", a, b);
        return kExitNoPeer;
    }

    // The sender writes pseudo-random bytes, keeping at most 8 MB queued.
    Sha256 sent;
    // The lambda works on this function's locals by reference. Only this thread touches sent until
    // sender.get() returns, which is why the hash needs no lock and must not be read earlier.
    auto sender = std::async(std::launch::async, [&] {
        std::mt19937_64 rng(o.seed);
        std::vector<uint64_t> block(8192);
        uint64_t written = 0;
        while (written < total) {
            ChannelStatus status{};
            // The limit is 8,388,608 bytes and is tested before a block is added, so the queue can
            // exceed it by up to one block of 65,536 bytes.
            if (ZORV_Status_Check(a, &status) == 0 && status.nSendQueueBytes > (8u << 20)) {
                usleep(2000);
                continue;
            }
            for (auto &word : block) word = rng();
            // The last block is cut to what remains: 20,000,000 bytes make 305 full blocks
            // (19,988,480 bytes) and one of 11,520.
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(block.size() * 8, total - written));
            if (ZORV_Write(a, reinterpret_cast<const char *>(block.data()),
                           static_cast<int32_t>(n)) != static_cast<int>(n)) {
                return false;
            }
            sent.Add(block.data(), n);
            written += n;
        }
        return ZORV_Destroy(a) == 0;
    });

    Sha256 received;
    ProgressLine progress(o.progress || isatty(STDERR_FILENO) != 0);
    ReceiveSteps steps;
    steps.read = [b](char *buf, uint32_t size) { return ZORV_Read(b, buf, size, 1000); };
    steps.write = [&received](const char *buf, size_t n) {
        received.Add(buf, n);
        return true;
    };
    steps.pause = [](uint32_t ms) { usleep(ms * 1000); };
    // The queue shown is the sending channel's, while total, which hides the outer variable of
    // that name, is what has been received.
    steps.progress = [&](uint64_t total) {
        ChannelStatus status{};
        ZORV_Status_Check(a, &status);
        progress.Update(total, status.nSendQueueBytes);
    };
    const ReceiveOutcome outcome = ReceiveStream(steps, 1 << 16);
    const uint64_t got = outcome.bytes;
    const int end = outcome.result;
    // Taken before the channels close, so the goodput leaves out the closing exchange.
    const double seconds = progress.Elapsed();
    progress.Finish();
    // The sender's close waits for this side's FIN, so close here first.
    ZORV_Destroy(b);
    const bool sendOk = sender.get();
    PELU_LinkCounters counters{};
    PELU_Loopback_GetCounters(sidA, &counters);
    ZORV_DeInitialize();
    PELU_Session_Close(sidA);
    PELU_Session_Close(sidB);

    const std::string sentHash = sent.Hex();
    const std::string gotHash = received.Hex();
    // Equal hashes are not enough: a sender that fails at its first write leaves two equal hashes
    // of nothing, so the byte count and both results are tested too.
    const bool intact = sendOk && got == total && end == ZORV_ER_END_OF_DATA && sentHash == gotHash;
    std::fprintf(stderr,
                 "zorvcat demo: %s in %.2f s, goodput %.2f MB/s, %llu datagrams sent, %llu lost, "
                 "sha256 %s: %s\n",
                 FormatBytes(static_cast<double>(got)).c_str(), seconds,
                 static_cast<double>(got) / 1e6 / seconds,
                 static_cast<unsigned long long>(counters.sent),
                 static_cast<unsigned long long>(counters.dropped), gotHash.substr(0, 16).c_str(),
                 intact ? "intact" : "CORRUPTED OR INCOMPLETE");
    return intact ? kExitOk : kExitCorrupt;
}
