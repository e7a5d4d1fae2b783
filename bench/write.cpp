// ZORV_Write alone: large writes in one call and in 1 KB calls, with a peer
// that never reads. The library queues everything, so the time per MB must
// not grow with the size.
#include <ZORVAPIs.h>

#include <vector>

#include "measure.h"
#include "scenarios.h"
#include "zorv_pair.h"

namespace {

// Each measurement opens its own pair, so bytes still queued from one size can't slow the next.
// The data buffer must hold at least `bytes`, and `call` must not be 0, since the loop advances by
// it.
Result WriteOnce(const LinkSpec &link, size_t bytes, size_t call, const std::vector<char> &data) {
    Result r;
    r.scenario = "write";
    r.impl = "zorv";
    r.mode = link.mode;
    r.bytes = bytes;
    r.Set("call_bytes", static_cast<double>(call));
    ZorvPair pair(link, 1, 1);
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the peers did not connect";
        return r;
    }
    ResetPeakRss();
    const int id = pair.channel(0, 0);
    // The calling thread's CPU alone is measured, so the figure leaves out the send workers.
    const double cpu0 = ThreadCpuSeconds();
    const auto start = BenchClock::now();
    for (size_t at = 0; at < bytes; at += call) {
        // The last piece shrinks to what is left. The largest write, 256 << 20 = 268435456 bytes,
        // still fits an int32_t.
        const auto n = static_cast<int32_t>(std::min(call, bytes - at));
        if (ZORV_Write(id, data.data() + at, n) != n) {
            r.ok = false;
            r.note = "ZORV_Write failed";
            break;
        }
    }
    r.seconds = SecondsSince(start);
    r.cpu_s = ThreadCpuSeconds() - cpu0;
    // Rates use 10^6 bytes, while the sizes come in units of 2^20: the 1 MB row divides by
    // 1.048576.
    const double mb = static_cast<double>(bytes) / 1e6;
    r.goodput_MBps = mb / r.seconds;
    r.Set("s_per_MB", r.seconds / mb);
    r.Set("writer_cpu_s_per_MB", r.cpu_s / mb);
    r.cpu_s_per_MB = r.cpu_s / mb;
    ChannelStatus status{};
    // Read while the pair is still open, because its destructor closes both ends on return.
    ZORV_Status_Check(id, &status);
    r.Set("queued_MB", static_cast<double>(status.nSendQueueBytes) / 1e6);
    r.peak_rss_MB = PeakRssMB();
    return r;
}

}  // namespace

void ScenarioWrite(const BenchOptions &o, Reporter &rep) {
    std::vector<size_t> sizes = {1, 4, 16, 64, 256};
    if (o.quick) sizes = {1, 4, 16};
    LinkSpec link = o.link;
    // Only the session mode survives from the options; loss, delay, bandwidth and seed return to
    // the LinkSpec defaults.
    link = LinkSpec{};
    link.mode = o.link.mode;
    // One buffer serves all sizes, so the list must stay ascending: back() is taken as the
    // largest.
    std::vector<char> data(sizes.back() << 20);
    for (size_t at = 0; at < data.size(); at += 1 << 20)
        FillFromPattern(at, data.data() + at, 1 << 20);
    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nwrite: ZORV_Write of 1 MB to %zu MB, in one call and in 1 KB calls; the peer "
                 "never reads\n",
                 sizes.back());
    Table t(out, {{"MB", 5},
                  {"call", 7},
                  {"seconds", 8},
                  {"ms/MB", 7},
                  {"cpu ms/MB", 9},
                  {"vs median", 9},
                  {"rss MB", 7},
                  {"ok", 3}});
    // 0 marks a single call of the whole size and is replaced by `bytes` before WriteOnce sees it.
    for (size_t call : {size_t{0}, size_t{1024}}) {
        // Rows wait here until every size has run, as the ratios need the median: 0.6 ms/MB
        // against a median of 0.5 gives 1.20.
        std::vector<Result> rows;
        std::vector<double> perMB;
        for (size_t mb : sizes) {
            const size_t bytes = mb << 20;
            rows.push_back(WriteOnce(link, bytes, call == 0 ? bytes : call, data));
            perMB.push_back(rows.back().Extra("s_per_MB"));
        }
        // The median as the reference: the smallest write takes well under a
        // millisecond, too short to stand alone.
        const double median = Summarise(perMB).median;
        for (size_t i = 0; i < rows.size(); ++i) {
            Result &r = rows[i];
            const double v = r.Extra("s_per_MB");
            r.Set("vs_median", v / median);
            t.Row({std::to_string(sizes[i]), call == 0 ? "one" : "1 KB", Fmt(r.seconds, 3),
                   Fmt(v * 1e3, 3), Fmt(r.cpu_s_per_MB * 1e3, 3), Ratio(v, median),
                   Fmt(r.peak_rss_MB, 0), r.ok ? "yes" : "NO"});
            if (!r.ok) std::fprintf(out, "  %s\n", r.note.c_str());
            rep.Add(r);
        }
    }
    std::fprintf(out,
                 "  vs median: time per MB against the median of the sizes, same kind of "
                 "call (flat: 1.00x)\n");
}
