// Helpers for the UDP session tests: raw sockets the tests control (fake
// peers, third parties), datagrams built byte by byte from the documented
// wire format, and pairs of real sessions over loopback.
#ifndef TESTS_PELU_UDP_TEST_UTIL_H
#define TESTS_PELU_UDP_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PELUAPIs.h"
#include "pelu/pelu_test_util.h"
#include "pelu/test_socket.h"

namespace udp_test {

using Bytes = std::vector<std::uint8_t>;
using pelu_test::Clock;
using pelu_test::Millis;

// Message types and header size as docs/session-wire-format.md gives them,
// written out here so the tests check the format rather than the code.
enum : std::uint8_t {
    kHello = 1,
    kHelloAck = 2,
    kData = 3,
    kKeepalive = 4,
    kKeepaliveAck = 5,
    kBye = 6,
    kBundle = 11,
    kFeatures = 12,
};
constexpr std::size_t kHeaderSize = 9;
constexpr std::size_t kMaxPayload = 1400;
// DATA larger than this never leaves inside a BUNDLE.
constexpr std::size_t kMaxBundledBody = 256;

inline void PutU32(Bytes &b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

inline std::uint32_t GetU32(const Bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

inline Bytes Datagram(std::uint8_t type, std::uint32_t token, std::uint8_t channel = 0,
                      const Bytes &body = {}) {
    Bytes b = {0x50, 0x55, 0x01, type, channel};
    PutU32(b, token);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes Keepalive(std::uint8_t type, std::uint32_t token, std::uint32_t seq) {
    Bytes body;
    PutU32(body, seq);
    return Datagram(type, token, 0, body);
}

// A DATA datagram whose payload starts with seq (big-endian), `size` bytes.
inline Bytes Data(std::uint32_t token, std::uint8_t channel, std::uint32_t seq,
                  std::size_t size = 16) {
    Bytes body;
    PutU32(body, seq);
    body.resize(size < 4 ? 4 : size, 0xAB);
    return Datagram(kData, token, channel, body);
}

// The seq a payload written by WritePayload starts with.
inline std::uint32_t SeqOf(const char *p) {
    Bytes b(p, p + 4);
    return GetU32(b, 0);
}

inline int WritePayload(int sid, unsigned char ch, std::uint32_t seq, std::size_t size = 16) {
    Bytes body;
    PutU32(body, seq);
    body.resize(size < 4 ? 4 : size, 0xCD);
    return PELU_Session_Write(sid, reinterpret_cast<const char *>(body.data()),
                              static_cast<int>(body.size()), ch);
}

inline std::optional<std::uint32_t> ReadPayloadSeq(int sid, unsigned char ch,
                                                   unsigned int timeoutMs) {
    char buf[2048];
    const int n = PELU_Session_Read(sid, buf, sizeof buf, timeoutMs, ch);
    if (n < 4) {
        return std::nullopt;
    }
    return SeqOf(buf);
}

struct Received {
    Bytes bytes;
    std::uint16_t fromPort = 0;
    std::uint8_t Type() const { return bytes.size() > 3 ? bytes[3] : 0; }
    std::uint32_t Token() const { return bytes.size() >= kHeaderSize ? GetU32(bytes, 5) : 0; }
    std::uint32_t Seq() const { return bytes.size() >= kHeaderSize + 4 ? GetU32(bytes, 9) : 0; }
};

// A datagram each way on channel 4 between two sessions.
inline void ExpectWorkingPair(int a, int b) {
    ASSERT_EQ(PELU_Session_Channel_ON(a, 4), 0);
    ASSERT_EQ(PELU_Session_Channel_ON(b, 4), 0);
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        ASSERT_EQ(WritePayload(from, 4, 42, 1400), 1400);
        EXPECT_EQ(ReadPayloadSeq(to, 4, 2000), std::optional<std::uint32_t>(42));
    }
}

// A plain UDP socket on a loopback address, under the test's control.
class RawSocket {
  public:
    explicit RawSocket(bool ipv6 = false) : ipv6_(ipv6) {
        fd_ = test_socket::Open(ipv6 ? AF_INET6 : AF_INET);
        if (fd_ < 0) {
            ADD_FAILURE() << "socket: " << test_socket::LastError();
            return;
        }
        sockaddr_storage ss = Loopback(0);
        if (test_socket::Bind(fd_, &ss, Length()) != 0) {
            ADD_FAILURE() << "bind: " << test_socket::LastError();
        }
    }
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;
    ~RawSocket() { Close(); }

    void Close() {
        if (fd_ >= 0) {
            test_socket::Close(fd_);
            fd_ = -1;
        }
    }

    int Fd() const { return fd_; }

    std::uint16_t Port() const {
        sockaddr_storage ss{};
        test_socket::LocalName(fd_, &ss);
        return PortOf(ss);
    }

    // To port on the loopback address of this socket's family.
    void SendTo(std::uint16_t port, const Bytes &b) const {
        sockaddr_storage ss = Loopback(port);
        const long n = test_socket::SendTo(fd_, b.data(), b.size(), &ss, Length());
        EXPECT_EQ(n, static_cast<long>(b.size())) << test_socket::LastError();
    }

    // The same without checking the result: for floods, where the kernel
    // may refuse some.
    void SendToQuiet(std::uint16_t port, const Bytes &b) const {
        sockaddr_storage ss = Loopback(port);
        test_socket::SendTo(fd_, b.data(), b.size(), &ss, Length());
    }

    // The next datagram within timeoutMs.
    std::optional<Received> Receive(unsigned int timeoutMs) const {
        if (!test_socket::WaitReadable(fd_, static_cast<int>(timeoutMs))) {
            return std::nullopt;
        }
        Received r;
        r.bytes.resize(65536);
        sockaddr_storage ss{};
        const long n = test_socket::ReceiveFrom(fd_, r.bytes.data(), r.bytes.size(), &ss);
        if (n < 0) {
            return std::nullopt;
        }
        r.bytes.resize(static_cast<std::size_t>(n));
        r.fromPort = PortOf(ss);
        return r;
    }

    // The next datagram of the given type within timeoutMs, skipping others.
    std::optional<Received> ReceiveType(std::uint8_t type, unsigned int timeoutMs) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            const auto left = static_cast<unsigned int>(Millis(deadline - Clock::now()));
            std::optional<Received> r = Receive(left);
            if (r && r->Type() == type) {
                return r;
            }
        }
        return std::nullopt;
    }

  private:
    sockaddr_storage Loopback(std::uint16_t port) const {
        sockaddr_storage ss{};
        if (ipv6_) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
        }
        return ss;
    }
    socklen_t Length() const { return ipv6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    static std::uint16_t PortOf(const sockaddr_storage &ss) {
        if (ss.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
        }
        return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
    }

    bool ipv6_;
    int fd_ = -1;
};

inline bool Ipv6LoopbackAvailable() {
    const int fd = test_socket::Open(AF_INET6);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = test_socket::Bind(fd, &a, sizeof a) == 0;
    test_socket::Close(fd);
    return ok;
}

// A port on 127.0.0.1 that nothing listens on (taken, then released).
inline std::uint16_t UnusedPort() {
    RawSocket s;
    return s.Port();
}

inline PELU_UdpOptions Options(unsigned int peerTimeoutMs = 0, unsigned int keepaliveMs = 0) {
    PELU_UdpOptions o;
    PELU_Udp_DefaultOptions(&o);
    if (peerTimeoutMs != 0) {
        o.peerTimeoutMs = peerTimeoutMs;
    }
    if (keepaliveMs != 0) {
        o.keepaliveMs = keepaliveMs;
    }
    return o;
}

inline PELU_UdpCounters CountersOf(int sid) {
    PELU_UdpCounters c{};
    EXPECT_EQ(PELU_Udp_GetCounters(sid, &c), 0);
    return c;
}

// Polls cond until it holds or timeoutMs passes; returns its last value.
template <class F>
bool Eventually(F &&cond, unsigned int timeoutMs = 3000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() >= deadline) {
            return cond();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The plain wire (version 1), which the tests' fake peers speak byte by byte.
inline const PELU_UdpSecurity *PlainWire() {
    static const PELU_UdpSecurity plain = [] {
        PELU_UdpSecurity s{};
        s.insecure = 1;
        return s;
    }();
    return &plain;
}

// A listener closed when the test ends; security null: the default (secure).
class Listener {
  public:
    explicit Listener(const char *bind = nullptr, const PELU_UdpOptions *opts = nullptr,
                      const PELU_UdpSecurity *security = nullptr)
        : id(PELU_Udp_ListenSecure(bind, 0, opts, security)) {
        EXPECT_GE(id, 0) << "listen on " << (bind ? bind : "(any)");
        port = static_cast<std::uint16_t>(id >= 0 ? PELU_Udp_ListenerPort(id) : 0);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() {
        if (id >= 0) {
            PELU_Udp_CloseListener(id);
        }
    }
    int id;
    std::uint16_t port;
};

// Two real sessions over loopback: a connects to host, b is accepted.
class UdpPair {
  public:
    explicit UdpPair(const char *bind = nullptr, const char *host = "127.0.0.1",
                     const PELU_UdpOptions &aOpts = Options(),
                     const PELU_UdpOptions &bOpts = Options())
        : listener_(bind, &bOpts) {
        if (listener_.id < 0) {
            return;
        }
        const std::string h = host;
        const std::uint16_t port = listener_.port;
        auto connected = std::async(std::launch::async, [h, port, aOpts] {
            return PELU_Udp_Connect(h.c_str(), port, 3000, &aOpts);
        });
        b = PELU_Udp_Accept(listener_.id, 3000);
        a = connected.get();
        EXPECT_GE(a, 0) << "connect to " << host;
        EXPECT_GE(b, 0) << "accept";
    }
    UdpPair(const UdpPair &) = delete;
    UdpPair &operator=(const UdpPair &) = delete;
    ~UdpPair() {
        PELU_Session_Close(a);
        PELU_Session_Close(b);
    }
    bool Ok() const { return a >= 0 && b >= 0; }
    void On(unsigned char ch) const {
        EXPECT_EQ(PELU_Session_Channel_ON(a, ch), 0);
        EXPECT_EQ(PELU_Session_Channel_ON(b, ch), 0);
    }

    int a = -1;
    int b = -1;

  private:
    Listener listener_;
};

// A plain session accepted from a raw socket that greets the listener: the
// test then plays the peer by hand.
class FakePeer {
  public:
    explicit FakePeer(const PELU_UdpOptions &opts = Options(), bool ipv6 = false,
                      std::uint32_t token = 0x1234ABCD)
        : token(token), raw(ipv6), listener_(ipv6 ? "::1" : "127.0.0.1", &opts, PlainWire()) {}
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;
    ~FakePeer() { PELU_Session_Close(sid); }

    // Greets and accepts; true when the session exists and HELLO_ACK came.
    // Then speaks once, as a real connecting side's first keepalive does: a
    // listener's session sends nothing unasked before its peer has said
    // more than HELLO.
    bool Handshake() {
        Greet();
        if (!Accept()) {
            return false;
        }
        Send(Keepalive(kKeepalive, token, 0));
        std::optional<Received> answer = raw.ReceiveType(kKeepaliveAck, 2000);
        return answer && answer->Token() == token;
    }
    void Greet() const { raw.SendTo(listener_.port, Datagram(kHello, token)); }
    bool Accept() {
        sid = PELU_Udp_Accept(listener_.id, 2000);
        if (sid < 0) {
            return false;
        }
        std::optional<Received> ack = raw.ReceiveType(kHelloAck, 2000);
        return ack && ack->Token() == token;
    }

    void Send(const Bytes &b) const { raw.SendTo(listener_.port, b); }
    std::uint16_t ListenerPort() const { return listener_.port; }
    int ListenerId() const { return listener_.id; }

    // Plays the peer for durationMs: answers every `answerEvery`-th keepalive
    // (0: none). Returns the keepalives seen.
    int Pump(unsigned int durationMs, int answerEvery) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(durationMs);
        int seen = 0;
        while (Clock::now() < deadline) {
            const auto left = static_cast<unsigned int>(Millis(deadline - Clock::now()));
            std::optional<Received> r = raw.Receive(left);
            if (!r || r->Type() != kKeepalive) {
                continue;
            }
            ++seen;
            if (answerEvery != 0 && seen % answerEvery == 0) {
                Send(Keepalive(kKeepaliveAck, token, r->Seq()));
            }
        }
        return seen;
    }

    std::uint32_t token;
    RawSocket raw;
    int sid = -1;

  private:
    Listener listener_;
};

// Runs a read on another thread so the test can act while it blocks.
class BlockedRead {
  public:
    BlockedRead(int sid, unsigned char ch, unsigned int timeoutMs)
        : result_(std::async(std::launch::async, [sid, ch, timeoutMs] {
              char buf[2048];
              const auto t0 = Clock::now();
              const int rc = PELU_Session_Read(sid, buf, sizeof buf, timeoutMs, ch);
              return std::pair<int, long>(rc, Millis(Clock::now() - t0));
          })) {
        // Let the reader reach its wait, so the test exercises the wake-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // The read's result and how long it took.
    std::pair<int, long> Join() { return result_.get(); }
    bool Done() const {
        return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

  private:
    std::future<std::pair<int, long>> result_;
};

}  // namespace udp_test

#endif
