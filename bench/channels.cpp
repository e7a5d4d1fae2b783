// Many channels on one session pair: aggregate goodput and CPU, and what
// idle open channels cost.
#include <ZORVAPIs.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "measure.h"
#include "scenarios.h"
#include "zorv_pair.h"

namespace {

Result RunChannels(int count, uint64_t totalBytes, const LinkSpec &link) {
    Result r;
    r.scenario = "channels";
    r.impl = "zorv";
    r.mode = link.mode;
    r.loss = link.loss;
    r.delay_ms = link.delayMs;
    r.channels = count;
    ZorvPair pair(link, 1, count);
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the channels did not open";
        return r;
    }
    ResetPeakRss();
    const uint64_t each = totalBytes / static_cast<uint64_t>(count);
    std::atomic<int> failures{0}, readersLeft{count};
    std::atomic<uint64_t> received{0};
    std::atomic<double> lastReadAt{0}, cpuAtLast{0};
    const auto start = BenchClock::now();
    const double cpu0 = ProcessCpuSeconds();
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k) {
        threads.emplace_back([&, k] {
            std::vector<char> buf(64 * 1024);
            FillFromPattern(0, buf.data(), buf.size());
            for (uint64_t done = 0; done < each;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), each - done));
                if (!pair.WriteOn(k, 0, buf.data(), n)) {
                    ++failures;
                    return;
                }
                done += n;
            }
            if (!pair.FinishOn(k, 0)) ++failures;
        });
        threads.emplace_back([&, k] {
            std::vector<char> buf(64 * 1024);
            std::vector<char> expect(64 * 1024);
            uint64_t got = 0;
            bool intact = true;
            for (;;) {
                const long n = pair.ReadOn(k, 1, buf.data(), buf.size(), 1000);
                if (n > 0) {
                    // Each 64 KiB write starts the pattern again.
                    for (long i = 0; i < n;) {
                        const size_t at =
                            static_cast<size_t>((got + static_cast<uint64_t>(i)) % expect.size());
                        const size_t take =
                            std::min<size_t>(static_cast<size_t>(n - i), expect.size() - at);
                        if (std::memcmp(buf.data() + i, TestPattern().data() + at, take) != 0)
                            intact = false;
                        i += static_cast<long>(take);
                    }
                    got += static_cast<uint64_t>(n);
                    received += static_cast<uint64_t>(n);
                    lastReadAt = SecondsSince(start);
                    cpuAtLast = ProcessCpuSeconds();
                } else if (n != kReadTimeout) {
                    if (n != kReadEnd || got != each || !intact) ++failures;
                    break;
                }
                if (SecondsSince(start) > 600) {
                    ++failures;
                    break;
                }
            }
            pair.CloseOn(k, 1);
            --readersLeft;
        });
    }
    std::vector<double> budgets, rates;
    while (readersLeft > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double b = 0, rate = 0;
        if (pair.TotalBudget(0, &b, &rate)) {
            budgets.push_back(b);
            rates.push_back(rate);
        }
    }
    for (auto &th : threads) th.join();
    r.bytes = received;
    r.seconds = lastReadAt;
    r.goodput_MBps = static_cast<double>(r.bytes) / 1e6 / r.seconds;
    r.cpu_s = cpuAtLast - cpu0;
    r.cpu_s_per_MB = r.cpu_s / (static_cast<double>(r.bytes) / 1e6);
    r.peak_rss_MB = PeakRssMB();
    const TransferStats st = pair.Stats(0);
    r.datagrams = st.datagrams;
    r.retransmissions = st.retransmissions;
    if (!budgets.empty()) {
        double b = 0, rate = 0;
        for (size_t i = 0; i < budgets.size(); ++i) {
            b += budgets[i];
            rate += rates[i];
        }
        r.ceiling_MBps = b / static_cast<double>(budgets.size()) * 1280 / 1e6;
        r.avg_nRate = rate / static_cast<double>(budgets.size());
    }
    r.ok = failures == 0;
    if (!r.ok) r.note = std::to_string(failures.load()) + " channels failed or arrived corrupted";
    return r;
}

Result RunIdle(int count, double seconds, const LinkSpec &link) {
    Result r;
    r.scenario = "channels_idle";
    r.impl = "zorv";
    r.mode = link.mode;
    r.channels = count;
    ZorvPair pair(link, 1, count);
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the channels did not open";
        return r;
    }
    ResetPeakRss();
    const double cpu0 = ProcessCpuSeconds();
    const auto start = BenchClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    r.seconds = SecondsSince(start);
    r.cpu_s = ProcessCpuSeconds() - cpu0;
    r.peak_rss_MB = PeakRssMB();
    r.Set("idle_cpu_s_per_s", r.cpu_s / r.seconds);
    r.Set("idle_cpu_s_per_s_per_channel", r.cpu_s / r.seconds / count);
    const TransferStats st = pair.Stats(0);
    r.datagrams = st.datagrams;
    return r;
}

}  // namespace

void ScenarioChannels(const BenchOptions &o, Reporter &rep) {
    const double mb = o.sizeMB > 0 ? o.sizeMB : (o.quick ? 16 : 128);
    const double idle = o.quick ? 1 : 5;
    LinkSpec link = o.link;
    std::FILE *out = rep.text();
    std::fprintf(
        out, "\nchannels: %.0f MB in total over N channels at once on one session pair, mode %u\n",
        mb, link.mode);
    Table t(out, {{"channels", 8},
                  {"MB/s", 8},
                  {"ceiling", 8},
                  {"of ceil", 8},
                  {"cpu s/MB", 9},
                  {"rss MB", 7},
                  {"retrans", 8},
                  {"idle cpu %", 10},
                  {"per chan", 9},
                  {"ok", 3}});
    for (int count : {1, 16, 128}) {
        Result r = RunChannels(count, static_cast<uint64_t>(mb * 1e6), link);
        rep.Add(r);
        Result i = RunIdle(count, idle, link);
        rep.Add(i);
        t.Row({std::to_string(count), Fmt(r.goodput_MBps), Fmt(r.ceiling_MBps),
               FmtPct(r.goodput_MBps / r.ceiling_MBps), Fmt(r.cpu_s_per_MB, 4),
               Fmt(r.peak_rss_MB, 0), Fmt(r.retransmissions, 0),
               Fmt(i.Extra("idle_cpu_s_per_s") * 100, 2),
               Fmt(i.Extra("idle_cpu_s_per_s_per_channel") * 100, 3) + "%",
               r.ok && i.ok ? "yes" : "NO"});
        if (!r.ok) std::fprintf(out, "  %s\n", r.note.c_str());
        if (!i.ok) std::fprintf(out, "  idle: %s\n", i.note.c_str());
    }
    std::fprintf(out,
                 "  idle cpu: CPU time of the whole process per second of wall time with N open, "
                 "silent channel pairs (both ends in this process)\n");
}
