// A secure listener under a flood of greetings and garbage from many source
// ports on 127.0.0.1: a real peer still connects within its time limit, the
// flood gets no more bytes back than it sent, and the listener keeps no
// state for any of it. Bounded in datagrams and in time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "pelu/udp_test_util.h"

#if defined(__linux__)
#include <sys/socket.h>
#endif

namespace {

using namespace udp_test;

constexpr int kFloodThreads = 4;
constexpr int kPortsPerThread = 32;
// A generous limit for the peer's connect: the flood competes with it for
// the cores too, and a sanitizer slows the listener's thread several times
// over while the flood's sendmmsg keeps its pace.
#if defined(ZORV_SANITIZED_BUILD)
constexpr unsigned kConnectLimitMs = 20000;
#else
constexpr unsigned kConnectLimitMs = 8000;
#endif
// The flood lasts as long as the connect may.
constexpr unsigned long long kMaxDatagrams = 40'000'000;
constexpr int kMaxFloodMs = static_cast<int>(kConnectLimitMs) + 2000;
// Datagrams written after the flood, each awaited this long.
constexpr int kDataAttempts = 10;
constexpr unsigned kDataWaitMs = 500;

// What a flood sends: an INIT without a cookie (the 256 bytes a real one
// has), version-1 HELLOs, and garbage with and without the wire's magic.
std::vector<Bytes> FloodPool(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> pool;
    for (int i = 0; i < 256; ++i) {
        Bytes d;
        switch (i % 4) {
            case 0:
                d = {0x50, 0x55, 0x02, 0x01, 0x00};
                PutU32(d, static_cast<std::uint32_t>(rng()) | 1u);
                d.resize(256, 0);
                d[kHeaderSize + 16 + 1] = 32;  // Noise message 1: 32 bytes
                for (std::size_t k = kHeaderSize + 18; k < kHeaderSize + 50; ++k) {
                    d[k] = static_cast<std::uint8_t>(rng());
                }
                break;
            case 1:
                d = Datagram(kHello, static_cast<std::uint32_t>(rng()) | 1u);
                break;
            case 2:
                d.resize(20 + rng() % 300);
                for (auto &b : d) b = static_cast<std::uint8_t>(rng());
                break;
            default:
                d.resize(9 + rng() % 60);
                for (auto &b : d) b = static_cast<std::uint8_t>(rng());
                d[0] = 0x50;
                d[1] = 0x55;
                d[2] = 0x02;
                break;
        }
        pool.push_back(d);
    }
    return pool;
}

struct FloodTotals {
    std::atomic<unsigned long long> datagrams{0};
    std::atomic<unsigned long long> bytesOut{0};
    std::atomic<unsigned long long> bytesBack{0};
};

// One flooding thread: kPortsPerThread sockets take turns.
void Flood(unsigned seed, std::uint16_t port, const std::atomic<bool> &stop, FloodTotals &t) {
    const std::vector<Bytes> pool = FloodPool(seed);
    std::vector<std::unique_ptr<RawSocket>> sockets;
    for (int i = 0; i < kPortsPerThread; ++i) {
        sockets.push_back(std::make_unique<RawSocket>());
    }
    const auto end = Clock::now() + std::chrono::milliseconds(kMaxFloodMs);
    std::size_t next = 0;
    unsigned long long bytes = 0;
#if defined(__linux__)
    // sendmmsg: 64 datagrams a call, so the flood is limited by the kernel's
    // work per datagram rather than by system calls.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    constexpr std::size_t kBatch = 64;
    std::size_t turn = 0;  // the socket (source port) of the next batch
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    while (!stop && Clock::now() < end && t.datagrams < kMaxDatagrams) {
        for (int burst = 0; burst < 4; ++burst) {
            for (std::size_t k = 0; k < kBatch; ++k) {
                const Bytes &d = pool[(next + k) % pool.size()];
                iov[k] = {const_cast<std::uint8_t *>(d.data()), d.size()};
                msgs[k] = {};
                msgs[k].msg_hdr.msg_name = &to;
                msgs[k].msg_hdr.msg_namelen = sizeof to;
                msgs[k].msg_hdr.msg_iov = &iov[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
                bytes += d.size();
            }
            sendmmsg(sockets[turn++ % sockets.size()]->Fd(), msgs.data(), kBatch, 0);
            next += kBatch;
        }
        t.datagrams += 4 * kBatch;
    }
#else
    while (!stop && Clock::now() < end && t.datagrams < kMaxDatagrams) {
        for (int burst = 0; burst < 256; ++burst) {
            const Bytes &d = pool[next % pool.size()];
            sockets[next % sockets.size()]->SendToQuiet(port, d);
            ++next;
            bytes += d.size();
        }
        t.datagrams += 256;
    }
#endif
    t.bytesOut += bytes;
    // What came back to the flood's addresses.
    for (auto &s : sockets) {
        while (std::optional<Received> r = s->Receive(0)) {
            t.bytesBack += r->bytes.size();
        }
    }
}

TEST(SecureListenerFlood, ARealPeerConnectsWhileManyPortsFloodTheListener) {
    const PELU_UdpSecurity none{};
    const PELU_UdpOptions o = Options();
    const int id = PELU_Udp_ListenSecure("127.0.0.1", 0, &o, &none);
    ASSERT_GE(id, 0);
    const auto port = static_cast<std::uint16_t>(PELU_Udp_ListenerPort(id));
    auto accepted =
        std::async(std::launch::async, [&] { return PELU_Udp_Accept(id, kConnectLimitMs + 2000); });

    std::atomic<bool> stop{false};
    FloodTotals totals;
    std::vector<std::thread> flood;
    const auto floodStart = Clock::now();
    for (int i = 0; i < kFloodThreads; ++i) {
        flood.emplace_back([&, i] { Flood(static_cast<unsigned>(i + 1), port, stop, totals); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    const int a = PELU_Udp_ConnectSecure("127.0.0.1", port, kConnectLimitMs, &o, &none);
    const long connectMs = Millis(Clock::now() - t0);
    const unsigned long long atConnect = totals.datagrams;
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    stop = true;
    for (std::thread &t : flood) t.join();
    const int b = accepted.get();
    PELU_Udp_CloseListener(id);

    std::printf(
        "flood: %llu datagrams in %.2f s before the connect returned (%.0f per second), "
        "connect took %ld ms; %llu bytes sent, %llu came back\n",
        atConnect, floodSeconds, static_cast<double>(atConnect) / floodSeconds, connectMs,
        totals.bytesOut.load(), totals.bytesBack.load());
    EXPECT_GE(a, 0) << "the flood kept the real peer out";
    EXPECT_GE(b, 0);
    EXPECT_LE(totals.bytesBack.load(), totals.bytesOut.load()) << "the listener amplified";
    if (a >= 0 && b >= 0) {
        ASSERT_EQ(PELU_Session_Channel_ON(a, 1), 0);
        ASSERT_EQ(PELU_Session_Channel_ON(b, 1), 0);
        // The flood's last datagrams may still fill the listener's socket
        // buffer, and the kernel drops what arrives meanwhile, as UDP may:
        // the session must carry data once the socket drains.
        std::optional<std::uint32_t> got;
        for (int attempt = 0; attempt < kDataAttempts && !got; ++attempt) {
            ASSERT_EQ(WritePayload(a, 1, 5), 16);
            got = ReadPayloadSeq(b, 1, kDataWaitMs);
        }
        EXPECT_EQ(got, std::optional<std::uint32_t>(5)) << "no datagram after the flood";
    }
    PELU_Session_Close(a);
    PELU_Session_Close(b);
}

}  // namespace
