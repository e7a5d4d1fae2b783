// One-way latency of small messages at a low rate, and the round trip of an
// echo over a lossy, jittery link.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "measure.h"
#include "scenarios.h"

namespace {

constexpr size_t kMessage = 64;

// Both ends run in this process, so a time taken at the sender can be compared with NowNs() at the
// receiver.
struct Stamp {
    uint64_t seq;
    int64_t sentNs;
};

// Bytes 0 to 7 hold seq, 8 to 15 the time, and the other 48 a fixed filler. Equal stamps thus give
// equal messages, which lets Echo rebuild a message and compare all of it. out must have room for
// kMessage bytes.
void Encode(const Stamp &s, char *out) {
    std::memset(out, 0x5A, kMessage);
    std::memcpy(out, &s.seq, sizeof s.seq);
    std::memcpy(out + 8, &s.sentNs, sizeof s.sentNs);
}

Stamp Decode(const char *in) {
    Stamp s{};
    std::memcpy(&s.seq, in, sizeof s.seq);
    std::memcpy(&s.sentNs, in + 8, sizeof s.sentNs);
    return s;
}

// Reads whole messages from `side` and calls `each` for every one, until
// `count` have come, the stream ends or `stop` is set. Returns the count.
template <class Each>
uint64_t ReadMessages(StreamPair &pair, int side, uint64_t count, const std::atomic<bool> &stop,
                      Each &&each) {
    std::vector<char> buf(4096);
    // A read can end in the middle of a message. Of 150 bytes, two messages are handed over and 22
    // bytes wait here for the next read.
    std::vector<char> partial;
    uint64_t seen = 0;
    while (seen < count && !stop) {
        // The 100 ms limit makes the loop look at stop even when nothing arrives.
        const long n = InTransport([&] { return pair.Read(side, buf.data(), buf.size(), 100); });
        if (n == kReadTimeout) continue;
        if (n < 0) break;
        partial.insert(partial.end(), buf.begin(), buf.begin() + n);
        size_t at = 0;
        // count is tested between reads, not here: if one read completes more messages than were
        // asked for, all of them are handed over and counted.
        for (; partial.size() - at >= kMessage; at += kMessage) {
            each(Decode(partial.data() + at), partial.data() + at);
            ++seen;
        }
        partial.erase(partial.begin(), partial.begin() + static_cast<long>(at));
    }
    return seen;
}

Result Base(const std::string &scenario, const StreamPair &pair, const LinkSpec &link) {
    Result r;
    r.scenario = scenario;
    r.impl = pair.Impl();
    r.mode = r.impl == "tcp" ? -1 : link.mode;
    r.loss = link.loss;
    r.delay_ms = link.delayMs;
    r.jitter_ms = link.jitterMs;
    return r;
}

// The calling thread sends on side 0 at a fixed pace while a reader thread measures on side 1. The
// pair is aborted at the end, also after a good run, so treat it as used up.
Result OneWay(StreamPair &pair, const LinkSpec &link, uint64_t count, int intervalMs) {
    Result r = Base("latency", pair, link);
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the peers did not connect";
        return r;
    }
    ResetPeakRss();
    std::atomic<bool> stop{false};
    // Belongs to the reader until it is joined; meanwhile this thread follows progress through
    // arrived.
    std::vector<double> ms;
    std::atomic<uint64_t> arrived{0};
    bool ordered = true;
    // The benchmark's own CPU (measure.h): the reader's, this thread's.
    double readerOwn = 0;
    const double mainOwn0 = ThreadOwnCpuSeconds();
    const double cpu0 = ProcessCpuSeconds();
    const auto start = BenchClock::now();
    std::thread reader([&] {
        uint64_t expect = 0;
        ReadMessages(pair, 1, count, stop, [&](const Stamp &s, const char *) {
            ms.push_back(static_cast<double>(NowNs() - s.sentNs) / 1e6);
            // expect advances with every message, right or wrong, and ordered is never set back,
            // so one lost message marks the whole run.
            if (s.seq != expect++) ordered = false;
            ++arrived;
        });
        readerOwn = ThreadOwnCpuSeconds();
    });
    char msg[kMessage];
    bool writeOk = true;
    for (uint64_t i = 0; i < count && writeOk; ++i) {
        Encode({i, NowNs()}, msg);
        writeOk = InTransport([&] { return pair.Write(0, msg, kMessage); });
        // Due times count from start, so slow writes do not add up: with a 50 ms interval the
        // message with i = 3 is due at 150 ms, however long the earlier ones took.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(intervalMs) * (i + 1));
    }
    // Everything should have arrived a few seconds after the last message.
    const auto deadline = BenchClock::now() + std::chrono::seconds(30);
    // The arrival of all messages ends the wait early; after a failed write there is nothing to
    // wait for.
    while (arrived < count && BenchClock::now() < deadline && writeOk) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // First stop, then Abort, then the join: the reader leaves through the flag or through a
    // failed read, and ms and readerOwn may be read after that.
    stop = true;
    pair.Abort();
    reader.join();
    r.seconds = SecondsSince(start);
    // readerOwn is final after the join. The calling thread's share is a difference, because it
    // has done other work before this run.
    const double own = readerOwn + ThreadOwnCpuSeconds() - mainOwn0;
    r.cpu_s = ProcessCpuSeconds() - cpu0 - own;
    r.Set("bench_cpu_s", own);
    r.peak_rss_MB = PeakRssMB();
    r.bytes = ms.size() * kMessage;
    // This reflects the pace, not what the transport could carry: 400 messages of 64 bytes over
    // some 20 s are about 0.0013 MB/s.
    r.goodput_MBps = static_cast<double>(r.bytes) / 1e6 / r.seconds;
    const uint64_t got = ms.size();
    const Percentiles p = Summarise(ms);
    r.Set("messages", static_cast<double>(got));
    r.Set("interval_ms", intervalMs);
    r.Set("median_ms", p.median);
    r.Set("p99_ms", p.p99);
    r.Set("max_ms", p.max);
    r.Set("mean_ms", p.mean);
    r.ok = writeOk && got == count && ordered;
    if (!r.ok) r.note = "messages lost, late or out of order";
    return r;
}

// Three threads take part: the caller sends from side 0, echo returns the bytes from side 1, and
// reader times them back on side 0. The sender's stamp travels both ways unchanged, so a single
// clock gives the round trip.
Result Echo(StreamPair &pair, const LinkSpec &link, uint64_t count, int intervalMs) {
    Result r = Base("echo", pair, link);
    if (!pair.ok()) {
        r.ok = false;
        r.note = "the peers did not connect";
        return r;
    }
    ResetPeakRss();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> back{0};
    std::vector<double> rtt;
    bool intact = true;
    // The benchmark's own CPU (measure.h): both readers', this thread's.
    double echoOwn = 0, readerOwn = 0;
    const double mainOwn0 = ThreadOwnCpuSeconds();
    const double cpu0 = ProcessCpuSeconds();
    const auto start = BenchClock::now();
    std::thread echo([&] {
        ReadMessages(pair, 1, count, stop, [&](const Stamp &, const char *raw) {
            // A failed echo sets stop, which ends both read loops and the wait below.
            if (!InTransport([&] { return pair.Write(1, raw, kMessage); })) stop = true;
        });
        echoOwn = ThreadOwnCpuSeconds();
    });
    std::thread reader([&] {
        uint64_t expect = 0;
        ReadMessages(pair, 0, count, stop, [&](const Stamp &s, const char *raw) {
            rtt.push_back(static_cast<double>(NowNs() - s.sentNs) / 1e6);
            char again[kMessage];
            // A damaged filler shows up against a message rebuilt from the received stamp, a
            // damaged seq against expect.
            Encode(s, again);
            if (s.seq != expect++ || std::memcmp(again, raw, kMessage) != 0) intact = false;
            ++back;
        });
        readerOwn = ThreadOwnCpuSeconds();
    });
    char msg[kMessage];
    bool writeOk = true;
    for (uint64_t i = 0; i < count && writeOk; ++i) {
        Encode({i, NowNs()}, msg);
        writeOk = InTransport([&] { return pair.Write(0, msg, kMessage); });
        std::this_thread::sleep_until(start + std::chrono::milliseconds(intervalMs) * (i + 1));
    }
    const auto deadline = BenchClock::now() + std::chrono::seconds(60);
    while (back < count && BenchClock::now() < deadline && writeOk && !stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    pair.Abort();
    echo.join();
    reader.join();
    r.seconds = SecondsSince(start);
    const double own = echoOwn + readerOwn + ThreadOwnCpuSeconds() - mainOwn0;
    r.cpu_s = ProcessCpuSeconds() - cpu0 - own;
    r.Set("bench_cpu_s", own);
    r.peak_rss_MB = PeakRssMB();
    const uint64_t got = rtt.size();
    r.bytes = got * kMessage;
    const Percentiles p = Summarise(rtt);
    r.Set("messages", static_cast<double>(got));
    r.Set("interval_ms", intervalMs);
    r.Set("rtt_mean_ms", p.mean);
    r.Set("rtt_median_ms", p.median);
    r.Set("rtt_p99_ms", p.p99);
    r.Set("rtt_max_ms", p.max);
    r.ok = writeOk && got == count && intact;
    if (!r.ok) r.note = "echoes lost, corrupted or out of order";
    return r;
}

}  // namespace

void ScenarioLatency(const BenchOptions &o, Reporter &rep) {
    // At one message every 50 ms, 400 messages take 20 s per transport and 40 take 2 s.
    const uint64_t count = o.quick ? 40 : 400;
    const int interval = 50;
    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nlatency: %llu messages of 64 bytes, one every %d ms, ZORV_Write to the peer's "
                 "ZORV_Read; mode %u, loss %.1f %%, delay %u ms\n",
                 static_cast<unsigned long long>(count), interval, o.link.mode, o.link.loss * 100,
                 o.link.delayMs);
    Table t(out, {{"impl", 8},
                  {"median ms", 9},
                  {"p99 ms", 8},
                  {"max ms", 8},
                  {"vs zorv", 8},
                  {"cpu s", 7},
                  {"bench s", 7},
                  {"ok", 3}});
    double zorvMedian = kNone;
    // One pair at a time: each opens its own link.
    for (int k = 0;; ++k) {
        // The turns are ZORV, SCTP and TCP in that order; one that is not available leaves pair
        // null and is passed over. ZORV comes first because the others are compared with its
        // median.
        std::unique_ptr<StreamPair> pair;
        if (k == 0) pair = MakeZorvPair(o.link);
#if defined(ZORV_BENCH_HAVE_USRSCTP)
        if (k == 1 && o.peers) pair = MakeSctpPair(o.link);
#endif
        if (k == 2 && o.peers && o.link.Clean()) pair = MakeTcpPair();
        if (k > 2) break;
        if (!pair) continue;
        Result r = OneWay(*pair, o.link, count, interval);
        pair.reset();
        if (r.impl == "zorv") zorvMedian = r.Extra("median_ms");
        t.Row({r.impl, Fmt(r.Extra("median_ms")), Fmt(r.Extra("p99_ms")), Fmt(r.Extra("max_ms")),
               r.impl == "zorv" ? "" : Ratio(zorvMedian, r.Extra("median_ms")), Fmt(r.cpu_s, 3),
               Fmt(r.Extra("bench_cpu_s"), 3), r.ok ? "yes" : "NO"});
        if (!r.ok) std::fprintf(out, "  %s: %s\n", r.impl.c_str(), r.note.c_str());
        rep.Add(r);
    }
}

void ScenarioEcho(const BenchOptions &o, Reporter &rep) {
    const uint64_t count = o.quick ? 100 : 1000;
    const int interval = 20;
    // A copy, so the loss and delays set here do not reach o; the mode and the other link settings
    // come from the options.
    LinkSpec link = o.link;
    // 10 % loss each way; a one-way delay of 30 to 62 ms makes a round trip
    // of 60 to 124 ms before any retransmission.
    link.loss = 0.10;
    link.delayMs = 30;
    link.jitterMs = 32;
    std::FILE *out = rep.text();
    std::fprintf(
        out,
        "\necho: %llu timestamped 64-byte messages, one every %d ms, echoed back; 10 %% loss "
        "each way, one-way delay 30 + 0..32 ms; mode %u\n",
        static_cast<unsigned long long>(count), interval, link.mode);
    Table t(out, {{"impl", 8},
                  {"mean ms", 8},
                  {"median", 8},
                  {"p99 ms", 8},
                  {"max ms", 8},
                  {"vs zorv", 8},
                  {"ok", 3}});
    double zorvMean = kNone;
    for (int k = 0; k < 2; ++k) {
        std::unique_ptr<StreamPair> pair;
        if (k == 0) pair = MakeZorvPair(link);
#if defined(ZORV_BENCH_HAVE_USRSCTP)
        if (k == 1 && o.peers) pair = MakeSctpPair(link);
#endif
        if (!pair) continue;
        Result r = Echo(*pair, link, count, interval);
        pair.reset();
        // Set by the first turn, so it is ready when the second prints its ratio.
        if (r.impl == "zorv") zorvMean = r.Extra("rtt_mean_ms");
        t.Row({r.impl, Fmt(r.Extra("rtt_mean_ms")), Fmt(r.Extra("rtt_median_ms")),
               Fmt(r.Extra("rtt_p99_ms")), Fmt(r.Extra("rtt_max_ms")),
               r.impl == "zorv" ? "" : Ratio(zorvMean, r.Extra("rtt_mean_ms")),
               r.ok ? "yes" : "NO"});
        if (!r.ok) std::fprintf(out, "  %s: %s\n", r.impl.c_str(), r.note.c_str());
        rep.Add(r);
    }
}
