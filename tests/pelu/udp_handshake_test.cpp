// UDP sessions, opening: listening, accepting and connecting over IPv4, IPv6
// and names; the greeting against lost, repeated, stale and foreign
// datagrams; time limits; bad arguments.
#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <string>

#include "pelu/udp_test_util.h"

namespace {

using namespace udp_test;

// One row pairs the address the listener binds with the host the connecting side asks for. They
// are separate so that a listener on every address can be reached by IPv4, by IPv6 and by name.
// `name` becomes the test's suffix, so it must be unique and hold only characters that GoogleTest
// allows in a test name.
struct FamilyCase {
    std::string name;
    const char *bind;  // null: every address
    const char *host;
    bool needsIpv6;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const FamilyCase &c, std::ostream *os) {
    *os << c.name;
}

// Empty on purpose: it only ties the parameter type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P share.
class UdpAddressFamilies : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(UdpAddressFamilies, ConnectAcceptAndCarryDatagramsBothWays) {
    const FamilyCase &c = GetParam();
    // Only the rows that name ::1 are skipped. The localhost rows also run on a machine without
    // IPv6.
    if (c.needsIpv6 && !Ipv6LoopbackAvailable()) {
        GTEST_SKIP() << "::1 is not available here";
    }
    UdpPair pair(c.bind, c.host);
    ASSERT_TRUE(pair.Ok());
    pair.On(3);
    // The first pass carries a to b, the second b to a. All five datagrams are written before the
    // first is read, so the reads also check that they queue up and come out as 0, 1, 2, 3, 4.
    for (auto [from, to] : {std::pair{pair.a, pair.b}, std::pair{pair.b, pair.a}}) {
        for (std::uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(WritePayload(from, 3, i), 16);
        }
        for (std::uint32_t i = 0; i < 5; ++i) {
            // Comparing with a filled optional makes a read that ran out of time fail as a plain
            // mismatch, with no empty optional to dereference.
            ASSERT_EQ(ReadPayloadSeq(to, 3, 2000), std::optional<std::uint32_t>(i));
        }
    }
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(pair.a, &info), 0);
    EXPECT_EQ(PELU_Session_Check(pair.b, &info), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, UdpAddressFamilies,
    ::testing::Values(FamilyCase{"AnyToIpv4", nullptr, "127.0.0.1", false},
                      FamilyCase{"AnyToIpv6", nullptr, "::1", true},
                      FamilyCase{"AnyToLocalhost", nullptr, "localhost", false},
                      FamilyCase{"Ipv4ToLocalhost", "127.0.0.1", "localhost", false},
                      FamilyCase{"Ipv6ToIpv6", "::1", "::1", true}),
    [](const ::testing::TestParamInfo<FamilyCase> &info) { return info.param.name; });

TEST(UdpListen, PortZeroPicksAFreePortPerListener) {
    // Both listeners stay open until the end of the test. If the first were closed earlier, the
    // system could hand its port out again and the inequality would prove nothing.
    Listener first;
    Listener second;
    EXPECT_GT(first.port, 0);
    EXPECT_GT(second.port, 0);
    EXPECT_NE(first.port, second.port);
}

TEST(UdpListen, APortInUseCannotBeBound) {
    // The raw socket holds its port for the whole test, so the listener asks for an address and
    // port that are already bound.
    RawSocket taken;
    EXPECT_EQ(PELU_Udp_Listen("127.0.0.1", taken.Port(), nullptr), PELU_ER_ADDRESS);
}

// `call` is a plain function pointer, so the lambdas in the table can capture nothing and must
// build their own arguments.
struct BadCallCase {
    std::string name;
    int (*call)();
    int expected;
};

void PrintTo(const BadCallCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpBadArguments : public ::testing::TestWithParam<BadCallCase> {};

TEST_P(UdpBadArguments, AreRejectedAtOnce) {
    // The skip goes by the row's name: if that row is renamed in the table, this string must
    // change with it.
    if (GetParam().name == "ListenForeignAddress" && pelu_test::RunningUnderWine()) {
        GTEST_SKIP() << "Wine lets a socket bind an address that is not local";
    }
    const auto start = Clock::now();
    EXPECT_EQ(GetParam().call(), GetParam().expected);
    // The error code is what tells a rejected argument from a wait that ran out, which would give
    // PELU_ER_NO_PEER. The time bound catches a call that lingers, for example in a name lookup.
    EXPECT_LT(Millis(Clock::now() - start), 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UdpBadArguments,
    ::testing::Values(
        BadCallCase{"ConnectNullHost", [] { return PELU_Udp_Connect(nullptr, 9, 500, nullptr); },
                    PELU_ER_ADDRESS},
        BadCallCase{"ConnectEmptyHost", [] { return PELU_Udp_Connect("", 9, 500, nullptr); },
                    PELU_ER_ADDRESS},
        BadCallCase{"ConnectBadName", [] { return PELU_Udp_Connect("bad..name", 9, 500, nullptr); },
                    PELU_ER_ADDRESS},
        BadCallCase{"ConnectPortZero",
                    [] { return PELU_Udp_Connect("127.0.0.1", 0, 500, nullptr); }, PELU_ER_ADDRESS},
        BadCallCase{"ListenBadName", [] { return PELU_Udp_Listen("bad..name", 0, nullptr); },
                    PELU_ER_ADDRESS},
        BadCallCase{"ListenForeignAddress",
                    [] { return PELU_Udp_Listen("198.51.100.7", 0, nullptr); }, PELU_ER_ADDRESS},
        BadCallCase{"AcceptUnknownListener", [] { return PELU_Udp_Accept(-1, 100); },
                    PELU_ER_INVALID_ARGUMENT},
        BadCallCase{"PortOfUnknownListener", [] { return PELU_Udp_ListenerPort(1 << 30); },
                    PELU_ER_INVALID_ARGUMENT},
        BadCallCase{"CloseUnknownListener", [] { return PELU_Udp_CloseListener(-7); },
                    PELU_ER_INVALID_ARGUMENT},
        BadCallCase{"CountersOfUnknownSid",
                    [] {
                        PELU_UdpCounters c;
                        return PELU_Udp_GetCounters(1 << 30, &c);
                    },
                    PELU_ER_INVALID_SID},
        BadCallCase{"CountersOfALoopbackSession",
                    [] {
                        // This SID belongs to a living session, but not to a UDP one. The counters
                        // call must refuse it just as it refuses an unknown SID.
                        int a = -1;
                        int b = -1;
                        PELU_Loopback_Create(nullptr, &a, &b);
                        PELU_UdpCounters c;
                        // The result is kept while both ends are closed, so the row leaves no
                        // session behind for later tests.
                        const int rc = PELU_Udp_GetCounters(a, &c);
                        PELU_Session_Close(a);
                        PELU_Session_Close(b);
                        return rc;
                    },
                    PELU_ER_INVALID_SID}),
    [](const ::testing::TestParamInfo<BadCallCase> &info) { return info.param.name; });

TEST(UdpTimeLimits, ConnectWithoutAListenerGivesNoPeerWithinItsLimit) {
    const std::uint16_t port = UnusedPort();
    const auto start = Clock::now();
    EXPECT_EQ(PELU_Udp_Connect("127.0.0.1", port, 500, nullptr), PELU_ER_NO_PEER);
    const long elapsed = Millis(Clock::now() - start);
    // The lower bound shows that Connect keeps trying until its limit, even though the system may
    // report a closed port on loopback at once. It sits 50 ms below the 500 ms limit to allow for
    // coarse timers, and the upper bound leaves room for a busy machine.
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 3000);
}

TEST(UdpTimeLimits, AcceptWithoutAPeerGivesNoPeerWithinItsLimit) {
    Listener listener;
    const auto start = Clock::now();
    EXPECT_EQ(PELU_Udp_Accept(listener.id, 200), PELU_ER_NO_PEER);
    const long elapsed = Millis(Clock::now() - start);
    // The same slack as for Connect: 200 ms less 50.
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 3000);
}

TEST(UdpTimeLimits, CloseListenerEndsAWaitingAccept) {
    const int id = PELU_Udp_Listen("127.0.0.1", 0, nullptr);
    ASSERT_GE(id, 0);
    auto accepted = std::async(std::launch::async, [id] {
        // The clock is read inside the thread, so the time measured is that of Accept alone,
        // without the start of the thread.
        const auto t0 = Clock::now();
        const int rc = PELU_Udp_Accept(id, 0);
        return std::pair<int, long>(rc, Millis(Clock::now() - t0));
    });
    // Gives the other thread time to get into Accept. If the listener were closed first, Accept
    // would find an unknown id and return PELU_ER_INVALID_ARGUMENT, as the last check shows,
    // instead of PELU_ER_NO_PEER.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PELU_Udp_CloseListener(id), 0);
    const auto [rc, elapsed] = accepted.get();
    EXPECT_EQ(rc, PELU_ER_NO_PEER);
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(PELU_Udp_CloseListener(id), PELU_ER_INVALID_ARGUMENT) << "closed once only";
    EXPECT_EQ(PELU_Udp_Accept(id, 10), PELU_ER_INVALID_ARGUMENT);
}

TEST(UdpListener, AcceptsAPeerAndKeepsReportingItsPort) {
    FakePeer peer;
    ASSERT_TRUE(peer.Handshake());
    EXPECT_EQ(PELU_Udp_ListenerPort(peer.ListenerId()), peer.ListenerPort());
    // The handshake has already taken the peer's one session, so a further Accept must run out of
    // time and not hand the same session out twice.
    EXPECT_EQ(PELU_Udp_Accept(peer.ListenerId(), 10), PELU_ER_NO_PEER) << "waits for the next";
    // Closing the listener id leaves its session alone.
    ASSERT_EQ(PELU_Udp_CloseListener(peer.ListenerId()), 0);
    // The channel is turned on before the datagram is sent, so that it cannot arrive while the
    // channel is still off.
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, 1), 0);
    peer.Send(Data(peer.token, 1, 77));
    EXPECT_EQ(ReadPayloadSeq(peer.sid, 1, 2000), std::optional<std::uint32_t>(77));
}

TEST(UdpGreeting, ARepeatedHelloIsAnsweredAgainAndAnotherTokenIsAnotherSession) {
    FakePeer peer;
    ASSERT_TRUE(peer.Handshake());
    peer.Send(Datagram(kHello, peer.token));
    std::optional<Received> again = peer.raw.ReceiveType(kHelloAck, 2000);
    ASSERT_TRUE(again.has_value()) << "the first HELLO_ACK may have been lost";
    EXPECT_EQ(again->Token(), peer.token);

    // The same address with another token: a new connect from the same
    // socket (a program that restarted its connect), so a session of its own.
    const std::uint32_t other = peer.token ^ 0xFFFF;
    // Flipping the low 16 bits gives a token that differs from the first whatever its value was.
    peer.Send(Datagram(kHello, other));
    std::optional<Received> ack = peer.raw.ReceiveType(kHelloAck, 2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->Token(), other);
    // This also shows that the repeated HELLO queued no session. Had it done so, Accept would
    // return that one here, and the datagram sent below under `other` would not be readable on it.
    const int second = PELU_Udp_Accept(peer.ListenerId(), 2000);
    ASSERT_GE(second, 0);
    EXPECT_NE(second, peer.sid);
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, 1), 0);
    ASSERT_EQ(PELU_Session_Channel_ON(second, 1), 0);
    // Both datagrams leave from the same socket, so only the token can tell the sessions apart.
    // The newer session's goes first: 5 must reach `second` and 6 the first session, which sorting
    // by address alone would mix up.
    peer.Send(Data(other, 1, 5));
    peer.Send(Data(peer.token, 1, 6));
    EXPECT_EQ(ReadPayloadSeq(second, 1, 2000), std::optional<std::uint32_t>(5));
    EXPECT_EQ(ReadPayloadSeq(peer.sid, 1, 2000), std::optional<std::uint32_t>(6));
    EXPECT_EQ(PELU_Session_Close(second), 0);
}

TEST(UdpGreeting, EveryGreeterBecomesASessionAndAcceptHandsThemOutInOrder) {
    // The greetings below are bare datagrams built by hand, so the listener is opened with
    // PlainWire().
    Listener listener("127.0.0.1", nullptr, PlainWire());
    RawSocket first;
    RawSocket next;
    first.SendTo(listener.port, Datagram(kHello, 0x1111));
    next.SendTo(listener.port, Datagram(kHello, 0x2222));
    next.SendTo(listener.port, Datagram(kHello, 0x2222));  // still greeting
    // No HELLO_ACK has been read yet, so Accept does not depend on the greeters going on. The
    // third datagram repeats token 0x2222 and must join the session of the second, leaving `a` to
    // the first socket and `b` to the next.
    const int a = PELU_Udp_Accept(listener.id, 2000);
    const int b = PELU_Udp_Accept(listener.id, 2000);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (RawSocket *s : {&first, &next}) {
        std::optional<Received> ack = s->ReceiveType(kHelloAck, 2000);
        ASSERT_TRUE(ack.has_value());
        // The pointer comparison picks the token that this socket sent, so an answer that went to
        // the wrong greeter fails here.
        EXPECT_EQ(ack->Token(), s == &first ? 0x1111u : 0x2222u);
    }
    char text[64];
    ASSERT_GT(PELU_Udp_GetPeerAddress(a, text, sizeof text), 0);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(first.Port()));
    ASSERT_GT(PELU_Udp_GetPeerAddress(b, text, sizeof text), 0);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(next.Port()));
    EXPECT_EQ(PELU_Udp_GetPeerAddress(b, text, 5), PELU_ER_INVALID_ARGUMENT) << "too small";
    EXPECT_EQ(PELU_Udp_GetPeerAddress(b, nullptr, 64), PELU_ER_INVALID_ARGUMENT);
    // The repeat may still wait in the socket: the endpoint's thread pauses
    // briefly between reads while datagrams keep coming.
    EXPECT_TRUE(Eventually([&] { return CountersOf(b).datagramsReceived == 2u; }))
        << "the greeting and its repeat: " << CountersOf(b).datagramsReceived;
    EXPECT_EQ(PELU_Session_Close(a), 0);
    EXPECT_EQ(PELU_Session_Close(b), 0);
    // Once the session is closed the SID itself is refused, with a different code from the one for
    // an unusable buffer.
    EXPECT_EQ(PELU_Udp_GetPeerAddress(b, text, sizeof text), PELU_ER_INVALID_SID);
}

// A listener played by hand: what Connect sees before the right answer.
TEST(UdpGreeting, ConnectRepeatsHelloAndSkipsStaleAndMalformedAnswers) {
    RawSocket fakeListener;
    const std::uint16_t port = fakeListener.Port();
    // Connect blocks until it is answered, so it runs on its own thread while this one plays the
    // listener. Its 3000 ms must cover the HELLO that is left unanswered as well as the repeat.
    auto connected = std::async(std::launch::async, [port] {
        return PELU_Udp_ConnectSecure("127.0.0.1", port, 3000, nullptr, PlainWire());
    });

    std::optional<Received> first = fakeListener.ReceiveType(kHello, 2000);
    ASSERT_TRUE(first.has_value());
    const std::uint32_t token = first->Token();
    EXPECT_NE(token, 0u);
    EXPECT_EQ(first->bytes.size(), kHeaderSize);
    // Ignore the first HELLO: Connect must greet again.
    std::optional<Received> second = fakeListener.ReceiveType(kHello, 2000);
    ASSERT_TRUE(second.has_value());
    // The repeat keeps its token and source port. These are what let a listener see it as the same
    // greeting and not as a new connect.
    EXPECT_EQ(second->Token(), token);
    EXPECT_EQ(second->fromPort, first->fromPort);

    // Both bad answers go out before the right one, because the right one ends Connect. The first
    // differs from the token in one bit, and the second, at three bytes, is shorter than a header.
    fakeListener.SendTo(first->fromPort, Datagram(kHelloAck, token ^ 1));  // stale
    fakeListener.SendTo(first->fromPort, Bytes{0x50, 0x55, 0x01});         // too short
    fakeListener.SendTo(first->fromPort, Datagram(kHelloAck, token));
    const int sid = connected.get();
    ASSERT_GE(sid, 0);
    // Three answers were sent but only the matching HELLO_ACK counts as received; the other two
    // appear only in their drop counters. The sent count has a lower bound alone, since timing
    // decides whether more HELLOs than the two seen went out.
    const PELU_UdpCounters c = CountersOf(sid);
    EXPECT_EQ(c.droppedForeign, 1u);
    EXPECT_EQ(c.droppedMalformed, 1u);
    EXPECT_GE(c.datagramsSent, 2u);
    EXPECT_EQ(c.datagramsReceived, 1u);
    EXPECT_EQ(PELU_Session_Close(sid), 0);
    EXPECT_TRUE(fakeListener.ReceiveType(kBye, 2000).has_value());
}

TEST(UdpGreeting, ConnectGivesUpWhenOnlyStaleAnswersCome) {
    RawSocket fakeListener;
    const std::uint16_t port = fakeListener.Port();
    auto connected = std::async(std::launch::async, [port] {
        return PELU_Udp_ConnectSecure("127.0.0.1", port, 600, nullptr, PlainWire());
    });
    const auto deadline = Clock::now() + std::chrono::milliseconds(3000);
    // The zero wait only asks whether Connect has ended. Each round waits at most 100 ms for a
    // HELLO, so the loop stops soon after that, and the deadline ends the answering even if
    // Connect is still running.
    while (Clock::now() < deadline &&
           connected.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::optional<Received> hello = fakeListener.ReceiveType(kHello, 100)) {
            // One more than the token can never equal it, even where the sum wraps round to 0.
            fakeListener.SendTo(hello->fromPort, Datagram(kHelloAck, hello->Token() + 1));
        }
    }
    EXPECT_EQ(connected.get(), PELU_ER_NO_PEER);
}

TEST(UdpGreeting, ConnectReachesAListenerThatStartsLate) {
    // The connecting side needs the port number before the listener exists, so the listener cannot
    // pick its own with port 0 here.
    const std::uint16_t port = UnusedPort();
    auto connected = std::async(
        std::launch::async, [port] { return PELU_Udp_Connect("127.0.0.1", port, 3000, nullptr); });
    // The first HELLOs meet a closed port.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int listener = PELU_Udp_Listen("127.0.0.1", port, nullptr);
    // If this fails the test returns, but the destructor of `connected` still waits for the thread
    // that std::async started.
    ASSERT_GE(listener, 0);
    const int b = PELU_Udp_Accept(listener, 3000);
    const int a = connected.get();
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_EQ(PELU_Session_Close(a), 0);
    EXPECT_EQ(PELU_Session_Close(b), 0);
    EXPECT_EQ(PELU_Udp_CloseListener(listener), 0);
}

TEST(UdpOptions, DefaultsAndZeroesMeanTheDefaults) {
    PELU_UdpOptions o;
    // The fill makes sure that the values checked below were written by the call. Otherwise a poll
    // interval of 0 might just be what was in memory before.
    std::memset(&o, 0xEE, sizeof o);
    PELU_Udp_DefaultOptions(&o);
    EXPECT_EQ(o.sessionMode, 2);
    EXPECT_EQ(o.peerTimeoutMs, 10000u);
    EXPECT_EQ(o.keepaliveMs, 500u);
    EXPECT_EQ(o.pollIntervalMs, 0u);
    PELU_Udp_DefaultOptions(nullptr);  // harmless
}

// With `useNull` set, `mode` and `pollMs` are not passed to either end. They are then only the
// values expected, so that row must hold the defaults: 2 and 0.
struct SettingsCase {
    std::string name;
    bool useNull;
    unsigned char mode;
    unsigned int pollMs;
};

void PrintTo(const SettingsCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(UdpSettings, CheckAndRtReportTheOptionsOfEachEnd) {
    const SettingsCase &c = GetParam();
    PELU_UdpOptions opts = Options();
    opts.sessionMode = c.mode;
    opts.pollIntervalMs = c.pollMs;
    const int listener = PELU_Udp_Listen("127.0.0.1", 0, c.useNull ? nullptr : &opts);
    ASSERT_GE(listener, 0);
    const auto port = static_cast<unsigned short>(PELU_Udp_ListenerPort(listener));
    // The lambda refers to `port`, `opts` and `c` in this frame. They must be declared before
    // `connected`, whose destructor waits for the thread, so that they outlive it even when an
    // ASSERT returns early.
    auto connected = std::async(std::launch::async, [&] {
        return PELU_Udp_Connect("127.0.0.1", port, 3000, c.useNull ? nullptr : &opts);
    });
    const int b = PELU_Udp_Accept(listener, 3000);
    const int a = connected.get();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int sid : {a, b}) {
        SessionInfo info;
        // Filled with a non-zero byte so that the loop over Reserved shows the call clearing it.
        std::memset(&info, 0xCD, sizeof info);
        ASSERT_EQ(PELU_Session_Check(sid, &info), 0);
        EXPECT_EQ(info.Mode, c.mode);
        for (unsigned char byte : info.Reserved) {
            ASSERT_EQ(byte, 0);
        }
        // RT gives the poll interval only for the right guard value and 0 for the wrong one. The
        // rows with 40 and 250 tell these answers apart, which the 0 of NullOptions cannot.
        EXPECT_EQ(RT(sid, ZORV_QUERY_GUARD), c.pollMs);
        EXPECT_EQ(RT(sid, 1), 0u) << "wrong guard";
        EXPECT_EQ(AT(sid, 1), PELU_ER_INVALID_ARGUMENT) << "wrong guard";
        EXPECT_EQ(AT(sid, ZORV_QUERY_GUARD), 0);
    }
    EXPECT_EQ(PELU_Session_Close(a), 0);
    EXPECT_EQ(PELU_Session_Close(b), 0);
    EXPECT_EQ(PELU_Udp_CloseListener(listener), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, UdpSettings,
                         ::testing::Values(SettingsCase{"NullOptions", true, 2, 0},
                                           SettingsCase{"SlowModeWithPoll", false, 1, 40},
                                           SettingsCase{"FastModeWithPoll", false, 2, 250}),
                         [](const ::testing::TestParamInfo<SettingsCase> &info) {
                             return info.param.name;
                         });

}  // namespace
