// The bulk transfer that bulk, sweep and udp share, and the bulk scenario.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "measure.h"
#include "scenarios.h"
#include "zorv_pair.h"

namespace {

constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
// Time between budget samples, and the slack RunBulk allows when it drops samples taken after the
// last read. It is divided by kPassMeterSampleMs as integers: with rounds of 2 ms, every 25th
// round takes a budget sample.
constexpr int kSampleMs = 50;

}  // namespace

// A writer thread sends on end 0, a reader thread receives on end 1, and the calling thread
// samples until the reader is done. Both threads are joined before the results are computed. The
// reader closes its end whatever the outcome, so a pair serves one run.
Result RunBulk(StreamPair &pair, const BulkPlan &plan, const LinkSpec &link,
               const std::string &scenario) {
    Result r;
    r.scenario = scenario;
    r.impl = pair.Impl();
    r.mode = r.impl == "tcp" ? -1 : link.mode;
    r.loss = link.loss;
    r.dup = link.dup;
    r.reorder = link.reorder;
    r.delay_ms = link.delayMs;
    r.jitter_ms = link.jitterMs;
    r.bandwidth_Bps = link.bandwidthBps;
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the peers did not connect";
        return r;
    }
    ResetPeakRss();

    std::atomic<uint64_t> written{0};
    std::atomic<bool> writing{true}, readerDone{false}, aborted{false};
    // These plain variables need no lock: one thread writes them, and this function reads them
    // after joining that thread.
    bool writeOk = true, finishOk = true, endSeen = false;
    std::string sentHex, gotHex;
    // The benchmark's own CPU (measure.h): the writer's over its life, the
    // reader's up to its last read, the sampler's over its loop.
    double writerOwnCpu = 0, readerOwnCpu = 0;
    std::atomic<uint64_t> received{0};
    std::mutex lastMutex;
    double lastReadAt = 0, cpuAtLastRead = 0;
    auto *zorv = dynamic_cast<ZorvPair *>(&pair);

    const auto start = BenchClock::now();
    const double cpu0 = ProcessCpuSeconds();

    std::thread writer([&] {
        Sha256 digest;
        std::vector<char> buf(kWriteChunk);
        uint64_t offset = 0;
        while (offset < plan.bytes && !aborted) {
            // A limit of 0 or less means none. Stopping here is a normal end: the run is judged
            // against what was written, not against plan.bytes.
            if (plan.maxSeconds > 0 && SecondsSince(start) >= plan.maxSeconds) break;
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(kWriteChunk, plan.bytes - offset));
            // The content depends on the offset alone, so the expected digest of a stream cut at
            // any length can be worked out later.
            FillFromPattern(offset, buf.data(), n);
            digest.Add(buf.data(), n);
            if (!pair.WaitForRoom(0) ||
                !InTransport([&] { return pair.Write(0, buf.data(), n); })) {
                writeOk = false;
                break;
            }
            offset += n;
            written = offset;
        }
        sentHex = digest.Hex();
        writing = false;
        writerOwnCpu = ThreadOwnCpuSeconds();
        if (writeOk && !aborted) finishOk = InTransport([&] { return pair.FinishSending(0); });
    });

    std::thread reader([&] {
        Sha256 digest;
        std::vector<char> buf(kReadChunk);
        while (!aborted) {
            // The 200 ms limit brings the loop back to its check of aborted when no data comes; a
            // timeout matches none of the branches below and just reads again.
            const long n = InTransport([&] { return pair.Read(1, buf.data(), buf.size(), 200); });
            if (n > 0) {
                digest.Add(buf.data(), static_cast<size_t>(n));
                received += static_cast<uint64_t>(n);
                // Time and CPU are taken again with each piece of data, so the values left at the
                // end belong to the last one. The wait for the end of the stream and the closing
                // stay out of the figures.
                const double cpu = ProcessCpuSeconds();
                std::lock_guard<std::mutex> lock(lastMutex);
                lastReadAt = SecondsSince(start);
                cpuAtLastRead = cpu;
                readerOwnCpu = ThreadOwnCpuSeconds();
            } else if (n == kReadEnd) {
                endSeen = true;
                break;
            } else if (n == kReadFailed) {
                break;
            }
        }
        gotHex = digest.Hex();
        InTransport([&] {
            pair.CloseReceiving(1);
            return 0;
        });
        readerDone = true;
    });

    // Rounds every 2 ms, the budget every 50 ms.
    std::vector<BulkSample> samples;
    PassMeter passes;
    uint64_t lastReceived = 0;
    double lastT = 0;
    // This thread has done other work before, so its CPU is taken as a difference; the writer and
    // the reader are new threads and start from zero.
    const double samplerCpu0 = ThreadOwnCpuSeconds();
    for (int tick = 1; !readerDone; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPassMeterSampleMs));
        const double t = SecondsSince(start);
        // writing goes false once the writer has left its loop, so the time spent finishing the
        // stream stays out of the pass rate.
        if (zorv != nullptr && writing) passes.Sample(zorv->channel(0, 0), t);
        if (tick % (kSampleMs / kPassMeterSampleMs) != 0) continue;
        double budget = 0, rate = 0;
        if (pair.Budget(0, &budget, &rate)) {
            const uint64_t got = received;
            samples.push_back({t, budget, rate, got});
            // Samples come 50 ms apart or a little more, so about every fourth writes a line. The
            // goodput in it covers the bytes since the previous line, not since the start.
            if (plan.series != nullptr && t - lastT >= 0.2) {
                std::fprintf(plan.series, "%s %.3f %.0f %.4f %.4f\n", plan.seriesTag.c_str(), t,
                             rate, budget * 1280 / 1e6,
                             static_cast<double>(got - lastReceived) / 1e6 / (t - lastT));
                lastReceived = got;
                lastT = t;
            }
        }
        if (t > plan.deadline && !aborted) {
            // Set before Abort, so a thread that Abort releases finds the flag and leaves its
            // loop. The sampling goes on until the reader has reported itself done.
            aborted = true;
            pair.Abort();
        }
    }
    const double samplerOwnCpu = ThreadOwnCpuSeconds() - samplerCpu0;
    reader.join();
    // The writer may still be inside a transport call. After a cut, Abort is thus called twice,
    // and implementations must allow that.
    if (aborted && writer.joinable()) pair.Abort();
    writer.join();
    if (plan.series != nullptr) std::fflush(plan.series);

    const TransferStats st = pair.Stats(0);
    r.bytes = received;
    r.seconds = lastReadAt;
    r.goodput_MBps = r.seconds > 0 ? static_cast<double>(r.bytes) / 1e6 / r.seconds : 0;
    const double ownCpu = writerOwnCpu + readerOwnCpu + samplerOwnCpu;
    // CPU of the process up to the last read, less the benchmark's own: 0.30 s in total with 0.10
    // s of its own leaves 0.20 s, which over 64 MB is 0.0031 s per MB.
    r.cpu_s = cpuAtLastRead - cpu0 - ownCpu;
    r.Set("bench_cpu_s", ownCpu);
    r.Set("passes_per_s", passes.PassesPerSecond());
    r.cpu_s_per_MB = r.bytes > 0 ? r.cpu_s / (static_cast<double>(r.bytes) / 1e6) : kNone;
    r.peak_rss_MB = PeakRssMB();
    r.datagrams = st.datagrams;
    r.retransmissions = st.retransmissions;
    double budgetSum = 0, rateSum = 0;
    int counted = 0;
    for (const BulkSample &s : samples) {
        // Samples are in order of time, so the first late one ends the loop. With the last read at
        // 2.00 s, a sample at 2.04 s counts and one at 2.06 s does not.
        if (s.t > r.seconds + kSampleMs / 1000.0) break;
        budgetSum += s.segmentsPerSecond;
        rateSum += s.nRate;
        ++counted;
    }
    if (counted > 0) {
        r.ceiling_MBps = budgetSum / counted * 1280 / 1e6;
        r.avg_nRate = rateSum / counted;
    }
    if (plan.samples != nullptr) *plan.samples = samples;
    const bool complete = received == written && endSeen && sentHex == gotHex;
    r.ok = writeOk && finishOk && !aborted && complete;
    r.Set("completed", aborted ? 0 : 1);
    // A cut replaces the verdict above. The two digests would differ merely because the tail is
    // missing, so the received bytes are compared with the digest of a pattern of that length.
    if (aborted) {
        // Too slow is a result, not an error: what did arrive must be intact.
        r.ok = gotHex == PatternDigest(received);
        r.note = "stopped after " + std::to_string(static_cast<int>(plan.deadline)) +
                 " s, not finished; " + (r.ok ? "what arrived is intact" : "DATA CORRUPTED");
    } else if (!writeOk) {
        r.note = "a write failed";
    } else if (!complete) {
        r.note = received == written ? "DATA CORRUPTED (digest differs)" : "stream incomplete";
    } else if (!finishOk) {
        r.note = "close failed";
    }
    return r;
}

namespace {

// The single-channel figures of docs/benchmarks.md (64 MB on a clean link
// in mode 2, warm; the median of three runs), which later versions must not
// fall below. The margins cover the spread of those three runs.
constexpr double kBaselineMB = 64;
constexpr double kBaselineCeilingFraction = 0.984;
constexpr double kBaselineCpuSPerMB = 0.00273;
// Subtracted from the fraction, while kCpuMargin multiplies: the limits are 0.974 of the ceiling
// and about 0.00314 s of CPU per MB.
constexpr double kFractionMargin = 0.01;
constexpr double kCpuMargin = 1.15;

void ReportBulkTarget(Reporter &rep, const Result &r, double mb, const LinkSpec &link) {
    const std::string what = "single channel not worse than docs/benchmarks.md";
    if (mb != kBaselineMB || !link.Clean() || !link.Fast() || r.impl != "zorv") {
        std::fprintf(rep.text(),
                     "  target: %s: not checked (the baseline is 64 MB on a clean link in mode "
                     "2)\n",
                     what.c_str());
        return;
    }
    const double fraction = r.goodput_MBps / r.ceiling_MBps;
    const bool met = r.ok && fraction >= kBaselineCeilingFraction - kFractionMargin &&
                     r.cpu_s_per_MB <= kBaselineCpuSPerMB * kCpuMargin;
    ReportTarget(rep, "bulk", what, met,
                 FmtPct(fraction) + " of ceiling against " + FmtPct(kBaselineCeilingFraction) +
                     ", " + Fmt(r.cpu_s_per_MB * 1e3, 2) + " ms CPU per MB against " +
                     Fmt(kBaselineCpuSPerMB * 1e3, 2) + "; margins 1 point and 15 %");
}

}  // namespace

void ScenarioBulk(const BenchOptions &o, Reporter &rep) {
    const double mb = o.sizeMB > 0 ? o.sizeMB : (o.quick ? 8 : (o.link.Fast() ? 64 : 16));
    BulkPlan plan;
    plan.bytes = static_cast<uint64_t>(mb * 1e6);
    // 30 s plus the time the data takes at 0.2 MB/s: 350 s for 64 MB, 70 s for 8 MB.
    plan.deadline = 30 + mb / 0.2;
    std::FILE *series = nullptr;
    if (!o.seriesPath.empty()) series = std::fopen(o.seriesPath.c_str(), "w");
    if (series != nullptr) std::fputs("# impl t_s nRate ceiling_MBps goodput_MBps\n", series);

    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nbulk: %.0f MB on one channel, mode %u, loss %.1f %%, dup %.1f %%, reorder "
                 "%.1f %%, delay %u ms, jitter %u ms, bandwidth %s\n",
                 mb, o.link.mode, o.link.loss * 100, o.link.dup * 100, o.link.reorder * 100,
                 o.link.delayMs, o.link.jitterMs,
                 o.link.bandwidthBps == 0 ? "unlimited"
                                          : (Fmt(o.link.bandwidthBps / 1e6, 2) + " MB/s").c_str());
    Table t(out, {{"impl", 9},
                  {"MB/s", 8},
                  {"ceiling", 8},
                  {"of ceil", 8},
                  {"vs zorv", 8},
                  {"cpu s/MB", 9},
                  {"x copy", 7},
                  {"rss MB", 7},
                  {"retrans", 8},
                  {"passes/s", 8},
                  {"bench s", 7},
                  {"ok", 4}});
    double zorvGoodput = kNone;
    Result warm;
    const double copy = CopySecondsPerMB();
    // Takes over the pair, runs it and reports it. The warm ZORV run has to come first, because
    // the peers' ratios compare its goodput with theirs.
    auto run = [&](std::unique_ptr<StreamPair> pair, bool cold = false) {
        plan.series = pair->Impl() == "zorv" && !cold ? series : nullptr;
        plan.seriesTag = pair->Impl();
        Result r = RunBulk(*pair, plan, o.link, "bulk");
        pair.reset();
        r.Set("copy_s_per_MB", copy);
        if (r.impl == "zorv") r.Set("warm", cold ? 0 : 1);
        // A cold run must not replace the figures the peers and the target are measured against.
        if (r.impl == "zorv" && !cold) {
            zorvGoodput = r.goodput_MBps;
            warm = r;
        }
        t.Row({cold ? "zorv cold" : r.impl, Fmt(r.goodput_MBps), Fmt(r.ceiling_MBps),
               FmtPct(r.goodput_MBps / r.ceiling_MBps),
               r.impl == "zorv" ? "" : Ratio(zorvGoodput, r.goodput_MBps), Fmt(r.cpu_s_per_MB, 4),
               Fmt(r.cpu_s_per_MB / copy, 0), Fmt(r.peak_rss_MB, 0), Fmt(r.retransmissions, 0),
               Fmt(r.Extra("passes_per_s"), 1), Fmt(r.Extra("bench_cpu_s"), 2),
               r.ok ? "yes" : "NO"});
        if (!r.ok) std::fprintf(out, "  %s: %s\n", r.impl.c_str(), r.note.c_str());
        rep.Add(r);
    };
    run(MakeZorvPair(o.link));
    if (o.link.Fast() && o.cold) run(MakeZorvPair(o.link, 1, false), true);
    if (o.peers) {
#if defined(ZORV_BENCH_HAVE_USRSCTP)
        run(MakeSctpPair(o.link));
#endif
        // MakeTcpPair takes no link settings, so TCP is compared only on a clean link.
        if (o.link.Clean()) run(MakeTcpPair());
    }
    if (series != nullptr) std::fclose(series);
    std::fprintf(out,
                 "  ceiling: the budget's segments a second (nBurst per pass x 50 passes, "
                 "averaged over the run) x 1280 bytes; vs zorv: ZORV's goodput / the peer's\n"
                 "  passes/s: passes the send worker made (its rate steps, 50 passes apart, "
                 "timed from outside); cpu: the process less bench s, the benchmark's own "
                 "threads outside the transport's calls\n");
    ReportBulkTarget(rep, warm, mb, o.link);
}
