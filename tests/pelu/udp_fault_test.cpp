// UDP sessions, ending and faults: close and BYE, a peer that falls silent or
// whose port closes, link quality from lost keepalives, and malformed or
// foreign datagrams that must not disturb the stream.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pelu/udp_test_util.h"

namespace {

using namespace udp_test;

// Ends or disturbs sessions and checks how the library reports it. Two library ends cover closing;
// elsewhere a scripted peer on a raw socket completes the handshake and then sends, answers or
// withholds datagrams byte by byte. Usually a read is left blocking in the background while the
// fault happens, so both its return code and its delay can be judged. A close or BYE and a lost
// peer lead to two different codes, and later calls on the session are expected to repeat the same
// one. The garbage tests mix bad datagrams with good numbered ones and compare the drop counters.
constexpr unsigned int kLongWaitMs = 5000;

struct CloseCase {
    std::string name;
    bool closeConnector;
};

// GoogleTest finds this overload by the argument's type and prints the case name in failures
// instead of the object's raw bytes.
void PrintTo(const CloseCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(UdpClose, ThePeerReadsClosedPromptlyAndSoDoesTheClosedEnd) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.On(1);
    const int closing = GetParam().closeConnector ? pair.a : pair.b;
    const int survivor = GetParam().closeConnector ? pair.b : pair.a;
    // Both reads are started before the close, so the test covers waking a waiting reader at each
    // end, not just refusing later reads.
    BlockedRead local(closing, 1, kLongWaitMs);
    BlockedRead remote(survivor, 1, kLongWaitMs);
    ASSERT_EQ(PELU_Session_Close(closing), 0);
    const auto [localRc, localMs] = local.Join();
    // The end that closes gets the same "closed by remote" code as its peer, so the code does not
    // tell which side closed.
    EXPECT_EQ(localRc, PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_LT(localMs, 2000);
    const auto [remoteRc, remoteMs] = remote.Join();
    EXPECT_EQ(remoteRc, PELU_ER_SESSION_CLOSE_BY_REMOTE) << "BYE reached the peer";
    EXPECT_LT(remoteMs, 2000);

    char buf[8];
    // The closed SID still answers these calls with the closed code. Only a second Close treats it
    // as invalid, whereas the survivor needs a Close of its own.
    for (int sid : {closing, survivor}) {
        EXPECT_EQ(PELU_Session_Read(sid, buf, sizeof buf, 1000, 1),
                  PELU_ER_SESSION_CLOSE_BY_REMOTE);
        // Channel 2 was never switched on, yet the closed state takes precedence over
        // PELU_ER_CH_NOT_ON.
        EXPECT_EQ(PELU_Session_Read(sid, buf, sizeof buf, 1000, 2), PELU_ER_SESSION_CLOSE_BY_REMOTE)
            << "also on a channel that is off";
        EXPECT_EQ(PELU_Session_Write(sid, buf, 4, 1), PELU_ER_SESSION_CLOSE_BY_REMOTE);
        SessionInfo info;
        EXPECT_EQ(PELU_Session_Check(sid, &info), PELU_ER_SESSION_CLOSE_BY_REMOTE);
        EXPECT_EQ(PELU_Session_Channel_ON(sid, 3), PELU_ER_SESSION_CLOSE_BY_REMOTE);
        EXPECT_EQ(AT(sid, ZORV_QUERY_GUARD), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    }
    EXPECT_EQ(PELU_Session_Close(closing), PELU_ER_INVALID_SID) << "closed once only";
    EXPECT_EQ(PELU_Session_Close(survivor), 0) << "the survivor still has its SID";
}

INSTANTIATE_TEST_SUITE_P(EitherEnd, UdpClose,
                         ::testing::Values(CloseCase{"ConnectorCloses", true},
                                           CloseCase{"AcceptorCloses", false}),
                         [](const ::testing::TestParamInfo<CloseCase> &info) {
                             return info.param.name;
                         });

TEST(UdpClose, SendsByeAndJoinsTheReceiveThreads) {
    // Taken before any session of this test exists, so the later counts are relative to whatever
    // threads the process already runs.
    const std::size_t before = pelu_test::BaselineThreadCount();
    {
        FakePeer peer;
        ASSERT_TRUE(peer.Handshake());
        EXPECT_TRUE(Eventually([&] { return pelu_test::ThreadCount() == before + 2; }))
            << "a receive and a send thread per connected session";
        ASSERT_EQ(PELU_Session_Close(peer.sid), 0);
        std::optional<Received> bye = peer.raw.ReceiveType(kBye, 2000);
        ASSERT_TRUE(bye.has_value());
        EXPECT_EQ(bye->Token(), peer.token);
        // A BYE is a bare header without a body.
        EXPECT_EQ(bye->bytes.size(), kHeaderSize);
    }
    // Here the pairs are simply destroyed, without an explicit Close. A thread left behind by any
    // of the five would keep the count above the baseline.
    for (int i = 0; i < 5; ++i) {
        UdpPair pair;
        ASSERT_TRUE(pair.Ok());
    }
    EXPECT_TRUE(Eventually([&] { return pelu_test::ThreadCount() == before; }));
}

// Writes of a burst are still on their way when Close comes: every one
// leaves, in order, before the BYE, and nothing follows the BYE.
TEST(UdpClose, ABurstWrittenJustBeforeCloseLeavesInOrderAheadOfBye) {
    FakePeer peer;
    ASSERT_TRUE(peer.Handshake());
    // Few enough for the raw socket's default buffer.
    constexpr std::uint32_t kBurst = 120;
    for (std::uint32_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(WritePayload(peer.sid, 1, i, 200), 200);
    }
    ASSERT_EQ(PELU_Session_Close(peer.sid), 0);
    peer.sid = -1;
    std::uint32_t next = 0;
    std::size_t byes = 0;
    for (int i = 0; i < 1000; ++i) {
        // Until the first BYE a datagram may take 2000 ms; after it, 100 ms of quiet ends the
        // loop. Reading on past the BYE is what allows late DATA to be noticed.
        std::optional<Received> r = peer.raw.Receive(byes == 0 ? 2000 : 100);
        if (!r) {
            break;
        }
        if (r->Type() == kBye) {
            // More than one BYE is accepted, so the final check asks for at least one.
            ++byes;
            continue;
        }
        if (r->Type() != kData) {
            continue;  // a keepalive of the session's life
        }
        ASSERT_EQ(byes, 0u) << "DATA after BYE";
        // Guards the read of the four-byte sequence that follows the header.
        ASSERT_GE(r->bytes.size(), kHeaderSize + 4);
        EXPECT_EQ(GetU32(r->bytes, kHeaderSize), next) << "out of order or lost";
        ++next;
    }
    EXPECT_EQ(next, kBurst);
    EXPECT_GE(byes, 1u);
}

TEST(UdpClose, AByeFromThePeerEndsTheSession) {
    FakePeer peer;
    ASSERT_TRUE(peer.Handshake());
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, 1), 0);
    BlockedRead reader(peer.sid, 1, kLongWaitMs);
    // The BYE carries the session's own token and comes from the address that made the handshake;
    // the garbage tests show that one lacking either is ignored.
    peer.Send(Datagram(kBye, peer.token));
    const auto [rc, elapsed] = reader.Join();
    EXPECT_EQ(rc, PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_LT(elapsed, 2000);
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(peer.sid, &info), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(WritePayload(peer.sid, 1, 1), PELU_ER_SESSION_CLOSE_BY_REMOTE);
}

// How the fake peer behaves once the handshake is done.
enum class PeerBehaviour { kSilent, kAnswersKeepalives, kSendsDataOnly, kClosesItsSocket };

// An expected PELU_ER_READ_TIMEOUT means that the session survived: the read ran to its own
// deadline and not into a lost peer. The surviving cases read for 1500 ms against a peer timeout
// of 600 ms, so silence would have ended them well before.
struct LivenessCase {
    std::string name;
    PeerBehaviour behaviour;
    unsigned int peerTimeoutMs;
    unsigned int readTimeoutMs;  // how long a read waits (and the peer plays its part)
    int expected;                // what that read returns
    long maxElapsedMs;           // how soon it must return
};

void PrintTo(const LivenessCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpLiveness : public ::testing::TestWithParam<LivenessCase> {};

// The read waits in the background while this thread plays the peer until the read returns or its
// time is up. The return code then selects which final state is checked.
TEST_P(UdpLiveness, SilenceEndsTheSessionAndAnyDatagramCountsAsLife) {
    const LivenessCase &c = GetParam();
#if defined(_WIN32)
    // The fake peer greets a listener, whose sessions share one unconnected
    // socket; Winsock does not say which peer a refused port belongs to.
    if (c.behaviour == PeerBehaviour::kClosesItsSocket) {
        GTEST_SKIP() << "a listener's sessions learn of refused ports only on Linux";
    }
#endif
    FakePeer peer(Options(c.peerTimeoutMs, 100));
    ASSERT_TRUE(peer.Handshake());
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, 1), 0);
    BlockedRead reader(peer.sid, 1, c.readTimeoutMs);
    if (c.behaviour == PeerBehaviour::kClosesItsSocket) {
        peer.raw.Close();  // its port now answers with "port unreachable"
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(c.readTimeoutMs);
    std::uint32_t keepalives = 0;
    // Stops as soon as the read has returned, so a session that ends early does not cost the full
    // 5000 ms.
    while (Clock::now() < deadline && !reader.Done()) {
        switch (c.behaviour) {
            case PeerBehaviour::kSilent:
            case PeerBehaviour::kClosesItsSocket:
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            case PeerBehaviour::kAnswersKeepalives:
                // Pumps for 50 ms, answering each keepalive, and adds up how many were seen.
                keepalives += static_cast<std::uint32_t>(peer.Pump(50, 1));
                break;
            case PeerBehaviour::kSendsDataOnly:
                peer.Send(Data(peer.token, 9, 0));  // channel 9 is off: dropped, but alive
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
        }
    }
    const auto [rc, elapsed] = reader.Join();
    EXPECT_EQ(rc, c.expected);
    EXPECT_LT(elapsed, c.maxElapsedMs);
    SessionInfo info;
    const int check = PELU_Session_Check(peer.sid, &info);
    // The session must still be usable, and the peer must have seen keepalives: at least 5 in 1500
    // ms, a loose bound for an interval of 100 ms.
    if (c.expected == PELU_ER_READ_TIMEOUT) {
        EXPECT_EQ(check, 0);
        if (c.behaviour == PeerBehaviour::kAnswersKeepalives) {
            EXPECT_GE(keepalives, 5u);
        }
        return;
    }
    EXPECT_EQ(check, PELU_ER_REMOTE_TIMEOUT_DISCONNECT);
    // The bound is well below the 600 ms limit because silence is counted from the last datagram
    // heard, which may be earlier than the start of this read.
    EXPECT_GE(elapsed, 300) << "not before the silence limit";
    // The lost-peer state is lasting: write, link query and a fresh read report the timeout code
    // as well.
    EXPECT_EQ(WritePayload(peer.sid, 1, 1), PELU_ER_REMOTE_TIMEOUT_DISCONNECT);
    EXPECT_EQ(AT(peer.sid, ZORV_QUERY_GUARD), PELU_ER_REMOTE_TIMEOUT_DISCONNECT);
    char buf[8];
    EXPECT_EQ(PELU_Session_Read(peer.sid, buf, sizeof buf, 1000, 1),
              PELU_ER_REMOTE_TIMEOUT_DISCONNECT);
}

INSTANTIATE_TEST_SUITE_P(
    PeerBehaviours, UdpLiveness,
    ::testing::Values(LivenessCase{"SilentPeerTimesOut", PeerBehaviour::kSilent, 600, kLongWaitMs,
                                   PELU_ER_REMOTE_TIMEOUT_DISCONNECT, 3000},
                      // The refused-port rule: about a second, not the 10 s timeout.
                      LivenessCase{"ClosedPortIsNoticedBeforeTheTimeout",
                                   PeerBehaviour::kClosesItsSocket, 10000, kLongWaitMs,
                                   PELU_ER_REMOTE_TIMEOUT_DISCONNECT, 3500},
                      LivenessCase{"KeepaliveAnswersKeepItAlive", PeerBehaviour::kAnswersKeepalives,
                                   600, 1500, PELU_ER_READ_TIMEOUT, 4000},
                      LivenessCase{"DataAloneKeepsItAlive", PeerBehaviour::kSendsDataOnly, 600,
                                   1500, PELU_ER_READ_TIMEOUT, 4000}),
    [](const ::testing::TestParamInfo<LivenessCase> &info) { return info.param.name; });

TEST(UdpLiveness, KeepalivesCarryRisingSequencesAndATimedOutSessionSaysBye) {
    FakePeer peer(Options(600, 100));
    ASSERT_TRUE(peer.Handshake());
    std::vector<std::uint32_t> seqs;
    bool bye = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(2000);
    // The peer never answers, so the 600 ms limit should pass and produce a BYE well within these
    // 2000 ms. A receive that yields nothing simply tries again.
    while (Clock::now() < deadline && !bye) {
        std::optional<Received> r = peer.raw.Receive(100);
        if (r && r->Type() == kKeepalive) {
            EXPECT_EQ(r->bytes.size(), kHeaderSize + 4);
            EXPECT_EQ(r->Token(), peer.token);
            seqs.push_back(r->Seq());
        }
        bye = r && r->Type() == kBye;
    }
    EXPECT_TRUE(bye) << "the session that gave up on its peer tells it so";
    ASSERT_GE(seqs.size(), 3u);
    // The sequences must rise by exactly one, so a skipped or repeated number fails. The starting
    // value is left open.
    for (std::size_t i = 1; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    }
}

// minAt and maxAt bound, inclusively, the number of unanswered keepalives that the query may
// report.
struct QualityCase {
    std::string name;
    int answerEvery;  // 0: answers none
    int minAt;
    int maxAt;
};

void PrintTo(const QualityCase &c, std::ostream *os) {
    *os << c.name;
}

class UdpLinkQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(UdpLinkQuality, CountsUnansweredKeepalivesAmongTheLastTen) {
    const QualityCase &c = GetParam();
    // A 40 ms interval yields about 20 keepalives in the 800 ms of pumping. The 5000 ms timeout
    // keeps the session alive even when none is answered.
    FakePeer peer(Options(5000, 40));
    ASSERT_TRUE(peer.Handshake());
    const int seen = peer.Pump(800, c.answerEvery);
    // The window covers ten keepalives, so with at least 12 seen it holds none of its initial
    // state.
    ASSERT_GE(seen, 12) << "enough keepalives to fill the window";
    // Let the last answers land.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int at = AT(peer.sid, ZORV_QUERY_GUARD);
    EXPECT_GE(at, c.minAt);
    EXPECT_LE(at, c.maxAt);
}

// With every second keepalive answered, 5 of 10 are missing; the range 4 to 6 allows for one that
// has just been sent or has just left the window. The other two cases are exact.
INSTANTIATE_TEST_SUITE_P(Answers, UdpLinkQuality,
                         ::testing::Values(QualityCase{"AllAnswered", 1, 0, 0},
                                           QualityCase{"EveryOtherAnswered", 2, 4, 6},
                                           QualityCase{"NoneAnswered", 0, 10, 10}),
                         [](const ::testing::TestParamInfo<QualityCase> &info) {
                             return info.param.name;
                         });

TEST(UdpLinkQuality, IsZeroOnACleanLoopbackPair) {
    // At a 30 ms interval, 700 ms give about 23 keepalives per side, enough to fill the window of
    // ten and to pass the bound of 10 received datagrams.
    UdpPair pair(nullptr, "127.0.0.1", Options(3000, 30), Options(3000, 30));
    ASSERT_TRUE(pair.Ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(AT(pair.a, ZORV_QUERY_GUARD), 0);
    EXPECT_EQ(AT(pair.b, ZORV_QUERY_GUARD), 0);
    EXPECT_GE(CountersOf(pair.a).datagramsReceived, 10u) << "keepalives and their answers";
}

struct BadDatagram {
    std::string name;
    Bytes bytes;
    bool foreign;  // well formed, but another session's
};

// Built from a valid datagram of the fake peer's session (token t).
std::vector<BadDatagram> BadDatagrams(std::uint32_t t) {
    Bytes badMagic = Data(t, 1, 0);
    // The second byte of the magic is 0x55 in a valid datagram, as the token test further down
    // shows, so this changes one byte and leaves the rest valid.
    badMagic[1] = 0x56;
    Bytes badVersion = Data(t, 1, 0);
    badVersion[2] = 2;
    // A BYE is exactly one header long, so removing a byte leaves it one short of a header.
    Bytes tooShort = Datagram(kBye, t);
    tooShort.pop_back();
    // Keepalives and their answers carry exactly four bytes after the header. One is cut to three
    // and the other extended to five, so both sides of the exact length are tried.
    Bytes keepaliveShort = Keepalive(kKeepalive, t, 1);
    keepaliveShort.pop_back();
    Bytes ackLong = Keepalive(kKeepaliveAck, t, 1);
    ackLong.push_back(0);
    // Except for the empty one, entries differ from a valid datagram in one respect, so a failure
    // points at a single rule. The two foreign ones are well formed and change only the token.
    return {
        {"Empty", {}, false},
        {"ShorterThanTheHeader", tooShort, false},
        {"BadMagic", badMagic, false},
        {"BadVersion", badVersion, false},
        {"TypeZero", Datagram(0, t), false},
        {"TypeSeven", Datagram(7, t), false},
        {"TypeMax", Datagram(0xFF, t), false},
        {"TokenZero", Data(0, 1, 0), false},
        {"PayloadOverTheLimit", Data(t, 1, 0, kMaxPayload + 1), false},
        {"LongerThanAnyPayload", Data(t, 1, 0, 60000), false},
        {"KeepaliveTooShort", keepaliveShort, false},
        {"KeepaliveAckTooLong", ackLong, false},
        {"HelloWithABody", Datagram(kHello, t, 0, Bytes{1}), false},
        {"ByeOnAChannel", Datagram(kBye, t, 1), false},
        {"DataOfAnotherSession", Data(t ^ 0x80000000u, 1, 0), true},
        {"ByeOfAnotherSession", Datagram(kBye, t + 1), true},
    };
}

TEST(UdpGarbage, MalformedAndForeignDatagramsFromThePeerAreDroppedAndCounted) {
    FakePeer peer;
    ASSERT_TRUE(peer.Handshake());
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, 1), 0);
    const PELU_UdpCounters before = CountersOf(peer.sid);
    const std::vector<BadDatagram> bad = BadDatagrams(peer.token);
    unsigned long long malformed = 0;
    unsigned long long foreign = 0;
    std::uint32_t seq = 0;
    for (const BadDatagram &b : bad) {
        peer.Send(b.bytes);
        // The listener's socket serves every peer: only a datagram with this
        // session's token is the session's to count. The rest (no header,
        // another token) belongs to no session and is dropped uncounted.
        const bool carriesToken = b.bytes.size() >= 9 && b.bytes[0] == 0x50 && b.bytes[1] == 0x55 &&
                                  GetU32(b.bytes, 5) == peer.token;
        if (carriesToken) {
            (b.foreign ? foreign : malformed) += 1;
        }
        // A good datagram follows each bad one, so good number i comes right after bad[i]; that is
        // why the read loop can name the culprit.
        peer.Send(Data(peer.token, 1, seq++, 40));
    }
    for (std::uint32_t i = 0; i < seq; ++i) {
        ASSERT_EQ(ReadPayloadSeq(peer.sid, 1, 2000), std::optional<std::uint32_t>(i))
            << "after " << bad[i].name;
    }
    // DATA among the bad entries was aimed at channel 1, which is on, so a wrongly accepted one
    // would have surfaced in the reads above or here.
    EXPECT_EQ(ReadPayloadSeq(peer.sid, 1, 50), std::nullopt);
    ASSERT_TRUE(Eventually([&] {
        const PELU_UdpCounters c = CountersOf(peer.sid);
        return c.droppedMalformed - before.droppedMalformed == malformed &&
               c.droppedForeign - before.droppedForeign == foreign;
    })) << "malformed "
        << CountersOf(peer.sid).droppedMalformed << ", foreign "
        << CountersOf(peer.sid).droppedForeign;
    const PELU_UdpCounters after = CountersOf(peer.sid);
    // Only a lower bound, because keepalive traffic and rejected datagrams may raise the counter
    // too.
    EXPECT_GE(after.datagramsReceived - before.datagramsReceived, seq);
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(peer.sid, &info), 0) << "no stray BYE was taken";
}

TEST(UdpGarbage, ThirdPartiesAtTheListenerPortAreDroppedAndCounted) {
    FakePeer peer;
    RawSocket third;
    // Before any greeting: neither can start a session.
    third.SendTo(peer.ListenerPort(), Bytes{0x01, 0x02, 0x03});
    // The numbers 900 to 902 lie far from the genuine 0 to 2, so a leaked payload is identified by
    // its value.
    third.SendTo(peer.ListenerPort(), Data(peer.token, 1, 900));
    peer.Greet();
    // Behind the greeting: the session's token from another address.
    third.SendTo(peer.ListenerPort(), Data(peer.token, 1, 901));
    ASSERT_TRUE(peer.Accept());
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, 1), 0);
    // The socket is shared with every other peer, so nothing in the kernel
    // filters them: the session drops them itself, BYE included.
    third.SendTo(peer.ListenerPort(), Data(peer.token, 1, 902));
    third.SendTo(peer.ListenerPort(), Datagram(kBye, peer.token));
    for (std::uint32_t i = 0; i < 3; ++i) {
        // These go out after the forged BYE, so reading them also shows that the BYE did not end
        // the session.
        peer.Send(Data(peer.token, 1, i));
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(ReadPayloadSeq(peer.sid, 1, 2000), std::optional<std::uint32_t>(i));
    }
    EXPECT_EQ(ReadPayloadSeq(peer.sid, 1, 100), std::nullopt) << "nothing of theirs was queued";
    EXPECT_EQ(CountersOf(peer.sid).droppedForeign, 3u) << "901, 902 and the BYE";
    EXPECT_EQ(CountersOf(peer.sid).droppedMalformed, 0u) << "the garbage came before the session";
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(peer.sid, &info), 0);
}

}  // namespace
