// Many channels on one session pair. Sustained transfers (512 MB in total
// by default), several runs per channel count, each aggregate against the
// best aggregate of any count in the same invocation: a summed budget of
// 128 channels is a number no machine reaches, so it says nothing. And what
// idle open channels cost, beside the same number of bare sleeping threads.
#include <ZORVAPIs.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "measure.h"
#include "platform/platform.h"
#include "scenarios.h"
#include "session/session_binding.h"
#include "transmit/send_worker.h"
#include "zorv_pair.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kSampleMs = 100;
// Control datagrams at the close of a sending end: the FIN, the
// acknowledgement of the peer's FIN, QUIT.
constexpr double kCloseDatagrams = 3;

Result Base(const std::string &scenario, int count, const LinkSpec &link) {
    Result r;
    r.scenario = scenario;
    r.impl = "zorv";
    r.mode = link.mode;
    r.loss = link.loss;
    r.delay_ms = link.delayMs;
    r.channels = count;
    r.Set("cpus", UsableCpus());
    return r;
}

// One sustained transfer of totalBytes spread over `count` channels.
// controlPerChannelSecond: the datagrams an open, silent sending end writes
// a second (heartbeats and acknowledgements of the peer's), measured by the
// idle case; they are not retransmissions.
Result RunChannels(int count, uint64_t totalBytes, const LinkSpec &link, double deadline,
                   double controlPerChannelSecond) {
    Result r = Base("channels", count, link);
    ZorvPair pair(link, 1, count);
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the channels did not open";
        return r;
    }
    ResetPeakRss();
    const auto n = static_cast<size_t>(count);
    const uint64_t each = totalBytes / static_cast<uint64_t>(count);
    std::atomic<int> failures{0}, readersLeft{count};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    // What had arrived when the first channel had all its bytes: the
    // aggregate while every channel still ran, apart from the tail, where
    // fewer channels finish what slower ones left.
    std::atomic<bool> firstDone{false};
    double firstDoneAt = -1;
    uint64_t receivedAtFirstDone = 0;
    // Per reader: when its channel had all its bytes, the process CPU then,
    // and the reader's own CPU up to then. Per writer: its own CPU.
    std::vector<double> doneAt(n, -1), cpuAtDone(n, 0), readerOwn(n, 0), writerOwn(n, 0);
    PELU_LinkCounters c0{};
    PELU_Loopback_GetCounters(pair.sid(0), &c0);
    const auto start = BenchClock::now();
    const double cpu0 = ProcessCpuSeconds();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < n; ++k) {
        const int ki = static_cast<int>(k);
        threads.emplace_back([&, k, ki] {
            std::vector<char> buf(kChunk);
            bool ok = true;
            for (uint64_t done = 0; done < each && ok && !stop;) {
                const size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), each - done));
                FillFromPattern(done, buf.data(), len);
                ok = ZorvWaitForRoom(pair.channel(ki, 0)) &&
                     InTransport([&] { return pair.WriteOn(ki, 0, buf.data(), len); });
                done += len;
            }
            writerOwn[k] = ThreadOwnCpuSeconds();
            if (!ok || (!stop && !InTransport([&] { return pair.FinishOn(ki, 0); }))) ++failures;
        });
        threads.emplace_back([&, k, ki] {
            std::vector<char> buf(kChunk);
            uint64_t got = 0;
            bool intact = true;
            while (!stop) {
                const long len =
                    InTransport([&] { return pair.ReadOn(ki, 1, buf.data(), buf.size(), 1000); });
                if (len > 0) {
                    if (!MatchesPattern(got, buf.data(), static_cast<size_t>(len))) intact = false;
                    got += static_cast<uint64_t>(len);
                    received += static_cast<uint64_t>(len);
                    if (got == each) {
                        doneAt[k] = SecondsSince(start);
                        cpuAtDone[k] = ProcessCpuSeconds();
                        if (!firstDone.exchange(true)) {
                            firstDoneAt = doneAt[k];
                            receivedAtFirstDone = received.load();
                        }
                    }
                    readerOwn[k] = ThreadOwnCpuSeconds();
                } else if (len != kReadTimeout) {
                    if (len != kReadEnd || got != each || !intact) ++failures;
                    break;
                }
            }
            if (stop && !intact) ++failures;
            InTransport([&] {
                pair.CloseOn(ki, 1);
                return 0;
            });
            --readersLeft;
        });
    }
    std::vector<double> budgets;
    double cutAt = -1, cpuAtCut = 0;
    const double samplerCpu0 = ThreadOwnCpuSeconds();
    while (readersLeft > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
        double b = 0, rate = 0;
        if (!stop && pair.TotalBudget(0, &b, &rate)) budgets.push_back(b);
        if (!stop && SecondsSince(start) > deadline) {
            // Too slow is a result: stop, and count what arrived.
            cutAt = SecondsSince(start);
            cpuAtCut = ProcessCpuSeconds();
            stop = true;
            pair.Abort();
        }
    }
    const double samplerOwn = ThreadOwnCpuSeconds() - samplerCpu0;
    for (auto &th : threads) th.join();
    const double end = SecondsSince(start);
    PELU_LinkCounters c1{};
    PELU_Loopback_GetCounters(pair.sid(0), &c1);
    r.bytes = received;
    double cpuEnd = cpuAtCut;
    r.seconds = cutAt;
    if (cutAt < 0) {
        const size_t last =
            static_cast<size_t>(std::max_element(doneAt.begin(), doneAt.end()) - doneAt.begin());
        r.seconds = doneAt[last];
        cpuEnd = cpuAtDone[last];
    }
    r.goodput_MBps = r.seconds > 0 ? static_cast<double>(r.bytes) / 1e6 / r.seconds : 0;
    if (firstDoneAt > 0) {
        r.Set("first_done_s", firstDoneAt);
        r.Set("all_running_MBps", static_cast<double>(receivedAtFirstDone) / 1e6 / firstDoneAt);
    }
    double own = samplerOwn;
    for (size_t k = 0; k < n; ++k) own += readerOwn[k] + writerOwn[k];
    r.cpu_s = cpuEnd - cpu0 - own;
    r.cpu_s_per_MB = r.cpu_s / (static_cast<double>(r.bytes) / 1e6);
    r.Set("bench_cpu_s", own);
    r.peak_rss_MB = PeakRssMB();
    const TransferStats st = pair.Stats(0);
    const double control = count * (controlPerChannelSecond * end + kCloseDatagrams);
    r.datagrams = static_cast<double>(c1.sent - c0.sent);
    r.Set("segments", st.segments);
    // Tells a segment sent again because the link lost it from one whose
    // answer was only late.
    r.Set("link_dropped", static_cast<double>(c1.dropped - c0.dropped));
    r.Set("control_datagrams", control);
    r.retransmissions = std::max(0.0, r.datagrams - st.segments - control);
    r.Set("retransmission_fraction", r.retransmissions / st.segments);
    if (!budgets.empty()) {
        double b = 0;
        for (double v : budgets) b += v;
        r.Set("budget_sum_MBps", b / static_cast<double>(budgets.size()) * 1280 / 1e6);
    }
    r.Set("completed", cutAt < 0 ? 1 : 0);
    r.ok = failures == 0;
    if (!r.ok) r.note = std::to_string(failures.load()) + " channels failed or arrived corrupted";
    if (cutAt >= 0)
        r.note += (r.note.empty() ? "" : "; ") + std::string("stopped after ") +
                  std::to_string(static_cast<int>(deadline)) + " s, not finished";
    return r;
}

// The same number of threads as `count` open channel pairs have, doing
// nothing but sleeping as the workers do: per channel end one thread in
// 20 ms sleeps (the send worker's pass) and one waiting 1 s at a time (the
// receive worker's blocking read). They run beside the idle channels, so
// that both are measured over the same seconds: apart, a change in the
// machine's load between the two windows moved the ratio by up to 0.7.
// Each starts at a random point of its period, as the idle channels' workers
// do (RunIdle): threads that wake at the same moments share the cost of a
// wake, and bare threads started one after another in a loop woke within
// 50 us of another in nine wakes of ten, against half of the workers' wakes
// at 16 pairs, which made their wakes the cheaper ones.
class BareThreads {
  public:
    explicit BareThreads(int count) {
        const auto n = static_cast<size_t>(2 * count);
        // Draws of their own, apart from each other's and the channels'.
        const std::vector<uint32_t> passPhase =
            PhaseDelaysUs(n, ZORV_PASS_SLEEP_MS * 1000, kZorvOpenPhaseSeed + 1);
        const std::vector<uint32_t> readPhase =
            PhaseDelaysUs(n, ZORV_READ_TIMEOUT_MS * 1000, kZorvOpenPhaseSeed + 2);
        for (size_t i = 0; i < n; ++i) {
            threads_.emplace_back([this, delay = passPhase[i]] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                while (!stop_) PlatformSleepMs(ZORV_PASS_SLEEP_MS);
            });
            threads_.emplace_back([this, delay = readPhase[i]] {
                std::unique_lock<std::mutex> lock(m_);
                if (!stop_) cv_.wait_for(lock, std::chrono::microseconds(delay));
                while (!stop_) cv_.wait_for(lock, std::chrono::milliseconds(ZORV_READ_TIMEOUT_MS));
            });
        }
        for (auto &th : threads_) {
            clockid_t id{};
            if (pthread_getcpuclockid(th.native_handle(), &id) == 0) clocks_.push_back(id);
        }
    }
    ~BareThreads() {
        {
            // Under the lock, so that no waiter misses it between its test
            // and its wait.
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto &th : threads_) th.join();
    }
    BareThreads(const BareThreads &) = delete;
    BareThreads &operator=(const BareThreads &) = delete;

    // Their CPU so far, and whether every thread's clock could be read.
    bool CpuSeconds(double *out) const {
        double sum = 0;
        for (clockid_t id : clocks_) {
            double seconds = 0;
            if (!ClockCpuSeconds(id, &seconds)) return false;
            sum += seconds;
        }
        *out = sum;
        return clocks_.size() == threads_.size();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::vector<clockid_t> clocks_;
};

Result RunIdle(int count, double seconds, const LinkSpec &link) {
    Result r = Base("channels_idle", count, link);
    // Each end opens at a random moment of a read wait, so that both its
    // passes and its heartbeats fall at random points of their periods.
    ZorvPair pair(link, 1, count, true, ZORV_READ_TIMEOUT_MS * 1000);
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the channels did not open";
        return r;
    }
    BareThreads bare(count);
    // Let the bare threads reach their first sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ResetPeakRss();
    PELU_LinkCounters c0{}, c1{};
    PELU_Loopback_GetCounters(pair.sid(0), &c0);
    double bare0 = 0, bare1 = 0;
    const bool bareOk0 = bare.CpuSeconds(&bare0);
    const double cpu0 = ProcessCpuSeconds();
    const double own0 = ThreadCpuSeconds();
    const auto start = BenchClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    r.seconds = SecondsSince(start);
    const double own = ThreadCpuSeconds() - own0;
    const double cpu = ProcessCpuSeconds() - cpu0;
    const bool bareOk1 = bare.CpuSeconds(&bare1);
    PELU_Loopback_GetCounters(pair.sid(0), &c1);
    if (!bareOk0 || !bareOk1) {
        r.ok = false;
        r.note = "the bare threads' CPU clocks could not be read";
    }
    // The process less the bare threads and this thread's reading of their
    // clocks: ZORV's workers and the link's.
    const double bareCpu = bare1 - bare0;
    const double perSecond = (cpu - bareCpu - own) / r.seconds;
    r.cpu_s = perSecond * r.seconds;
    r.peak_rss_MB = PeakRssMB();
    r.Set("idle_cpu_s_per_s", perSecond);
    r.Set("idle_cpu_s_per_s_per_channel", perSecond / count);
    r.Set("bare_threads_cpu_s_per_s", bareCpu / r.seconds);
    r.Set("vs_bare_threads", perSecond / (bareCpu / r.seconds));
    r.datagrams = static_cast<double>(c1.sent - c0.sent);
    r.Set("control_per_channel_s", r.datagrams / r.seconds / count);
    pair.CloseAll();
    return r;
}

// Takes a copy, so the caller's vector keeps its order whatever Summarise does to its argument.
double Median(std::vector<double> v) {
    return Summarise(v).median;
}

// Beside the target, which holds every run to the best single run of any
// count (and so to the luckiest of the others' runs): the median of 128
// channels against the best median of a count.
void ReportMedianComparison(std::FILE *out, const std::vector<Result> &runs) {
    std::map<int, std::vector<double>> byCount;
    for (const Result &r : runs) byCount[r.channels].push_back(r.goodput_MBps);
    if (byCount.count(128) == 0) return;
    int bestCount = 0;
    double bestMedian = 0;
    for (const auto &[count, goodput] : byCount) {
        const double m = Median(goodput);
        if (m > bestMedian) {
            bestMedian = m;
            bestCount = count;
        }
    }
    if (bestMedian <= 0) return;
    std::fprintf(out,
                 "  medians: 128 channels at %.2f of the best median, %d channels at %.2f MB/s\n",
                 Median(byCount[128]) / bestMedian, bestCount, bestMedian);
}

void ReportChannelsTarget(Reporter &rep, const std::vector<Result> &runs) {
    int met = 0, seen = 0;
    std::string detail;
    for (const Result &r : runs) {
        if (r.channels != 128) continue;
        ++seen;
        const double vsBest = r.Extra("vs_best");
        const double retr = r.Extra("retransmission_fraction");
        if (r.ok && vsBest >= 0.9 && retr < 0.01) ++met;
        detail += (detail.empty() ? "" : "; ") + Fmt(vsBest, 2) + " of best, " + FmtPct(retr);
    }
    const std::string what =
        "128 channels at >= 0.9 of the best aggregate, retransmissions < 1 % of segments";
    if (seen == 0) {
        std::fprintf(rep.text(), "  target: %s: not checked (128 channels not run)\n",
                     what.c_str());
        return;
    }
    ReportTarget(rep, "channels", what, met == seen,
                 std::to_string(met) + " of " + std::to_string(seen) + " runs on " +
                     std::to_string(UsableCpus()) + " CPUs: " + detail);
    ReportMedianComparison(rep.text(), runs);
}

}  // namespace

void ScenarioChannels(const BenchOptions &o, Reporter &rep) {
    const double mb = o.sizeMB > 0 ? o.sizeMB : (o.quick ? 16 : 512);
    const double idle = o.quick ? 1 : 5;
    const int runs = o.runs > 0 ? o.runs : (o.quick ? 1 : 3);
    std::vector<int> counts = o.counts;
    if (counts.empty())
        counts = o.quick ? std::vector<int>{1, 16} : std::vector<int>{1, 16, 32, 64, 128};
    // A collapsed case moves some 5 MB/s; beyond that it is cut.
    const double deadline = 60 + mb / 2;
    const LinkSpec link = o.link;
    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nchannels: %.0f MB in total over N channels at once on one session pair, mode "
                 "%u, %d runs each\n",
                 mb, link.mode, runs);

    // Idle first: its control datagrams a second are subtracted from the
    // transfers' retransmissions.
    std::vector<Result> idles;
    for (int count : counts) {
        idles.push_back(RunIdle(count, idle, link));
    }
    std::vector<Result> all;
    for (size_t c = 0; c < counts.size(); ++c) {
        for (int run = 0; run < runs; ++run) {
            Result r = RunChannels(counts[c], static_cast<uint64_t>(mb * 1e6), link, deadline,
                                   idles[c].Extra("control_per_channel_s"));
            r.Set("run", run + 1);
            all.push_back(r);
        }
    }
    double best = 0;
    for (const Result &r : all) best = std::max(best, r.goodput_MBps);
    for (Result &r : all) {
        r.Set("vs_best", r.goodput_MBps / best);
        rep.Add(r);
    }

    Table t(out, {{"channels", 8},
                  {"min MB/s", 9},
                  {"median", 8},
                  {"max", 8},
                  {"vs best", 7},
                  {"all on", 8},
                  {"retr %", 8},
                  {"segments", 9},
                  {"cpu ms/MB", 9},
                  {"bench s", 7},
                  {"rss MB", 7},
                  {"ok", 3}});
    for (int count : counts) {
        std::vector<double> goodput, vsBest, allOn, retr, segments, cpu, bench, rss;
        bool ok = true;
        for (const Result &r : all) {
            if (r.channels != count) continue;
            goodput.push_back(r.goodput_MBps);
            vsBest.push_back(r.Extra("vs_best"));
            if (const double a = r.Extra("all_running_MBps"); !std::isnan(a)) allOn.push_back(a);
            retr.push_back(r.Extra("retransmission_fraction"));
            segments.push_back(r.Extra("segments"));
            cpu.push_back(r.cpu_s_per_MB);
            bench.push_back(r.Extra("bench_cpu_s"));
            rss.push_back(r.peak_rss_MB);
            ok = ok && r.ok;
            if (!r.note.empty()) std::fprintf(out, "  %d channels: %s\n", count, r.note.c_str());
        }
        const Percentiles g = Summarise(goodput);
        t.Row({std::to_string(count), Fmt(goodput.front()), Fmt(g.median), Fmt(g.max),
               Fmt(Median(vsBest)), allOn.empty() ? "-" : Fmt(Median(allOn)),
               Fmt(Median(retr) * 100, 3), Fmt(Median(segments), 0), Fmt(Median(cpu) * 1e3, 2),
               Fmt(Median(bench), 2), Fmt(Median(rss), 0), ok ? "yes" : "NO"});
    }
    std::fprintf(out,
                 "  MB/s: aggregate goodput over the runs (min, median, max); vs best: median "
                 "against the best aggregate of any count here (%.2f MB/s); all on: the "
                 "aggregate until the first channel had all its bytes, while all N still ran "
                 "(median); retr: datagrams sent "
                 "less the segments and the heartbeat traffic of the idle case, per segment; "
                 "cpu: the process less bench s, the benchmark's own threads outside ZORV's "
                 "calls (medians)\n",
                 best);
    ReportChannelsTarget(rep, all);

    Table it(out, {{"channels", 8},
                   {"idle cpu %", 10},
                   {"per pair", 9},
                   {"bare thr %", 10},
                   {"vs bare", 7},
                   {"ok", 3}});
    for (Result &i : idles) {
        it.Row({std::to_string(i.channels), Fmt(i.Extra("idle_cpu_s_per_s") * 100, 2),
                Fmt(i.Extra("idle_cpu_s_per_s_per_channel") * 100, 3) + "%",
                Fmt(i.Extra("bare_threads_cpu_s_per_s") * 100, 2),
                Ratio(i.Extra("idle_cpu_s_per_s"), i.Extra("bare_threads_cpu_s_per_s")),
                i.ok ? "yes" : "NO"});
        if (!i.ok) std::fprintf(out, "  idle: %s\n", i.note.c_str());
        rep.Add(i);
    }
    std::fprintf(out,
                 "  idle cpu: CPU of the process per second of wall time with N open, silent "
                 "channel pairs (both ends here), less the bare threads; bare thr: the same "
                 "number of threads doing nothing but the workers' sleeps (4 per pair: 20 ms "
                 "sleeps and 1 s waits), running beside them over the same seconds\n");
}
