// udp --sessions N: N sessions on one UDP listener at once, each carrying
// one ZORV channel. This process listens and sends on every session; a child
// (this program again, started with the hidden `udp-sessions-child` command)
// opens the N sessions, receives on all of them, checks every byte against
// the test pattern, and reports one line through a pipe.
//
// Both sides drive their channels from a few threads, each taking its share
// round-robin (a thread per channel would add N threads to the 2 N workers
// the channels have already), and open the channels from a pool of threads
// in the same order on both sides, so that each ZORV_Create meets its peer's.
#include <ZORVAPIs.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "child_process.h"
#include "measure.h"
#include "scenarios.h"
#include "zorv_pair.h"

#if defined(ZORV_BENCH_HAVE_UDP)

namespace {

constexpr unsigned char kChid = 1;
// Channels opened (and closed) at once on each side.
constexpr int kOpenThreads = 32;
// Threads that write (here) or read (in the child), each over its share.
constexpr int kMaxWorkers = 16;
constexpr int kCreateTimeoutMs = 30000;
constexpr unsigned kConnectTimeoutMs = 10000;
constexpr size_t kChunk = 16 * 1024;
// How often the child samples its process CPU while reading.
constexpr int64_t kCpuSampleNs = 5'000'000;
// Every session moves at least this much, however many there are.
constexpr uint64_t kMinBytesPerSession = 64 * 1024;

// Runs f(i) for i in [0, n) on `threads` threads; thread k takes k, k +
// threads, k + 2 threads... in that order.
template <class F>
void ForEachShared(int n, int threads, F f) {
    std::vector<std::thread> pool;
    const int t = std::max(1, std::min(n, threads));
    for (int k = 0; k < t; ++k) {
        pool.emplace_back([=, &f] {
            for (int i = k; i < n; i += t) f(i);
        });
    }
    for (std::thread &th : pool) th.join();
}

// The channels that worker k of min(n, kMaxWorkers) drives: k, k + workers...
std::vector<size_t> ShareOf(int k, int n) {
    const int workers = std::min(n, kMaxWorkers);
    std::vector<size_t> mine;
    for (int i = k; i < n; i += workers) mine.push_back(static_cast<size_t>(i));
    return mine;
}

// Bytes a channel may have unacknowledged: the many share what one would
// have, within bounds.
size_t QueueCap(int sessions) {
    return std::clamp<size_t>((16u << 20) / static_cast<size_t>(sessions), 64u << 10, 1u << 20);
}

// Channels that have ended and await ZORV_Destroy, closed by a pool of
// threads so that a reader never waits for a close exchange.
class Closer {
  public:
    explicit Closer(int threads) {
        for (int k = 0; k < threads; ++k) pool_.emplace_back([this] { Run(); });
    }
    ~Closer() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : pool_) t.join();
    }
    void Add(int id) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ids_.push_back(id);
        }
        cv_.notify_one();
    }

  private:
    void Run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !ids_.empty(); });
            if (ids_.empty()) return;
            const int id = ids_.front();
            ids_.pop_front();
            lock.unlock();
            ZORV_Destroy(id);
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int> ids_;
    bool stop_ = false;
    std::vector<std::thread> pool_;
};

// What the child reports: bytes, channels that ended with the end of their
// stream, bytes that differed from the pattern, the time of the last read
// and the process CPU up to it (sampled every kCpuSampleNs, less its
// readers' own), the readers' own CPU, and the resident memory its sessions
// and channels added.
struct ChildReport {
    uint64_t bytes = 0;
    int ended = 0;
    uint64_t corrupt = 0;
    int64_t lastReadNs = 0;
    int64_t lastCpuNs = 0;  // when cpu was last sampled
    double cpu = 0, own = 0, rssDeltaMB = 0, setupS = 0;
};

constexpr char kReportFormat[] = "%" PRIu64 " %d %" PRIu64 " %" PRId64 " %lf %lf %lf %lf";

}  // namespace

int UdpSessionsChild(int port, int n, int resultFd) {
    const double rss0 = CurrentRssMB();
    const auto setupStart = BenchClock::now();
    std::vector<int> sids(static_cast<size_t>(n), -1);
    // One at a time, so that the listener accepts them in this order.
    for (int &sid : sids) {
        sid = PELU_Udp_Connect("127.0.0.1", static_cast<unsigned short>(port), kConnectTimeoutMs,
                               nullptr);
        if (sid < 0) return 3;
    }
    ZORV_Set_Max_Channel_Number(static_cast<uint32_t>(n));
    if (ZORV_Initialize() < 0) return 3;
    std::vector<int> ids(static_cast<size_t>(n), -1);
    ForEachShared(n, kOpenThreads, [&](int i) {
        ids[static_cast<size_t>(i)] =
            ZORV_Create(sids[static_cast<size_t>(i)], kCreateTimeoutMs, kChid);
    });
    if (std::any_of(ids.begin(), ids.end(), [](int id) { return id < 0; })) return 4;
    ChildReport rep;
    rep.rssDeltaMB = CurrentRssMB() - rss0;
    rep.setupS = SecondsSince(setupStart);

    const double cpuStart = ProcessCpuSeconds();
    std::mutex mutex;  // guards rep
    {
        Closer closer(kOpenThreads);
        ForEachShared(std::min(n, kMaxWorkers), kMaxWorkers, [&](int k) {
            const std::vector<size_t> mine = ShareOf(k, n);
            std::vector<uint64_t> offset(mine.size(), 0);
            std::vector<bool> done(mine.size(), false);
            std::vector<char> buf(64 * 1024);
            size_t open = mine.size();
            uint64_t bytes = 0, corrupt = 0;
            int ended = 0;
            while (open > 0) {
                bool progressed = false;
                for (size_t j = 0; j < mine.size(); ++j) {
                    if (done[j]) continue;
                    const int id = ids[mine[j]];
                    const int r = InTransport([&] {
                        return ZORV_Read(id, buf.data(), static_cast<uint32_t>(buf.size()), 0);
                    });
                    if (r > 0) {
                        if (!MatchesPattern(offset[j], buf.data(), static_cast<size_t>(r))) {
                            corrupt += static_cast<uint64_t>(r);
                        }
                        offset[j] += static_cast<uint64_t>(r);
                        bytes += static_cast<uint64_t>(r);
                        progressed = true;
                        // The process's CPU costs a walk over all its
                        // threads (thousands here), so it is sampled, not
                        // read after every read.
                        const int64_t now = NowNs();
                        bool sample = false;
                        {
                            const std::lock_guard<std::mutex> lock(mutex);
                            rep.lastReadNs = std::max(rep.lastReadNs, now);
                            if (now - rep.lastCpuNs >= kCpuSampleNs) {
                                rep.lastCpuNs = now;
                                sample = true;
                            }
                        }
                        if (sample) {
                            const double cpu = ProcessCpuSeconds() - cpuStart;
                            const std::lock_guard<std::mutex> lock(mutex);
                            rep.cpu = std::max(rep.cpu, cpu);
                        }
                    } else if (r != ZORV_ER_TIMEOUT) {
                        done[j] = true;
                        --open;
                        if (r == ZORV_ER_END_OF_DATA) ++ended;
                        closer.Add(id);
                    }
                }
                if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double own = ThreadOwnCpuSeconds();
            const std::lock_guard<std::mutex> lock(mutex);
            rep.bytes += bytes;
            rep.corrupt += corrupt;
            rep.ended += ended;
            rep.own += own;
        });
    }
    rep.cpu -= rep.own;
    char line[256];
    std::snprintf(line, sizeof line, "%" PRIu64 " %d %" PRIu64 " %" PRId64 " %.6f %.6f %.3f %.3f\n",
                  rep.bytes, rep.ended, rep.corrupt, rep.lastReadNs, rep.cpu, rep.own,
                  rep.rssDeltaMB, rep.setupS);
    if (write(resultFd, line, std::strlen(line)) < 0) return 5;
    close(resultFd);
    ZORV_DeInitialize();
    for (int sid : sids) PELU_Session_Close(sid);
    return 0;
}

namespace {

// Accepts n sessions, opens a channel on each (in the child's order) and
// sends bytesEach on every one; the child checks and reports.
Result RunSessions(const BenchOptions &o, int n, uint64_t bytesEach) {
    Result r;
    r.scenario = "udp";
    r.impl = "secure";
    r.mode = o.link.mode;
    r.channels = n;
    r.Set("sessions", n);
    PELU_UdpOptions opts;
    PELU_Udp_DefaultOptions(&opts);
    opts.sessionMode = o.link.mode;
    const double rss0 = CurrentRssMB();
    const auto setupStart = BenchClock::now();
    const int listener = PELU_Udp_Listen("127.0.0.1", 0, &opts);
    const int port = listener >= 0 ? PELU_Udp_ListenerPort(listener) : -1;
    int fds[2] = {-1, -1};
    pid_t child = -1;
    if (port > 0 && pipe(fds) == 0) {
        child = SpawnSelf(
            o.selfPath,
            {"udp-sessions-child", std::to_string(port), std::to_string(n), std::to_string(fds[1])},
            {});
        close(fds[1]);
    }
    std::vector<int> sids;
    int acceptError = 0;
    while (child > 0 && static_cast<int>(sids.size()) < n) {
        const int sid = PELU_Udp_Accept(listener, kConnectTimeoutMs);
        if (sid < 0) {
            acceptError = sid;
            break;
        }
        sids.push_back(sid);
    }
    std::vector<int> ids(sids.size(), -1);
    if (static_cast<int>(sids.size()) == n) {
        ForEachShared(n, kOpenThreads, [&](int i) {
            ids[static_cast<size_t>(i)] =
                ZORV_Create(sids[static_cast<size_t>(i)], kCreateTimeoutMs, kChid);
        });
    }
    const bool open = static_cast<int>(sids.size()) == n &&
                      std::all_of(ids.begin(), ids.end(), [](int id) { return id >= 0; });
    if (!open) {
        r.ok = false;
        r.note = "accepted " + std::to_string(sids.size()) + " of " + std::to_string(n) +
                 " sessions" +
                 (acceptError != 0 ? " (PELU_Udp_Accept: " + std::to_string(acceptError) + ")"
                                   : ", or a channel did not open");
    } else {
        // The same warm start as on the loopback link (zorv_pair.h).
        if (o.link.Fast()) std::this_thread::sleep_for(std::chrono::milliseconds(kZorvWarmUpMs));
        r.Set("mem_per_session_KB", (CurrentRssMB() - rss0) * 1024 / n);
        r.Set("setup_s", SecondsSince(setupStart));
        ResetPeakRss();
        const size_t cap = QueueCap(n);
        const double cpu0 = ProcessCpuSeconds();
        const double mainOwn0 = ThreadOwnCpuSeconds();
        const int64_t startNs = NowNs();
        std::atomic<bool> writeOk{true};
        std::atomic<double> writersOwn{0};
        std::thread writers([&] {
            ForEachShared(std::min(n, kMaxWorkers), kMaxWorkers, [&](int k) {
                const std::vector<size_t> mine = ShareOf(k, n);
                std::vector<uint64_t> at(mine.size(), 0);
                std::vector<char> buf(kChunk);
                size_t left = mine.size();
                while (left > 0 && writeOk) {
                    bool progressed = false;
                    for (size_t j = 0; j < mine.size(); ++j) {
                        if (at[j] >= bytesEach) continue;
                        const int id = ids[mine[j]];
                        ChannelStatus st{};
                        if (InTransport([&] { return ZORV_Status_Check(id, &st); }) != 0) {
                            writeOk = false;
                            break;
                        }
                        if (st.nSendQueueBytes > cap) continue;
                        const size_t len =
                            static_cast<size_t>(std::min<uint64_t>(kChunk, bytesEach - at[j]));
                        FillFromPattern(at[j], buf.data(), len);
                        if (InTransport([&] {
                                return ZORV_Write(id, buf.data(), static_cast<int32_t>(len));
                            }) != static_cast<int>(len)) {
                            writeOk = false;
                            break;
                        }
                        at[j] += len;
                        if (at[j] >= bytesEach) --left;
                        progressed = true;
                    }
                    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                double own = writersOwn.load();
                while (!writersOwn.compare_exchange_weak(own, own + ThreadOwnCpuSeconds())) {
                }
            });
            // Every byte is queued: the closes run the FIN exchange behind it.
            ForEachShared(n, kOpenThreads, [&](int i) {
                InTransport([&] { return ZORV_Destroy(ids[static_cast<size_t>(i)]); });
            });
        });
        std::string line;
        bool reported = false;
        const double limit = 60 + static_cast<double>(bytesEach) * n / 1e6 / 0.2;
        while (!reported) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) reported = ReadLine(fds[0], &line, 5000);
            if (!reported && static_cast<double>(NowNs() - startNs) / 1e9 > limit) break;
        }
        const double cpuParentAll = ProcessCpuSeconds() - cpu0;
        const double mainOwn = ThreadOwnCpuSeconds() - mainOwn0;
        writers.join();
        const double parentOwn = writersOwn.load() + mainOwn;
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        ChildReport c;
        if (reported) {
            std::sscanf(line.c_str(), kReportFormat, &c.bytes, &c.ended, &c.corrupt, &c.lastReadNs,
                        &c.cpu, &c.own, &c.rssDeltaMB, &c.setupS);
        }
        r.bytes = c.bytes;
        r.seconds = static_cast<double>(c.lastReadNs - startNs) / 1e9;
        r.goodput_MBps = static_cast<double>(c.bytes) / 1e6 / r.seconds;
        r.cpu_s = cpuParentAll - parentOwn + c.cpu;
        r.cpu_s_per_MB = r.cpu_s / (static_cast<double>(c.bytes) / 1e6);
        r.peak_rss_MB = PeakRssMB();
        r.Set("bench_cpu_s", parentOwn + c.own);
        r.Set("peer_mem_per_session_KB", c.rssDeltaMB * 1024 / n);
        r.ok = writeOk && reported && c.ended == n && c.corrupt == 0 &&
               c.bytes == bytesEach * static_cast<uint64_t>(n) && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
        if (!r.ok) {
            r.note = reported ? std::to_string(c.ended) + " of " + std::to_string(n) +
                                    " streams ended whole, " + std::to_string(c.corrupt) +
                                    " bytes corrupted"
                              : "the receiving process did not report";
        }
    }
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (fds[0] >= 0) close(fds[0]);
    for (int sid : sids) PELU_Session_Close(sid);
    if (listener >= 0) PELU_Udp_CloseListener(listener);
    return r;
}

}  // namespace

void ScenarioUdpSessions(const BenchOptions &o, Reporter &rep) {
    const int n = o.sessions;
    const double mb = o.sizeMB > 0 ? o.sizeMB : (o.quick ? 8 : 64);
    const uint64_t each = std::max<uint64_t>(
        static_cast<uint64_t>(mb * 1e6) / static_cast<uint64_t>(n), kMinBytesPerSession);
    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nudp --sessions %d: %d encrypted sessions on one listener on 127.0.0.1, one "
                 "channel each, %.3f MB each (%.1f MB in all), mode %u\n",
                 n, n, static_cast<double>(each) / 1e6, static_cast<double>(each) * n / 1e6,
                 o.link.mode);
    const Result r = RunSessions(o, n, each);
    Table t(out, {{"sessions", 8},
                  {"MB/s", 8},
                  {"cpu s/MB", 9},
                  {"KB/sess", 8},
                  {"peer KB", 8},
                  {"rss MB", 7},
                  {"setup s", 7},
                  {"bench s", 7},
                  {"ok", 3}});
    t.Row({std::to_string(n), Fmt(r.goodput_MBps), Fmt(r.cpu_s_per_MB, 4),
           Fmt(r.Extra("mem_per_session_KB"), 0), Fmt(r.Extra("peer_mem_per_session_KB"), 0),
           Fmt(r.peak_rss_MB, 0), Fmt(r.Extra("setup_s"), 1), Fmt(r.Extra("bench_cpu_s"), 2),
           r.ok ? "yes" : "NO"});
    if (!r.ok) std::fprintf(out, "  %s\n", r.note.c_str());
    std::fprintf(out,
                 "  cpu: both processes, less bench s; KB/sess: resident memory the sessions and "
                 "their channels added, listening side, over the sessions (peer KB: the "
                 "connecting side); rss: the listening process's peak while sending\n");
    rep.Add(r);
}

#else

int UdpSessionsChild(int, int, int) {
    return 2;
}

void ScenarioUdpSessions(const BenchOptions &, Reporter &rep) {
    std::fprintf(rep.text(), "\nudp --sessions: skipped, this PELUAPIs has no UDP sessions yet\n");
}

#endif
