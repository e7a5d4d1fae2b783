// bulk between two processes over UDP sessions on 127.0.0.1. This process
// listens and sends; a child (this program again, started with the hidden
// `udp-child` command) connects and receives, and reports through a pipe.
#include <ZORVAPIs.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "child_process.h"
#include "measure.h"
#include "scenarios.h"
#include "zorv_pair.h"

#if defined(ZORV_BENCH_HAVE_UDP)

namespace {

// Measures a bulk transfer between two processes, once on the plain wire and once on the encrypted
// one. For each run the parent listens, spawns the child and sends patterned data from a writer
// thread, while its main thread samples the channel and waits for the child's report line on a
// pipe. The child reads to the end of the stream and reports byte count, digest, time and CPU,
// which the parent combines with its own figures. Setup must go in the order listen, spawn,
// accept, create channel, since each step needs the result of the one before.
constexpr unsigned char kChid = 1;
// Tells the child which wire the run measures ("1": plain).
constexpr char kPlainEnv[] = "ZORV_BENCH_UDP_PLAIN";

// The session security of one run: the plain wire, or the default secure
// one (encrypted, no passphrase or key: the cheapest handshake, the same
// records as every secure mode).
PELU_UdpSecurity RunSecurity(bool plain) {
    PELU_UdpSecurity s{};
    s.insecure = plain ? 1 : 0;
    return s;
}

// What the child reports: bytes, digest, time of its last read (steady
// clock, shared by both processes), CPU seconds up to then less its own
// (measure.h), whether it saw the end of the stream, and its own CPU.
struct ChildReport {
    uint64_t bytes = 0;
    // 64 hex digits and the terminating zero; the %64s in the parent's sscanf relies on this size.
    char hex[65] = {};
    int64_t lastReadNs = 0;
    double cpu = 0;
    int end = 0;
    double own = 0;
};

// The target of the UDP path, checked at the size it is defined for.
constexpr double kTargetMB = 200;
constexpr double kTargetCeilingFraction = 0.97;
constexpr double kTargetCpuSPerMB = 0.010;

}  // namespace

// Returns 3 if the session or library fails to start, 4 if the channel does, 5 if the report
// cannot be written. The parent accepts a run only with exit status 0.
int UdpChild(int port, int resultFd) {
    const char *plainEnv = std::getenv(kPlainEnv);
    // An unset variable or a value other than "1" selects the secure wire. Both processes must
    // choose alike, which is why the parent sets it explicitly for each run.
    const PELU_UdpSecurity security =
        RunSecurity(plainEnv != nullptr && std::strcmp(plainEnv, "1") == 0);
    const int sid = PELU_Udp_ConnectSecure("127.0.0.1", static_cast<unsigned short>(port), 10000,
                                           nullptr, &security);
    if (sid < 0 || ZORV_Initialize() < 0) return 3;
    const int id = ZORV_Create(sid, 10000, kChid);
    if (id < 0) return 4;
    // Taken after connecting, so the handshake is not charged to the transfer.
    const double cpuStart = ProcessCpuSeconds();
    const double ownStart = ThreadOwnCpuSeconds();
    Sha256 digest;
    std::vector<char> buf(256 * 1024);
    ChildReport rep;
    for (;;) {
        const int n = InTransport(
            [&] { return ZORV_Read(id, buf.data(), static_cast<uint32_t>(buf.size()), 1000); });
        // Time and CPU are refreshed on each successful read, so the wait for the end of the
        // stream after the last byte is not counted. own has to be set before cpu, which subtracts
        // it.
        if (n > 0) {
            digest.Add(buf.data(), static_cast<size_t>(n));
            rep.bytes += static_cast<uint64_t>(n);
            rep.lastReadNs = NowNs();
            rep.own = ThreadOwnCpuSeconds() - ownStart;
            rep.cpu = ProcessCpuSeconds() - cpuStart - rep.own;
        } else if (n != ZORV_ER_TIMEOUT) {
            // A timeout merely repeats the read. Another result ends the loop, and end is 1 only
            // for a regular end of stream, so a broken one is reported as incomplete.
            rep.end = n == ZORV_ER_END_OF_DATA ? 1 : 0;
            break;
        }
    }
    const std::string hex = digest.Hex();
    char line[256];
    std::snprintf(line, sizeof line, "%" PRIu64 " %s %" PRId64 " %.6f %d %.6f\n", rep.bytes,
                  hex.c_str(), rep.lastReadNs, rep.cpu, rep.end, rep.own);
    // The report goes out before the channel is destroyed, so the parent can stop measuring
    // without waiting for the teardown.
    if (write(resultFd, line, std::strlen(line)) < 0) return 5;
    close(resultFd);
    ZORV_Destroy(id);
    ZORV_DeInitialize();
    PELU_Session_Close(sid);
    return 0;
}

namespace {

// One transfer to a child process, on the plain or the secure wire.
Result RunUdp(const BenchOptions &o, bool plain, uint64_t bytes, double mb) {
    Result r;
    r.scenario = "udp";
    r.impl = plain ? "plain" : "secure";
    r.mode = o.link.mode;
    PELU_UdpOptions opts;
    PELU_Udp_DefaultOptions(&opts);
    opts.sessionMode = o.link.mode;
    const PELU_UdpSecurity security = RunSecurity(plain);
    // Port 0 leaves the choice of port to the system; it is read back and handed to the child as
    // an argument.
    const int listener = PELU_Udp_ListenSecure("127.0.0.1", 0, &opts, &security);
    const int port = listener >= 0 ? PELU_Udp_ListenerPort(listener) : -1;
    int fds[2] = {-1, -1};
    pid_t child = -1;
    if (port > 0 && pipe(fds) == 0) {
        child = SpawnSelf(o.selfPath, {"udp-child", std::to_string(port), std::to_string(fds[1])},
                          {std::string(kPlainEnv) + (plain ? "=1" : "=0")});
        // The parent drops its copy of the write end, as otherwise the pipe would not show end of
        // file when the child exits.
        close(fds[1]);
    }
    // A failure at an earlier step passes down as -1, so the single test of id covers listening,
    // spawning, accepting and creating the channel.
    const int sid = child > 0 ? PELU_Udp_Accept(listener, 10000) : -1;
    const int id = sid >= 0 ? ZORV_Create(sid, 10000, kChid) : -1;
    if (id < 0) {
        r.ok = false;
        r.note = "the processes did not connect";
    } else {
        // The same warm start as on the loopback link (zorv_pair.h).
        if (o.link.Fast()) std::this_thread::sleep_for(std::chrono::milliseconds(kZorvWarmUpMs));
        // The memory peak, CPU and clock all start here, after the warm-up, which therefore does
        // not count towards the result.
        ResetPeakRss();
        const double cpu0 = ProcessCpuSeconds();
        const int64_t startNs = NowNs();
        std::atomic<bool> done{false};
        bool writeOk = true;
        std::string sentHex;
        double writerOwn = 0;
        uint64_t segments = 0;
        std::thread writer([&] {
            Sha256 digest;
            std::vector<char> buf(64 * 1024);
            for (uint64_t at = 0; at < bytes && writeOk;) {
                // The last block may be short: 64 MB is 976 full blocks of 65,536 bytes and one of
                // 36,864.
                const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - at));
                FillFromPattern(at, buf.data(), n);
                digest.Add(buf.data(), n);
                // Waiting for room bounds the queue, as the library accepts whatever it is given.
                // Only the write is wrapped in InTransport, which keeps its CPU out of the
                // benchmark's own share. A count other than n ends the loop as a failure.
                writeOk = ZorvWaitForRoom(id) &&
                          InTransport([&] {
                              return ZORV_Write(id, buf.data(), static_cast<int32_t>(n));
                          }) == static_cast<int>(n);
                at += n;
            }
            sentHex = digest.Hex();
            // Must be read while the channel still exists, that is before ZORV_Destroy below.
            segments = ZorvSegmentsNumbered(id);
            // This clock is per thread, so the writer has to read it itself; being a fresh thread,
            // it needs no start value to subtract.
            writerOwn = ThreadOwnCpuSeconds();
            // Set ahead of ZORV_Destroy, because the loop below samples the channel only while
            // this is false.
            done = true;
            InTransport([&] { return ZORV_Destroy(id); });
        });
        // Rounds every 2 ms, the budget every 50 ms, until the child reports.
        std::vector<double> budgets, rates;
        std::string line;
        bool reported = false;
        PassMeter passes;
        const double samplerCpu0 = ThreadOwnCpuSeconds();
        for (int tick = 0; !reported; ++tick) {
            const double t = static_cast<double>(NowNs() - startNs) / 1e9;
            double b = 0, rate = 0;
            if (!done) passes.Sample(id, t);
            if (!done && tick % 25 == 0 && ZorvChannelBudget(id, &b, &rate)) {
                budgets.push_back(b);
                rates.push_back(rate);
            }
            pollfd p{fds[0], POLLIN, 0};
            // The poll timeout also paces the loop: each round waits here for the sampling
            // interval unless the report arrives.
            if (poll(&p, 1, kPassMeterSampleMs) > 0) reported = ReadLine(fds[0], &line, 1000);
            // Gives up after 60 s plus the time the data would take at 0.2 MB/s: 380 s for 64 MB.
            if (!reported && t > 60 + mb / 0.2) break;
        }
        const double samplerOwn = ThreadOwnCpuSeconds() - samplerCpu0;
        // Read before the join, so CPU the parent spends on teardown after the report is left out.
        const double cpuParentAll = ProcessCpuSeconds() - cpu0;
        // writeOk, sentHex, segments and writerOwn are plain variables written by the thread; the
        // join is what makes reading them below valid.
        writer.join();
        const double parentOwn = writerOwn + samplerOwn;
        const double cpuParent = cpuParentAll - parentOwn;
        int status = 0;
        waitpid(child, &status, 0);
        // Marks the child as reaped, so the cleanup at the end does not signal a process id that
        // may belong to another process by then.
        child = -1;
        ChildReport c;
        if (reported) {
            std::sscanf(line.c_str(), "%" SCNu64 " %64s %" SCNd64 " %lf %d %lf", &c.bytes, c.hex,
                        &c.lastReadNs, &c.cpu, &c.end, &c.own);
        }
        r.bytes = c.bytes;
        // Runs from the parent's start to the child's last read, so data still queued when the
        // writer finishes counts at its real arrival time.
        r.seconds = static_cast<double>(c.lastReadNs - startNs) / 1e9;
        r.goodput_MBps = static_cast<double>(c.bytes) / 1e6 / r.seconds;
        r.cpu_s = cpuParent + c.cpu;
        r.Set("bench_cpu_s", parentOwn + c.own);
        r.Set("passes_per_s", passes.PassesPerSecond());
        r.cpu_s_per_MB = r.cpu_s / (static_cast<double>(c.bytes) / 1e6);
        r.peak_rss_MB = PeakRssMB();
        PELU_UdpCounters uc{};
        if (PELU_Udp_GetCounters(sid, &uc) == 0) {
            r.datagrams = static_cast<double>(uc.datagramsSent);
            // What was sent beyond the numbered segments counts as repeats: 1,050 datagrams for
            // 1,000 segments give 50.
            r.retransmissions =
                static_cast<double>(uc.datagramsSent) - static_cast<double>(segments);
        }
        if (!budgets.empty()) {
            double b = 0, rate = 0;
            for (size_t i = 0; i < budgets.size(); ++i) {
                b += budgets[i];
                rate += rates[i];
            }
            // Averages the sampled budgets and converts segments a second to MB/s: 50,000 x 1280 /
            // 1e6 = 64 MB/s.
            r.ceiling_MBps = b / static_cast<double>(budgets.size()) * 1280 / 1e6;
            r.avg_nRate = rate / static_cast<double>(budgets.size());
        }
        // The byte count alone would miss altered or reordered data, so the digests must match
        // too. WIFEXITED comes first because the exit status has no meaning for a child ended by a
        // signal.
        r.ok = writeOk && reported && c.end == 1 && c.bytes == bytes && sentHex == c.hex &&
               WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!r.ok)
            r.note = reported ? "stream incomplete or corrupted"
                              : "the receiving process did not report";
    }
    // Reached with a live child only when the connection failed. It may still be waiting to
    // connect, so it is killed and then reaped to leave no zombie.
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (fds[0] >= 0) close(fds[0]);
    if (sid >= 0) PELU_Session_Close(sid);
    if (listener >= 0) PELU_Udp_CloseListener(listener);
    return r;
}

}  // namespace

void ScenarioUdp(const BenchOptions &o, Reporter &rep) {
    if (o.sessions > 0) {
        ScenarioUdpSessions(o, rep);
        return;
    }
    // MB means 1e6 bytes throughout, for the size as well as the rates.
    const double mb = o.sizeMB > 0 ? o.sizeMB : (o.quick ? 8 : 64);
    const uint64_t bytes = static_cast<uint64_t>(mb * 1e6);
    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nudp: %.0f MB on one channel between two processes over UDP on 127.0.0.1, "
                 "mode %u, plain and encrypted sessions\n",
                 mb, o.link.mode);
    // The initialisers run in order, so the plain transfer is over before the encrypted one
    // starts. Index 1 is taken as the encrypted run further down.
    const Result runs[2] = {RunUdp(o, true, bytes, mb), RunUdp(o, false, bytes, mb)};
    Table t(out, {{"wire", 8},
                  {"MB/s", 8},
                  {"ceiling", 8},
                  {"of ceil", 8},
                  {"cpu s/MB", 9},
                  {"rss MB", 7},
                  {"retrans", 8},
                  {"passes/s", 8},
                  {"bench s", 7},
                  {"ok", 3}});
    for (const Result &r : runs) {
        t.Row({r.impl, Fmt(r.goodput_MBps), Fmt(r.ceiling_MBps),
               FmtPct(r.goodput_MBps / r.ceiling_MBps), Fmt(r.cpu_s_per_MB, 4),
               Fmt(r.peak_rss_MB, 0), Fmt(r.retransmissions, 0), Fmt(r.Extra("passes_per_s"), 1),
               Fmt(r.Extra("bench_cpu_s"), 2), r.ok ? "yes" : "NO"});
        if (!r.ok) std::fprintf(out, "  %s: %s\n", r.impl.c_str(), r.note.c_str());
    }
    // A failed run has no meaningful rate, so the comparison needs both. With 0.0050 and 0.0060
    // CPU s per MB it prints 0.0010 added, or 20 %.
    if (runs[0].ok && runs[1].ok) {
        std::fprintf(out,
                     "  encrypted goodput %s of plain; encryption adds %.4f cpu s per MB "
                     "(%s)\n",
                     FmtPct(runs[1].goodput_MBps / runs[0].goodput_MBps).c_str(),
                     runs[1].cpu_s_per_MB - runs[0].cpu_s_per_MB,
                     FmtPct(runs[1].cpu_s_per_MB / runs[0].cpu_s_per_MB - 1).c_str());
    }
    std::fprintf(out,
                 "  cpu: both processes, less bench s (the benchmark's own threads outside "
                 "ZORV's calls); rss: the sending process; passes/s: of the sending worker\n");
    for (const Result &r : runs) rep.Add(r);
    // The target holds for the default, encrypted session.
    const Result &r = runs[1];
    const double fraction = r.goodput_MBps / r.ceiling_MBps;
    // The verdict is given at whatever size was run; at a size other than 200 MB the detail text
    // says so, since a shorter run is not the defined measurement.
    ReportTarget(rep, "udp",
                 "udp --size 200 at >= 97 % of the ceiling with <= 10 ms CPU per MB (both "
                 "processes)",
                 r.ok && fraction >= kTargetCeilingFraction && r.cpu_s_per_MB <= kTargetCpuSPerMB,
                 FmtPct(fraction) + " of ceiling, " + Fmt(r.cpu_s_per_MB * 1e3, 2) +
                     " ms CPU per MB" +
                     (mb == kTargetMB ? "" : "; measured at " + Fmt(mb, 0) + " MB, not 200"));
}

#else

// Without UDP sessions both entry points still exist, so their callers need no conditional code;
// the nonzero result marks the child command as failed.
int UdpChild(int, int) {
    return 2;
}

void ScenarioUdp(const BenchOptions &o, Reporter &rep) {
    if (o.sessions > 0) {
        ScenarioUdpSessions(o, rep);
        return;
    }
    std::fprintf(rep.text(), "\nudp: skipped, this PELUAPIs has no UDP sessions yet\n");
}

#endif
