// The bulk transfer that bulk, sweep and udp share, and the bulk scenario.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "measure.h"
#include "scenarios.h"

namespace {

constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
constexpr int kSampleMs = 50;

}  // namespace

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
    bool writeOk = true, finishOk = true, endSeen = false;
    std::string sentHex, gotHex;
    double writerCheckCpu = 0, readerCheckCpu = 0;
    std::atomic<uint64_t> received{0};
    std::mutex lastMutex;
    double lastReadAt = 0, cpuAtLastRead = 0;

    const auto start = BenchClock::now();
    const double cpu0 = ProcessCpuSeconds();

    std::thread writer([&] {
        StreamDigest digest;
        std::vector<char> buf(kWriteChunk);
        double fillCpu = 0;
        uint64_t offset = 0;
        while (offset < plan.bytes && !aborted) {
            if (plan.maxSeconds > 0 && SecondsSince(start) >= plan.maxSeconds) break;
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(kWriteChunk, plan.bytes - offset));
            const double c0 = ThreadCpuSeconds();
            FillFromPattern(offset, buf.data(), n);
            fillCpu += ThreadCpuSeconds() - c0;
            digest.Add(buf.data(), n);
            if (!pair.Write(0, buf.data(), n)) {
                writeOk = false;
                break;
            }
            offset += n;
            written = offset;
        }
        sentHex = digest.Hex();
        writerCheckCpu = digest.CpuSeconds() + fillCpu;
        writing = false;
        if (writeOk && !aborted) finishOk = pair.FinishSending(0);
    });

    std::thread reader([&] {
        StreamDigest digest;
        std::vector<char> buf(kReadChunk);
        while (!aborted) {
            const long n = pair.Read(1, buf.data(), buf.size(), 200);
            if (n > 0) {
                digest.Add(buf.data(), static_cast<size_t>(n));
                received += static_cast<uint64_t>(n);
                const double cpu = ProcessCpuSeconds();
                std::lock_guard<std::mutex> lock(lastMutex);
                lastReadAt = SecondsSince(start);
                cpuAtLastRead = cpu;
            } else if (n == kReadEnd) {
                endSeen = true;
                break;
            } else if (n == kReadFailed) {
                break;
            }
        }
        gotHex = digest.Hex();
        readerCheckCpu = digest.CpuSeconds();
        pair.CloseReceiving(1);
        readerDone = true;
    });

    std::vector<BulkSample> samples;
    uint64_t lastReceived = 0;
    double lastT = 0;
    while (!readerDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
        const double t = SecondsSince(start);
        double budget = 0, rate = 0;
        if (pair.Budget(0, &budget, &rate)) {
            const uint64_t got = received;
            samples.push_back({t, budget, rate, got});
            if (plan.series != nullptr && t - lastT >= 0.2) {
                std::fprintf(plan.series, "%s %.3f %.0f %.4f %.4f\n", plan.seriesTag.c_str(), t,
                             rate, budget * 1280 / 1e6,
                             static_cast<double>(got - lastReceived) / 1e6 / (t - lastT));
                lastReceived = got;
                lastT = t;
            }
        }
        if (t > plan.deadline && !aborted) {
            aborted = true;
            pair.Abort();
        }
    }
    reader.join();
    if (aborted && writer.joinable()) pair.Abort();
    writer.join();
    if (plan.series != nullptr) std::fflush(plan.series);

    const TransferStats st = pair.Stats(0);
    r.bytes = received;
    r.seconds = lastReadAt;
    r.goodput_MBps = r.seconds > 0 ? static_cast<double>(r.bytes) / 1e6 / r.seconds : 0;
    r.cpu_s = cpuAtLastRead - cpu0 - writerCheckCpu - readerCheckCpu;
    r.cpu_s_per_MB = r.bytes > 0 ? r.cpu_s / (static_cast<double>(r.bytes) / 1e6) : kNone;
    r.peak_rss_MB = PeakRssMB();
    r.datagrams = st.datagrams;
    r.retransmissions = st.retransmissions;
    double budgetSum = 0, rateSum = 0;
    int counted = 0;
    for (const BulkSample &s : samples) {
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

void ScenarioBulk(const BenchOptions &o, Reporter &rep) {
    const double mb = o.sizeMB > 0 ? o.sizeMB : (o.quick ? 8 : (o.link.mode == 2 ? 64 : 16));
    BulkPlan plan;
    plan.bytes = static_cast<uint64_t>(mb * 1e6);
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
                  {"ok", 4}});
    std::vector<std::unique_ptr<StreamPair>> pairs;
    double zorvGoodput = kNone;
    const double copy = CopySecondsPerMB();
    auto run = [&](std::unique_ptr<StreamPair> pair, bool cold = false) {
        plan.series = pair->Impl() == "zorv" && !cold ? series : nullptr;
        plan.seriesTag = pair->Impl();
        Result r = RunBulk(*pair, plan, o.link, "bulk");
        pair.reset();
        r.Set("copy_s_per_MB", copy);
        if (r.impl == "zorv") r.Set("warm", cold ? 0 : 1);
        if (r.impl == "zorv" && !cold) zorvGoodput = r.goodput_MBps;
        t.Row({cold ? "zorv cold" : r.impl, Fmt(r.goodput_MBps), Fmt(r.ceiling_MBps),
               FmtPct(r.goodput_MBps / r.ceiling_MBps),
               r.impl == "zorv" ? "" : Ratio(zorvGoodput, r.goodput_MBps), Fmt(r.cpu_s_per_MB, 4),
               Fmt(r.cpu_s_per_MB / copy, 0), Fmt(r.peak_rss_MB, 0), Fmt(r.retransmissions, 0),
               r.ok ? "yes" : "NO"});
        if (!r.ok) std::fprintf(out, "  %s: %s\n", r.impl.c_str(), r.note.c_str());
        rep.Add(r);
    };
    run(MakeZorvPair(o.link));
    if (o.link.mode == 2 && o.cold) run(MakeZorvPair(o.link, 1, false), true);
    if (o.peers) {
#if defined(ZORV_BENCH_HAVE_USRSCTP)
        run(MakeSctpPair(o.link));
#endif
        if (o.link.Clean()) run(MakeTcpPair());
    }
    if (series != nullptr) std::fclose(series);
    std::fprintf(out,
                 "  ceiling: the budget's segments a second (nBurst per pass x 50 passes, "
                 "averaged over the run) x 1280 bytes; vs zorv: ZORV's goodput / the peer's\n");
}
