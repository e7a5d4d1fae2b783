// Long transfers under steady random loss: goodput over time. The mode-2
// rate adaptation scales nRate by the acknowledgement ratio every second and
// takes every loss as congestion, so under steady loss the rate compounds
// down; a 6 s case cannot show it. Two halves:
// - the `longrun` scenario: one ZORV channel per loss over the simulated
//   link in this process;
// - `longrun-peer`: one end of a transfer between two processes over a real
//   socket, ZORV over a UDP session or kernel TCP, which scripts/longrun.sh
//   runs inside two network namespaces with loss from nftables.
#include <ZORVAPIs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <thread>
#include <vector>

#include "measure.h"
#include "scenarios.h"
#include "zorv_pair.h"

namespace {

constexpr double kWindowSeconds = 1.0;

// Goodput between the last samples at or before t0 and t1.
double WindowGoodput(const std::vector<BulkSample> &samples, double t0, double t1) {
    const BulkSample *a = nullptr, *b = nullptr;
    for (const BulkSample &s : samples) {
        if (s.t <= t0) a = &s;
        if (s.t <= t1) b = &s;
    }
    if (b == nullptr) return kNone;
    const double ta = a != nullptr ? a->t : 0;
    const uint64_t ra = a != nullptr ? a->received : 0;
    if (b->t <= ta) return kNone;
    return static_cast<double>(b->received - ra) / 1e6 / (b->t - ta);
}

// One line per window: impl, loss, end of the window, nRate and ceiling at
// its end, goodput over it.
void WriteSeries(std::FILE *series, double lossPct, const std::vector<BulkSample> &samples) {
    BulkSample last{0, 0, 0, 0};
    for (const BulkSample &s : samples) {
        if (s.t - last.t < kWindowSeconds) continue;
        std::fprintf(series, "zorv-sim %g %.3f %.0f %.4f %.4f\n", lossPct, s.t, s.nRate,
                     s.segmentsPerSecond * 1280 / 1e6,
                     static_cast<double>(s.received - last.received) / 1e6 / (s.t - last.t));
        last = s;
    }
    std::fflush(series);
}

}  // namespace

void ScenarioLongrun(const BenchOptions &o, Reporter &rep) {
    std::vector<double> losses = o.lossesPct;
    if (losses.empty())
        losses = o.quick ? std::vector<double>{5} : std::vector<double>{0.5, 1, 2, 5, 10};
    const double seconds = o.seconds > 0 ? o.seconds : (o.quick ? 2 : 120);
    std::FILE *series = o.seriesPath.empty() ? nullptr : std::fopen(o.seriesPath.c_str(), "w");
    if (series != nullptr)
        std::fputs("# impl loss_pct t_s nRate ceiling_MBps goodput_MBps\n", series);
    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nlongrun: %.0f s of sending per case, one ZORV channel over the simulated link, "
                 "mode %u, delay %u ms, loss each way as listed\n",
                 seconds, o.link.mode, o.link.delayMs);
    const double tail = std::min(10.0, seconds / 2);
    Table t(out, {{"loss %", 6},
                  {"first MB/s", 10},
                  {"last MB/s", 9},
                  {"whole", 7},
                  {"nRate end", 9},
                  {"retr %", 7},
                  {"cpu s/MB", 9},
                  {"ok", 3}});
    for (double lossPct : losses) {
        LinkSpec link = o.link;
        link.loss = lossPct / 100;
        BulkPlan plan;
        plan.maxSeconds = seconds;
        plan.bytes = UINT64_MAX / 2;
        plan.deadline = seconds + 60;
        std::vector<BulkSample> samples;
        plan.samples = &samples;
        Result r;
        {
            auto pair = MakeZorvPair(link);
            r = RunBulk(*pair, plan, link, "longrun");
        }
        const double first = WindowGoodput(samples, 0, tail);
        const double last = WindowGoodput(samples, seconds - tail, seconds);
        const double rateEnd = samples.empty() ? kNone : samples.back().nRate;
        r.Set("goodput_first10s_MBps", first);
        r.Set("goodput_last10s_MBps", last);
        r.Set("nRate_end", rateEnd);
        if (series != nullptr) WriteSeries(series, lossPct, samples);
        const double retr = r.datagrams > 0 ? r.retransmissions / r.datagrams : kNone;
        t.Row({Fmt(lossPct, 1), Fmt(first), Fmt(last), Fmt(r.goodput_MBps), Fmt(rateEnd, 0),
               Fmt(retr * 100, 1), Fmt(r.cpu_s_per_MB, 4), r.ok ? "yes" : "NO"});
        if (!r.note.empty()) std::fprintf(out, "  %s\n", r.note.c_str());
        rep.Add(r);
    }
    if (series != nullptr) std::fclose(series);
    std::fprintf(out,
                 "  first, last: goodput over the first and the last %.0f s of "
                 "sending; whole: over the run\n",
                 tail);
}

namespace {

constexpr unsigned char kPeerChid = 1;
constexpr unsigned kConnectMs = 15000;
constexpr size_t kChunk = 64 * 1024;

// One end of the stream between the two processes.
class PeerEnd {
  public:
    virtual ~PeerEnd() = default;
    virtual bool Write(const char *data, size_t n) = 0;
    // Bytes read (> 0), kReadTimeout, kReadEnd or kReadFailed.
    virtual long Read(char *buf, size_t n, int timeoutMs) = 0;
    // nRate and the ceiling in MB/s, where the transport has them.
    virtual bool Budget(double * /*nRate*/, double * /*ceilingMBps*/) { return false; }
};

class TcpEnd : public PeerEnd {
  public:
    TcpEnd(bool listen, const char *address, unsigned short port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return;
        const auto *sa = reinterpret_cast<const sockaddr *>(&addr);
        if (listen) {
            const int l = socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            pollfd p{l, POLLIN, 0};
            if (l >= 0 && bind(l, sa, sizeof addr) == 0 && ::listen(l, 1) == 0 &&
                poll(&p, 1, static_cast<int>(kConnectMs)) == 1) {
                fd_ = accept(l, nullptr, nullptr);
            }
            if (l >= 0) close(l);
            return;
        }
        // The listener may start a little later: retry for a bounded time.
        const auto start = BenchClock::now();
        while (fd_ < 0 && SecondsSince(start) * 1000 < kConnectMs) {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            if (s >= 0 && connect(s, sa, sizeof addr) == 0) {
                fd_ = s;
                break;
            }
            if (s >= 0) close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~TcpEnd() override {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool Write(const char *data, size_t n) override { return TcpSendAll(fd_, data, n); }
    long Read(char *buf, size_t n, int timeoutMs) override {
        return TcpRead(fd_, buf, n, timeoutMs);
    }

  private:
    int fd_ = -1;
};

class ZorvEnd : public PeerEnd {
  public:
    ZorvEnd(bool listen, const char *address, unsigned short port) {
        if (ZORV_Initialize() < 0) return;
        initialized_ = true;
        if (listen) {
            const int l = PELU_Udp_Listen(address, port, nullptr);
            if (l < 0) return;
            sid_ = PELU_Udp_Accept(l, kConnectMs);
            PELU_Udp_CloseListener(l);
        } else {
            sid_ = PELU_Udp_Connect(address, port, kConnectMs, nullptr);
        }
        if (sid_ >= 0) id_ = ZORV_Create(sid_, static_cast<int>(kConnectMs), kPeerChid);
        // The sender starts as warm as everywhere else (zorv_pair.h).
        if (id_ >= 0 && !listen)
            std::this_thread::sleep_for(std::chrono::milliseconds(kZorvWarmUpMs));
    }
    ~ZorvEnd() override {
        // Closing the session first ends the workers at once; the peer
        // learns it from the session's goodbye.
        if (sid_ >= 0) PELU_Session_Close(sid_);
        if (id_ >= 0) ZORV_Destroy(id_);
        if (initialized_) ZORV_DeInitialize();
    }
    bool ok() const { return id_ >= 0; }

    bool Write(const char *data, size_t n) override {
        return ZorvWaitForRoom(id_) &&
               ZORV_Write(id_, data, static_cast<int32_t>(n)) == static_cast<int>(n);
    }
    long Read(char *buf, size_t n, int timeoutMs) override {
        const int r = ZORV_Read(id_, buf, static_cast<uint32_t>(n), timeoutMs);
        if (r > 0) return r;
        if (r == ZORV_ER_TIMEOUT) return kReadTimeout;
        return r == ZORV_ER_END_OF_DATA ? kReadEnd : kReadFailed;
    }
    bool Budget(double *nRate, double *ceilingMBps) override {
        double budget = 0;
        if (!ZorvChannelBudget(id_, &budget, nRate)) return false;
        *ceilingMBps = budget * 1280 / 1e6;
        return true;
    }

  private:
    bool initialized_ = false;
    int sid_ = -1;
    int id_ = -1;
};

// Writes the pattern for `seconds`, printing the budget once a second.
int PeerSend(PeerEnd &end, const char *impl, double seconds) {
    std::vector<char> buf(kChunk);
    const auto start = BenchClock::now();
    double nextPrint = kWindowSeconds;
    uint64_t offset = 0;
    while (SecondsSince(start) < seconds) {
        FillFromPattern(offset, buf.data(), buf.size());
        if (!end.Write(buf.data(), buf.size())) break;
        offset += buf.size();
        const double t = SecondsSince(start);
        double rate = 0, ceiling = 0;
        if (t >= nextPrint && end.Budget(&rate, &ceiling)) {
            std::printf("%s-send %.3f %.0f %.4f\n", impl, t, rate, ceiling);
            std::fflush(stdout);
            nextPrint += kWindowSeconds;
        }
    }
    std::printf("# written %" PRIu64 " bytes in %.1f s\n", offset, SecondsSince(start));
    return 0;
}

// Reads for `seconds` from the first byte, checking every byte against the
// pattern, and prints the goodput of each window.
int PeerReceive(PeerEnd &end, const char *impl, double seconds) {
    std::vector<char> buf(256 * 1024);
    uint64_t got = 0, windowStart = 0;
    bool intact = true, started = false, broke = false;
    BenchClock::time_point first{};
    double windowEnd = kWindowSeconds;
    // Bounded also when nothing ever arrives.
    const auto deadline = BenchClock::now() + std::chrono::duration<double>(seconds + 60);
    while (BenchClock::now() < deadline) {
        const long n = end.Read(buf.data(), buf.size(), 100);
        if (n > 0) {
            if (!started) {
                started = true;
                first = BenchClock::now();
            }
            if (!MatchesPattern(got, buf.data(), static_cast<size_t>(n))) intact = false;
            got += static_cast<uint64_t>(n);
        } else if (n != kReadTimeout) {
            broke = true;
            break;
        }
        if (!started) continue;
        const double t = SecondsSince(first);
        for (; t >= windowEnd && windowEnd <= seconds; windowEnd += kWindowSeconds) {
            std::printf("%s %.3f nan nan %.4f\n", impl, windowEnd,
                        static_cast<double>(got - windowStart) / 1e6 / kWindowSeconds);
            windowStart = got;
        }
        std::fflush(stdout);
        if (t >= seconds) break;
    }
    const double spent = started ? SecondsSince(first) : 0;
    std::printf("# received %" PRIu64 " bytes in %.1f s, %.4f MB/s, %s%s\n", got, spent,
                spent > 0 ? static_cast<double>(got) / 1e6 / spent : 0.0,
                intact ? "intact" : "DATA CORRUPTED", broke ? ", the stream ended early" : "");
    return intact && started && !broke ? 0 : 1;
}

}  // namespace

int LongrunPeer(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: zorv-bench longrun-peer send|recv tcp|zorv ADDRESS PORT SECONDS\n");
        return 2;
    }
    const bool send = std::strcmp(argv[0], "send") == 0;
    const bool tcp = std::strcmp(argv[1], "tcp") == 0;
    const char *address = argv[2];
    const auto port = static_cast<unsigned short>(std::atoi(argv[3]));
    const double seconds = std::atof(argv[4]);
    if ((!send && std::strcmp(argv[0], "recv") != 0) ||
        (!tcp && std::strcmp(argv[1], "zorv") != 0) || port == 0 || seconds <= 0) {
        std::fprintf(stderr, "zorv-bench longrun-peer: bad arguments\n");
        return 2;
    }
    const char *impl = tcp ? "tcp-netns" : "zorv-netns";
    std::unique_ptr<PeerEnd> end;
    bool ok = false;
    if (tcp) {
        auto e = std::make_unique<TcpEnd>(!send, address, port);
        ok = e->ok();
        end = std::move(e);
    } else {
        auto e = std::make_unique<ZorvEnd>(!send, address, port);
        ok = e->ok();
        end = std::move(e);
    }
    if (!ok) {
        std::fprintf(stderr, "zorv-bench longrun-peer: %s %s did not connect\n", argv[0], argv[1]);
        return 3;
    }
    // The sender goes on a little longer than the receiver measures, and
    // stops when the receiver closes.
    return send ? PeerSend(*end, impl, seconds + 5) : PeerReceive(*end, impl, seconds);
}
