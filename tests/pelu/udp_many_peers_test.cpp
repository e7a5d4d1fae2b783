// One listener, many peers: each connecting side gets its own session on the
// listener's one socket, the listener's bounds refuse clearly, closing one
// session or the listener leaves the others alone, and a secure session
// follows a peer whose address changes, but only on the peer's own word.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelu/udp_relay.h"
#include "pelu/udp_test_util.h"

namespace {

using namespace udp_test;

struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    static void PELU_CALL Write(void *user, const char *message) {
        auto *log = static_cast<Log *>(user);
        std::lock_guard lock(log->mu);
        log->lines.emplace_back(message);
    }
    bool Mentions(const std::string &word) {
        std::lock_guard lock(mu);
        for (const std::string &l : lines) {
            if (l.find(word) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

struct Wire {
    std::string name;
    bool insecure;
};

PELU_UdpSecurity SecurityOf(const Wire &w, Log *log = nullptr) {
    PELU_UdpSecurity s{};
    s.insecure = w.insecure ? 1 : 0;
    if (log != nullptr) {
        s.log = Log::Write;
        s.logUser = log;
    }
    return s;
}

int ConnectTo(const Wire &w, std::uint16_t port, unsigned int timeoutMs = 3000) {
    const PELU_UdpSecurity s = SecurityOf(w);
    const PELU_UdpOptions o = Options();
    return PELU_Udp_ConnectSecure("127.0.0.1", port, timeoutMs, &o, &s);
}

// A connecting side and the listener's session with it.
struct Pair {
    int connector = -1;
    int accepted = -1;
};

Pair ConnectAndAccept(const Wire &w, int listener, std::uint16_t port) {
    auto accepted = std::async(std::launch::async, [&] { return PELU_Udp_Accept(listener, 3000); });
    Pair p;
    p.connector = ConnectTo(w, port);
    p.accepted = accepted.get();
    EXPECT_GE(p.connector, 0);
    EXPECT_GE(p.accepted, 0);
    return p;
}

// A datagram each way on channel 3, numbered so a mix-up would show.
void ExpectCarries(const Pair &p, std::uint32_t seq) {
    ASSERT_EQ(PELU_Session_Channel_ON(p.connector, 3), 0);
    ASSERT_EQ(PELU_Session_Channel_ON(p.accepted, 3), 0);
    ASSERT_EQ(WritePayload(p.connector, 3, seq), 16);
    EXPECT_EQ(ReadPayloadSeq(p.accepted, 3, 2000), std::optional<std::uint32_t>(seq));
    ASSERT_EQ(WritePayload(p.accepted, 3, seq + 1), 16);
    EXPECT_EQ(ReadPayloadSeq(p.connector, 3, 2000), std::optional<std::uint32_t>(seq + 1));
}

void CloseBoth(const Pair &p) {
    PELU_Session_Close(p.connector);
    PELU_Session_Close(p.accepted);
}

class ManyPeers : public ::testing::TestWithParam<Wire> {};

TEST_P(ManyPeers, EachInitiatorGetsItsOwnSessionWithItsOwnData) {
    constexpr int kPeers = 200;
    constexpr int kConnectThreads = 8;
    constexpr std::uint32_t kPerPeer = 3;
    const PELU_UdpSecurity ls = SecurityOf(GetParam());
    Listener listener("127.0.0.1", nullptr, &ls);
    // Every connecting side greets at once, from several threads.
    std::vector<int> connectors(kPeers, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnectThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kPeers; i += kConnectThreads) {
                connectors[static_cast<std::size_t>(i)] =
                    ConnectTo(GetParam(), listener.port, 10000);
            }
        });
    }
    std::vector<int> accepted;
    for (int i = 0; i < kPeers; ++i) {
        const int sid = PELU_Udp_Accept(listener.id, 10000);
        ASSERT_GE(sid, 0) << "after " << i;
        accepted.push_back(sid);
        ASSERT_EQ(PELU_Session_Channel_ON(sid, 2), 0);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (int i = 0; i < kPeers; ++i) {
        const int c = connectors[static_cast<std::size_t>(i)];
        ASSERT_GE(c, 0) << i;
        ASSERT_EQ(PELU_Session_Channel_ON(c, 2), 0);
        for (std::uint32_t k = 0; k < kPerPeer; ++k) {
            ASSERT_EQ(WritePayload(c, 2, static_cast<std::uint32_t>(i) * 100 + k, 200), 200);
        }
    }
    // Each accepted session holds exactly one peer's datagrams, in order.
    std::map<int, int> peerOf;  // accepted SID -> connector index
    for (const int sid : accepted) {
        const std::optional<std::uint32_t> first = ReadPayloadSeq(sid, 2, 3000);
        ASSERT_TRUE(first.has_value());
        const int peer = static_cast<int>(*first / 100);
        ASSERT_EQ(*first % 100, 0u);
        for (std::uint32_t k = 1; k < kPerPeer; ++k) {
            EXPECT_EQ(ReadPayloadSeq(sid, 2, 3000), std::optional<std::uint32_t>(*first + k));
        }
        EXPECT_EQ(ReadPayloadSeq(sid, 2, 0), std::nullopt);
        EXPECT_TRUE(peerOf.emplace(sid, peer).second);
        // The answer reaches that peer and no other.
        ASSERT_EQ(WritePayload(sid, 2, 777000u + static_cast<std::uint32_t>(peer)), 16);
    }
    std::map<int, int> seen;
    for (const auto &[sid, peer] : peerOf) {
        ++seen[peer];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPeers)) << "no peer served twice";
    for (int i = 0; i < kPeers; ++i) {
        EXPECT_EQ(ReadPayloadSeq(connectors[static_cast<std::size_t>(i)], 2, 3000),
                  std::optional<std::uint32_t>(777000u + static_cast<std::uint32_t>(i)));
    }
    for (int i = 0; i < kPeers; ++i) {
        PELU_Session_Close(connectors[static_cast<std::size_t>(i)]);
        PELU_Session_Close(accepted[static_cast<std::size_t>(i)]);
    }
}

TEST_P(ManyPeers, AFullListenerRefusesClearlyAndServesTheOthers) {
    Log log;
    const PELU_UdpSecurity ls = SecurityOf(GetParam(), &log);
    Listener listener("127.0.0.1", nullptr, &ls);
    ASSERT_EQ(PELU_Udp_SetListenerLimits(listener.id, 2, 0), 0);
    EXPECT_EQ(PELU_Udp_SetListenerLimits(listener.id + 1000, 2, 0), PELU_ER_INVALID_ARGUMENT);
    const Pair a = ConnectAndAccept(GetParam(), listener.id, listener.port);
    const Pair b = ConnectAndAccept(GetParam(), listener.id, listener.port);

    const auto t0 = Clock::now();
    EXPECT_EQ(ConnectTo(GetParam(), listener.port, 5000), PELU_ER_LISTENER_FULL);
    EXPECT_LT(Millis(Clock::now() - t0), 2500) << "told at once, not left to time out";
    EXPECT_TRUE(log.Mentions("full"));
    EXPECT_EQ(PELU_Udp_Accept(listener.id, 100), PELU_ER_LISTENER_FULL)
        << "Accept says why nobody came";
    ExpectCarries(a, 10);
    ExpectCarries(b, 20);

    // Closing one session makes room, and leaves the other alone.
    CloseBoth(a);
    const Pair c = ConnectAndAccept(GetParam(), listener.id, listener.port);
    ExpectCarries(b, 30);
    ExpectCarries(c, 40);
    CloseBoth(b);
    CloseBoth(c);
}

TEST_P(ManyPeers, ClosingTheListenerStopsAcceptingAndLeavesItsSessionsRunning) {
    const PELU_UdpSecurity ls = SecurityOf(GetParam());
    const int id = PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &ls);
    ASSERT_GE(id, 0);
    const auto port = static_cast<std::uint16_t>(PELU_Udp_ListenerPort(id));
    std::vector<Pair> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(ConnectAndAccept(GetParam(), id, port));
    }
    // A peer whose handshake is done but who was not handed out yet goes
    // with the listener.
    const int late = ConnectTo(GetParam(), port);
    ASSERT_GE(late, 0);
    ASSERT_EQ(PELU_Session_Channel_ON(late, 0), 0);
    // Once its keepalive is answered, its session at the listener has heard
    // more than a greeting (a plain one says BYE only then).
    const unsigned long long greeted = CountersOf(late).datagramsReceived;
    ASSERT_TRUE(Eventually([&] { return CountersOf(late).datagramsReceived > greeted; }));
    ASSERT_EQ(PELU_Udp_CloseListener(id), 0);
    EXPECT_EQ(PELU_Udp_Accept(id, 10), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(ConnectTo(GetParam(), port, 600), PELU_ER_NO_PEER) << "nobody accepts any more";
    char buf[8];
    EXPECT_EQ(PELU_Session_Read(late, buf, sizeof buf, 3000, 0), PELU_ER_SESSION_CLOSE_BY_REMOTE)
        << "its session was closed, with BYE";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ExpectCarries(pairs[i], static_cast<std::uint32_t>(100 * i));
    }
    // One by one: the rest keep working until the last is gone, and then
    // the port is free again.
    CloseBoth(pairs[0]);
    ExpectCarries(pairs[1], 1000);
    ExpectCarries(pairs[2], 2000);
    CloseBoth(pairs[1]);
    ExpectCarries(pairs[2], 3000);
    CloseBoth(pairs[2]);
    PELU_Session_Close(late);
    const int again = PELU_Udp_ListenSecure("127.0.0.1", port, nullptr, &ls);
    EXPECT_GE(again, 0) << "the socket closed with its last session";
    PELU_Udp_CloseListener(again);
}

TEST(UdpPlainListener, AForgedGreetingGetsOneAnswerAndTheFloodIsBounded) {
    const PELU_UdpSecurity plain = SecurityOf(Wire{"Plain", true});
    const PELU_UdpOptions o = Options(1500, 100);
    Listener listener("127.0.0.1", &o, &plain);
    ASSERT_EQ(PELU_Udp_SetListenerLimits(listener.id, 0, 4), 0);
    // A "victim" whose address greeters forge: it never answers.
    RawSocket victim;
    constexpr std::uint32_t kGreetings = 10;
    for (std::uint32_t t = 1; t <= kGreetings; ++t) {
        victim.SendTo(listener.port, Datagram(kHello, 0x7000 + t));
    }
    // Each greeting gets one 9-byte answer (HELLO_ACK, or FULL past the 4
    // pending), and nothing else comes: no keepalive, no BYE at the timeout.
    std::size_t acks = 0;
    std::size_t full = 0;
    std::size_t other = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(2500);
    while (Clock::now() < end) {
        std::optional<Received> r = victim.Receive(100);
        if (!r) {
            continue;
        }
        EXPECT_EQ(r->bytes.size(), kHeaderSize);
        (r->Type() == kHelloAck ? acks : r->Type() == 0xFE ? full : other) += 1;
    }
    EXPECT_EQ(acks, 4u);
    EXPECT_EQ(full, kGreetings - 4);
    EXPECT_EQ(other, 0u);
    // The silent ones timed out and made room: a real peer gets in.
    const int sid = ConnectTo(Wire{"Plain", true}, listener.port);
    EXPECT_GE(sid, 0);
    PELU_Session_Close(sid);
}

TEST(UdpPlainListener, ABurstOfRealPeersPassesTheBoundOnSilentGreeters) {
    const PELU_UdpSecurity plain = SecurityOf(Wire{"Plain", true});
    Listener listener("127.0.0.1", nullptr, &plain);
    ASSERT_EQ(PELU_Udp_SetListenerLimits(listener.id, 0, 2), 0);
    // Real connecting sides speak right after HELLO_ACK, so each leaves the
    // pending count within a round trip: two at a time, many more than two
    // get in and stay.
    constexpr int kPerThread = 12;
    auto connectMany = [&] {
        std::vector<int> out;
        for (int i = 0; i < kPerThread; ++i) {
            out.push_back(ConnectTo(Wire{"Plain", true}, listener.port));
        }
        return out;
    };
    auto first = std::async(std::launch::async, connectMany);
    auto second = std::async(std::launch::async, connectMany);
    std::vector<int> sids;
    for (int i = 0; i < 2 * kPerThread; ++i) {
        const int sid = PELU_Udp_Accept(listener.id, 5000);
        EXPECT_GE(sid, 0);
        sids.push_back(sid);
    }
    for (std::future<std::vector<int>> *f : {&first, &second}) {
        for (const int sid : f->get()) {
            EXPECT_GE(sid, 0);
            sids.push_back(sid);
        }
    }
    for (const int sid : sids) {
        PELU_Session_Close(sid);
    }
}

INSTANTIATE_TEST_SUITE_P(Wires, ManyPeers,
                         ::testing::Values(Wire{"Secure", false}, Wire{"Plain", true}),
                         [](const ::testing::TestParamInfo<Wire> &info) {
                             return info.param.name;
                         });

// The first record the connecting side sent through the relay, of `type`.
std::optional<Bytes> CapturedRecord(Relay &relay, std::uint8_t type) {
    for (const auto &[dir, d] : relay.Captured()) {
        if (dir == Direction::kToListener && d.size() > kHeaderSize && d[3] == type) {
            return d;
        }
    }
    return std::nullopt;
}

std::string PeerOf(int sid) {
    char text[64] = "";
    EXPECT_GT(PELU_Udp_GetPeerAddress(sid, text, sizeof text), 0);
    return text;
}

PELU_UdpPathInfo PathOf(int sid) {
    PELU_UdpPathInfo p{};
    EXPECT_EQ(PELU_Udp_GetPathInfo(sid, &p), 0);
    return p;
}

TEST(UdpRoaming, ASecureSessionFollowsItsPeerOnlyOnAFreshRecordFromIt) {
    Listener listener("127.0.0.1");
    Relay relay(listener.port);  // the peer's NAT
    const Pair p = ConnectAndAccept(Wire{"Secure", false}, listener.id, relay.Port());
    ASSERT_GE(p.accepted, 0);
    ExpectCarries(p, 1);
    const std::string before = PeerOf(p.accepted);
    EXPECT_EQ(before, "127.0.0.1:" + std::to_string(relay.BackPort()));
    EXPECT_EQ(PathOf(p.accepted).addressChanges, 0u);
    EXPECT_EQ(PathOf(p.accepted).localPort, listener.port);

    // An attacker elsewhere replays a real record, and forges a fresh one
    // (a new counter, which the tag covers).
    RawSocket attacker;
    const std::optional<Bytes> record = CapturedRecord(relay, 3);
    ASSERT_TRUE(record.has_value());
    Bytes forged = *record;
    forged[kHeaderSize] ^= 0x40;  // the counter's top byte: far ahead, never seen
    PELU_UdpSecurityInfo s0{};
    ASSERT_EQ(PELU_Udp_GetSecurityInfo(p.accepted, &s0), 0);
    attacker.SendTo(listener.port, *record);
    attacker.SendTo(listener.port, forged);
    ASSERT_TRUE(Eventually([&] {
        PELU_UdpSecurityInfo s{};
        PELU_Udp_GetSecurityInfo(p.accepted, &s);
        return s.droppedReplay == s0.droppedReplay + 1 &&
               s.droppedAuthFailed == s0.droppedAuthFailed + 1;
    }));
    EXPECT_EQ(PeerOf(p.accepted), before) << "neither moved the session";
    EXPECT_EQ(PathOf(p.accepted).addressChanges, 0u);
    ExpectCarries(p, 10);
    EXPECT_FALSE(attacker.Receive(100).has_value()) << "nothing was sent to the attacker";

    // The NAT rebinds: the peer's next record comes from a new port, and the
    // session answers there.
    const std::uint16_t moved = relay.RebindBack();
    ExpectCarries(p, 20);
    EXPECT_EQ(PeerOf(p.accepted), "127.0.0.1:" + std::to_string(moved));
    EXPECT_EQ(PathOf(p.accepted).addressChanges, 1u);
    for (std::uint32_t i = 0; i < 20; ++i) {
        ExpectCarries(p, 100 + 2 * i);
    }
    EXPECT_EQ(PathOf(p.accepted).addressChanges, 1u);
    CloseBoth(p);
}

TEST(UdpRoaming, APlainSessionStaysWhereItWas) {
    const PELU_UdpSecurity plain = SecurityOf(Wire{"Plain", true});
    Listener listener("127.0.0.1", nullptr, &plain);
    Relay relay(listener.port);
    const Pair p = ConnectAndAccept(Wire{"Plain", true}, listener.id, relay.Port());
    ASSERT_GE(p.accepted, 0);
    ExpectCarries(p, 1);
    const std::string before = PeerOf(p.accepted);
    const unsigned long long foreign = CountersOf(p.accepted).droppedForeign;
    relay.RebindBack();
    ASSERT_EQ(WritePayload(p.connector, 3, 50), 16);
    EXPECT_EQ(ReadPayloadSeq(p.accepted, 3, 300), std::nullopt)
        << "anyone who saw the token could send this";
    EXPECT_EQ(PeerOf(p.accepted), before);
    EXPECT_EQ(PathOf(p.accepted).addressChanges, 0u);
    EXPECT_GT(CountersOf(p.accepted).droppedForeign, foreign);
    CloseBoth(p);
}

}  // namespace
