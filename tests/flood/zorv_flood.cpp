// zorv_flood: a ZORV transfer over a UDP session while the session's socket
// is flooded with garbage and with valid-looking datagrams that must not
// reach the channel: wrong tokens, DATA for channels nobody opened, ZORV
// packets with a wrong magic number, oversized datagrams. Two floods:
//  - from the real peer's own address (the peer is a hand-written UDP peer,
//    raw_udp_peer, so the test owns its socket and the kernel's filtering of
//    a connected socket does not apply);
//  - from a stranger's socket at the listener's port, for the kernel to drop.
// Checks: both streams arrive whole and in order; the session counters show
// the flood arrived and was dropped for the right reasons; and on the plain
// build the heap stays within a bound while the flood runs (the queues are
// bounded, so the flood must not pile up).
// Usage: zorv_flood [--seconds N] [--rate DATAGRAMS_PER_SECOND]
#include <PELUAPIs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZORVAPIs.h"
#include "flood/raw_udp_peer.h"
#include "stress/stream_pattern.h"
#include "support/heap_use.h"

namespace {

using Clock = std::chrono::steady_clock;

// The listener's channel queue (8 MiB), the peer's (4096 datagrams), the
// flow-controlled send lists and the receive lists fit well inside this; a
// flood that piled up would not.
constexpr size_t kHeapBoundBytes = 48u << 20;
constexpr uint32_t kToken = 0x5A17F00Du;
constexpr uint8_t kChannel = 1;

int gFailures = 0;

void Fail(const std::string &what) {
    ++gFailures;
    std::fprintf(stderr, "zorv_flood: FAIL: %s\n", what.c_str());
}

void PutHeader(uint8_t type, uint8_t channel, uint32_t token, std::vector<uint8_t> &out) {
    out = {0x50,
           0x55,
           1,
           type,
           channel,
           static_cast<uint8_t>(token >> 24),
           static_cast<uint8_t>(token >> 16),
           static_cast<uint8_t>(token >> 8),
           static_cast<uint8_t>(token)};
}

// A ZORV DATA packet (valid magic) with a random sequence number.
void PutZorvData(std::mt19937 &rng, std::vector<uint8_t> &out, bool validMagic) {
    const uint32_t magic = validMagic ? 0xF1C2975Au : static_cast<uint32_t>(rng()) | 1u;
    const size_t len = rng() % 1281;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(magic >> (8 * i)));
    out.insert(out.end(), {2, 2, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)});
    for (int i = 0; i < 12; ++i) out.push_back(static_cast<uint8_t>(rng()));
    for (size_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(rng()));
}

// One flood datagram from the peer's address: nothing in it may reach the
// channel, and none of it may end the session (no BYE with the real token).
void FloodDatagram(std::mt19937 &rng, std::vector<uint8_t> &out) {
    const auto kind = static_cast<unsigned>(rng() % 100);
    uint32_t wrongToken = static_cast<uint32_t>(rng());
    if (wrongToken == kToken || wrongToken == 0) wrongToken = 1;
    if (kind < 25) {
        // Garbage, sometimes with the session magic in front.
        out.resize(rng() % 1500);
        for (auto &b : out) b = static_cast<uint8_t>(rng());
        if (out.size() >= 3 && rng() % 2 == 0) {
            out[0] = 0x50;
            out[1] = 0x55;
            out[2] = 1;
        }
    } else if (kind < 35) {
        // Oversized, otherwise well formed.
        PutHeader(3, kChannel, kToken, out);
        out.resize(1410 + rng() % 2000, 0xAB);
    } else if (kind < 55) {
        // Another session's token, any type (BYE included).
        PutHeader(static_cast<uint8_t>(1 + rng() % 6),
                  static_cast<uint8_t>(rng() % 2 ? 0 : kChannel), wrongToken, out);
        PutZorvData(rng, out, true);
    } else if (kind < 85) {
        // The real token, DATA for a channel nobody opened, a ZORV packet inside.
        PutHeader(3, static_cast<uint8_t>(2 + rng() % 254), kToken, out);
        PutZorvData(rng, out, true);
    } else if (kind < 95) {
        // The real token and channel, but not a ZORV packet.
        PutHeader(3, kChannel, kToken, out);
        PutZorvData(rng, out, false);
    } else {
        // Control messages with the real token that a session answers or
        // ignores: HELLO again, a stray KEEPALIVE_ACK.
        const bool hello = rng() % 2 == 0;
        PutHeader(hello ? 1 : 5, 0, kToken, out);
        if (!hello) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(rng()));
        }
    }
}

// Sends about `rate` datagrams a second through send() until stop, cycling
// through a pool made in advance so that making them does not cap the rate.
template <typename Send>
void Flood(unsigned seed, unsigned rate, const std::atomic<bool> &stop, std::atomic<uint64_t> &sent,
           Send send) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> pool(4096);
    for (auto &d : pool) FloodDatagram(rng, d);
    const unsigned batch = std::max(1u, rate / 200);
    size_t next = 0;
    while (!stop.load()) {
        const auto due = Clock::now() + std::chrono::milliseconds(5);
        for (unsigned i = 0; i < batch; ++i) {
            const auto &d = pool[next++ % pool.size()];
            send(d.data(), d.size());
        }
        sent += batch;
        std::this_thread::sleep_until(due);
    }
}

// A stranger's socket sending to 127.0.0.1:port.
class Stranger {
  public:
    explicit Stranger(unsigned short port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Stranger() { ::close(fd_); }
    void Send(const uint8_t *d, size_t n) {
        (void)::sendto(fd_, d, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to_),
                       sizeof to_);
    }

  private:
    int fd_;
    sockaddr_in to_{};
};

// One stream: the writer goes on until the flood is over, then the reader
// must get every byte written.
struct Transfer {
    uint64_t seed;
    int writer;
    int reader;
    std::atomic<uint64_t> total{UINT64_MAX};  // known once the writer stops
    std::atomic<uint64_t> received{0};
    int readEnd = 0;
    int writeEnd = 0;
    uint64_t firstBad = UINT64_MAX;
};

void Write(Transfer &t, const std::atomic<bool> &stop) {
    std::vector<uint8_t> buf(32768);
    uint64_t at = 0;
    while (!stop.load()) {
        ChannelStatus st{};
        if (ZORV_Status_Check(t.writer, &st) != 0) {
            t.writeEnd = ZORV_ER_CHANNEL_STOPPED;
            break;
        }
        // Keeps the unacknowledged bytes, and so memory, bounded.
        if (st.nSendQueueBytes > (1u << 20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        FillStream(t.seed, at, buf.data(), buf.size());
        const int r = ZORV_Write(t.writer, reinterpret_cast<const char *>(buf.data()),
                                 static_cast<int32_t>(buf.size()));
        if (r != static_cast<int>(buf.size())) {
            t.writeEnd = r;
            break;
        }
        at += buf.size();
    }
    t.total = at;
}

void Read(Transfer &t, const std::atomic<bool> &abort) {
    std::vector<char> buf(65536);
    uint64_t at = 0;
    while (at < t.total.load() && !abort.load()) {
        const int r = ZORV_Read(t.reader, buf.data(), static_cast<uint32_t>(buf.size()), 200);
        if (r == ZORV_ER_TIMEOUT) continue;
        if (r < 0) {
            t.readEnd = r;
            return;
        }
        const auto n = static_cast<size_t>(r);
        const size_t bad =
            StreamMismatch(t.seed, at, reinterpret_cast<const uint8_t *>(buf.data()), n);
        if (bad != n && t.firstBad == UINT64_MAX) t.firstBad = at + bad;
        at += n;
        t.received = at;
    }
}

// Streams both ways between the two channels while the flood runs for
// `seconds` (stop is raised then), and until everything written arrived;
// false (after reporting) when a stream did not arrive whole.
bool TransferBothWays(const char *name, int a, int b, double seconds, std::atomic<bool> &stop,
                      size_t *heapPeak) {
    Transfer ab{11, a, b};
    Transfer ba{12, b, a};
    std::atomic<bool> abort{false};
    std::vector<std::thread> io;
    io.emplace_back(Write, std::ref(ab), std::cref(stop));
    io.emplace_back(Read, std::ref(ab), std::cref(abort));
    io.emplace_back(Write, std::ref(ba), std::cref(stop));
    io.emplace_back(Read, std::ref(ba), std::cref(abort));
    const auto start = Clock::now();
    const auto floodEnd =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto until = floodEnd + std::chrono::seconds(60);
    auto done = [](const Transfer &t) {
        return t.received.load() >= t.total.load() || t.readEnd != 0;
    };
    while (!(done(ab) && done(ba)) && Clock::now() < until) {
        if (Clock::now() >= floodEnd) stop = true;
        *heapPeak = std::max(*heapPeak, HeapInUse());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    abort = true;
    for (auto &t : io) t.join();
    bool ok = true;
    for (const Transfer *t : {&ab, &ba}) {
        const std::string dir = std::string(name) + (t == &ab ? " A->B" : " B->A");
        std::fprintf(stderr, "zorv_flood: %s: %llu bytes arrived intact\n", dir.c_str(),
                     static_cast<unsigned long long>(t->received.load()));
        if (t->firstBad != UINT64_MAX) {
            Fail(dir + ": wrong byte at " + std::to_string(t->firstBad));
            ok = false;
        }
        if (t->received.load() != t->total.load() || t->writeEnd != 0 || t->total.load() == 0) {
            Fail(dir + ": " + std::to_string(t->received.load()) + " of " +
                 std::to_string(t->total.load()) + " bytes (read ended " +
                 std::to_string(t->readEnd) + ", write ended " + std::to_string(t->writeEnd) + ")");
            ok = false;
        }
    }
    return ok;
}

void DestroyPair(int a, int b) {
    std::thread other([b] {
        if (ZORV_Destroy(b) != 0) Fail("ZORV_Destroy of the second end failed");
    });
    if (ZORV_Destroy(a) != 0) Fail("ZORV_Destroy of the first end failed");
    other.join();
}

// Opens channel kChannel on both sessions at once.
bool OpenPair(int sidA, int sidB, int *a, int *b) {
    std::thread other([&] { *b = ZORV_Create(sidB, 10000, kChannel); });
    *a = ZORV_Create(sidA, 10000, kChannel);
    other.join();
    if (*a >= 0 && *b >= 0) return true;
    Fail("the channels did not open: " + std::to_string(*a) + ", " + std::to_string(*b));
    if (*a >= 0) ZORV_Destroy(*a);
    if (*b >= 0) ZORV_Destroy(*b);
    return false;
}

void PrintCounters(const char *name, const PELU_UdpCounters &c) {
    std::fprintf(stderr,
                 "zorv_flood: %s: received %llu, foreign %llu, malformed %llu, queue full or off "
                 "%llu, sent %llu, send busy %llu\n",
                 name, c.datagramsReceived, c.droppedForeign, c.droppedMalformed,
                 c.droppedQueueFull, c.datagramsSent, c.droppedSendBusy);
}

// The flood is made of the plain wire's datagrams, so the sessions are
// plain (asked for explicitly); secure sessions have tests of their own.
PELU_UdpSecurity PlainWire() {
    PELU_UdpSecurity s{};
    s.insecure = 1;
    return s;
}

// The flood from the real peer's address, at a listener's session.
void FloodFromThePeer(double seconds, unsigned rate) {
    const PELU_UdpSecurity plain = PlainWire();
    const int listener = PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &plain);
    if (listener < 0) return Fail("PELU_Udp_Listen failed");
    const auto port = static_cast<unsigned short>(PELU_Udp_ListenerPort(listener));
    RawUdpPeer peer;
    if (!peer.Open(port, kToken)) return Fail("the raw peer's socket failed");
    int sidL = -1;
    std::thread accept([&] { sidL = PELU_Udp_Accept(listener, 5000); });
    const bool greeted = peer.Greet(5000);
    accept.join();
    PELU_Udp_CloseListener(listener);
    if (!greeted || sidL < 0) return Fail("the raw peer was not accepted");
    const int sidP = peer.CreateSession();
    int a = -1;
    int b = -1;
    if (OpenPair(sidL, sidP, &a, &b)) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> fromPeer{0};
        std::atomic<uint64_t> fromStranger{0};
        Stranger stranger(port);
        const size_t heapBefore = HeapInUse();
        size_t heapPeak = heapBefore;
        std::thread f1([&] {
            Flood(1, rate, stop, fromPeer, [&](const uint8_t *d, size_t n) { peer.SendRaw(d, n); });
        });
        std::thread f2([&] {
            Flood(2, rate / 4, stop, fromStranger,
                  [&](const uint8_t *d, size_t n) { stranger.Send(d, n); });
        });
        TransferBothWays("peer flood", a, b, seconds, stop, &heapPeak);
        f1.join();
        f2.join();
        PELU_UdpCounters c{};
        PELU_Udp_GetCounters(sidL, &c);
        PrintCounters("listener under the peer's flood", c);
        std::fprintf(stderr,
                     "zorv_flood: sent %llu flood datagrams from the peer, %llu from a stranger\n",
                     static_cast<unsigned long long>(fromPeer.load()),
                     static_cast<unsigned long long>(fromStranger.load()));
        // The flood reached the session and was dropped for each reason.
        if (c.droppedMalformed == 0) Fail("no malformed datagram was counted");
        if (c.droppedForeign == 0) Fail("no datagram with another token was counted");
        if (c.droppedQueueFull == 0) Fail("no datagram for a closed channel was counted");
        if (peer.ended()) Fail("the flood ended the session");
        if (kHeapComparable) {
            std::fprintf(stderr, "zorv_flood: heap in use peaked %zu KiB above its start\n",
                         (heapPeak - heapBefore) / 1024);
        }
        if (kHeapComparable && heapPeak > heapBefore + kHeapBoundBytes) {
            Fail("heap grew by " + std::to_string((heapPeak - heapBefore) >> 10) +
                 " KiB during the flood");
        }
        DestroyPair(a, b);
    }
    PELU_Session_Close(sidL);
    peer.Close();
}

// Two library sessions; a stranger floods the listener's port.
void FloodFromAStranger(double seconds, unsigned rate) {
    const PELU_UdpSecurity plain = PlainWire();
    const int listener = PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &plain);
    if (listener < 0) return Fail("PELU_Udp_Listen failed");
    const auto port = static_cast<unsigned short>(PELU_Udp_ListenerPort(listener));
    int sidL = -1;
    std::thread accept([&] { sidL = PELU_Udp_Accept(listener, 5000); });
    const int sidC = PELU_Udp_ConnectSecure("127.0.0.1", port, 5000, nullptr, &plain);
    accept.join();
    PELU_Udp_CloseListener(listener);
    if (sidL < 0 || sidC < 0) {
        if (sidC >= 0) PELU_Session_Close(sidC);
        if (sidL >= 0) PELU_Session_Close(sidL);
        return Fail("the UDP sessions did not connect");
    }
    int a = -1;
    int b = -1;
    if (OpenPair(sidL, sidC, &a, &b)) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> sent{0};
        Stranger stranger(port);
        size_t heapPeak = HeapInUse();
        std::thread f([&] {
            Flood(3, rate, stop, sent, [&](const uint8_t *d, size_t n) { stranger.Send(d, n); });
        });
        TransferBothWays("stranger flood", a, b, seconds, stop, &heapPeak);
        f.join();
        PELU_UdpCounters c{};
        PELU_Udp_GetCounters(sidL, &c);
        PrintCounters("listener under a stranger's flood", c);
        if (c.datagramsReceived == 0) Fail("the listener received nothing from its peer");
        DestroyPair(a, b);
    }
    PELU_Session_Close(sidL);
    PELU_Session_Close(sidC);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 5;
    unsigned rate = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (key == "--rate") {
            rate = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: zorv_flood [--seconds N] [--rate DATAGRAMS_PER_SECOND]\n");
            return 2;
        }
    }
    // Each ZORV packet with a wrong magic number is reported on standard
    // output; the flood makes many.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    if (ZORV_Initialize() <= 0) return 1;
    FloodFromThePeer(seconds, rate);
    FloodFromAStranger(seconds, rate);
    ZORV_DeInitialize();
    std::fprintf(stderr, "zorv_flood: %d failures\n", gFailures);
    return gFailures == 0 ? 0 : 1;
}
