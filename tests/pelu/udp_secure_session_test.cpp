// Secure UDP sessions end to end over 127.0.0.1: each way to authenticate,
// the errors of failed handshakes on both sides, a plain peer against a
// secure one, and a hash-checked stream through a man in the middle who
// flips bits, replays, forges control messages and closes ports.
#include <ZORVAPIs.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pelu/secure_test_util.h"
#include "pelu/udp_relay.h"
#include "pelu/udp_test_util.h"
#include "pelu/zorv_stream_util.h"

namespace {

using namespace udp_test;

using secure_test::Log;
using secure_test::Passphrase;

struct KeyDir : secure_test::KeyDir {
    KeyDir() : secure_test::KeyDir(PELU_Key_Generate) {}
};

PELU_UdpSecurity Insecure() {
    PELU_UdpSecurity s{};
    s.insecure = 1;
    return s;
}

// A secure listener; closed with the test.
struct SecureListener {
    explicit SecureListener(const PELU_UdpSecurity *s, const PELU_UdpOptions &o = Options())
        : id(PELU_Udp_ListenSecure("127.0.0.1", 0, &o, s)) {
        EXPECT_GE(id, 0);
        port = static_cast<std::uint16_t>(id >= 0 ? PELU_Udp_ListenerPort(id) : 0);
    }
    ~SecureListener() { PELU_Udp_CloseListener(id); }
    int id;
    std::uint16_t port;
};

struct Outcome {
    int connect = 0;
    int accept = 0;
    long connectMs = 0;
};

// Connects with `c` to a listener with `l` (connect limit connectMs, accept
// limit acceptMs); the sessions are closed before it returns unless keep.
Outcome Attempt(const PELU_UdpSecurity *c, const PELU_UdpSecurity *l, unsigned int connectMs,
                unsigned int acceptMs, Log *log = nullptr) {
    PELU_UdpSecurity ls = *l;
    if (log != nullptr) {
        ls.log = Log::Write;
        ls.logUser = log;
    }
    SecureListener listener(&ls);
    const PELU_UdpOptions o = Options();
    auto accepted =
        std::async(std::launch::async, [&] { return PELU_Udp_Accept(listener.id, acceptMs); });
    const auto t0 = Clock::now();
    Outcome out;
    out.connect = PELU_Udp_ConnectSecure("127.0.0.1", listener.port, connectMs, &o, c);
    out.connectMs = Millis(Clock::now() - t0);
    out.accept = accepted.get();
    PELU_Session_Close(out.connect);
    PELU_Session_Close(out.accept);
    return out;
}

TEST(SecureSessionModes, EachWayToAuthenticateCarriesDataAndReportsThePeer) {
    KeyDir keys;
    const std::string lk = keys.Make("listener");
    const std::string sk = keys.Make("sender");
    const std::string lpub = lk + ".pub";
    const std::string spub = sk + ".pub";
    const char *pinned[] = {lpub.c_str()};
    const char *allowed[] = {spub.c_str()};
    PELU_UdpSecurity keyedSender{};
    keyedSender.mode = PELU_AUTH_PUBLIC_KEY;
    keyedSender.privateKeyFile = sk.c_str();
    keyedSender.peerKeyFiles = pinned;
    keyedSender.peerKeyFileCount = 1;
    PELU_UdpSecurity keyedListener{};
    keyedListener.mode = PELU_AUTH_PUBLIC_KEY;
    keyedListener.privateKeyFile = lk.c_str();
    keyedListener.peerKeyFiles = allowed;
    keyedListener.peerKeyFileCount = 1;
    const PELU_UdpSecurity pass = Passphrase("a passphrase both know");
    const PELU_UdpSecurity none{};
    struct Case {
        const char *name;
        const PELU_UdpSecurity *c;
        const PELU_UdpSecurity *l;
    } cases[] = {{"neither", &none, &none},
                 {"passphrase", &pass, &pass},
                 {"public keys", &keyedSender, &keyedListener}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SecureListener listener(k.l);
        const PELU_UdpOptions o = Options();
        auto accepted =
            std::async(std::launch::async, [&] { return PELU_Udp_Accept(listener.id, 5000); });
        const auto t0 = Clock::now();
        const int a = PELU_Udp_ConnectSecure("127.0.0.1", listener.port, 5000, &o, k.c);
        const long ms = Millis(Clock::now() - t0);
        const int b = accepted.get();
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0) << "connect gave " << a << " after " << ms << " ms";
        ExpectWorkingPair(a, b);
        PELU_UdpSecurityInfo ia{};
        PELU_UdpSecurityInfo ib{};
        ASSERT_EQ(PELU_Udp_GetSecurityInfo(a, &ia), 0);
        ASSERT_EQ(PELU_Udp_GetSecurityInfo(b, &ib), 0);
        EXPECT_EQ(ia.secure, 1);
        EXPECT_EQ(ib.secure, 1);
        EXPECT_STREQ(ia.fingerprint, ib.fingerprint) << "both sides read the same fingerprint";
        EXPECT_GT(std::strlen(ia.fingerprint), 10u);
        EXPECT_EQ(std::memcmp(ia.handshakeHash, ib.handshakeHash, 32), 0);
        if (k.c == &keyedSender) {
            // Each side saw the other's key from its key file.
            EXPECT_NE(std::memcmp(ia.peerPublicKey, ib.peerPublicKey, 32), 0);
        }
        PELU_Session_Close(a);
        PELU_Session_Close(b);
    }
}

TEST(SecureSessionModes, DefaultCallsAreSecureAndAnInsecurePairIsPlain) {
    UdpPair secure;
    ASSERT_TRUE(secure.Ok());
    PELU_UdpSecurityInfo info{};
    ASSERT_EQ(PELU_Udp_GetSecurityInfo(secure.a, &info), 0);
    EXPECT_EQ(info.secure, 1);
    EXPECT_EQ(info.mode, PELU_AUTH_NONE);

    const PELU_UdpSecurity plain = Insecure();
    SecureListener listener(&plain);
    const PELU_UdpOptions o = Options();
    auto accepted =
        std::async(std::launch::async, [&] { return PELU_Udp_Accept(listener.id, 3000); });
    const int a = PELU_Udp_ConnectSecure("127.0.0.1", listener.port, 3000, &o, &plain);
    const int b = accepted.get();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ExpectWorkingPair(a, b);
    ASSERT_EQ(PELU_Udp_GetSecurityInfo(a, &info), 0);
    EXPECT_EQ(info.secure, 0);
    PELU_Session_Close(a);
    PELU_Session_Close(b);
}

// A burst's records are sealed on the send thread after the writes
// returned, and the BYEs after Close returned: the peer opens them in order,
// and the close reaches it as a BYE, not as the silence of a peer whose
// last records could not be opened.
TEST(SecureSessionClose, ABurstAndTheByeAfterItAreSealedInOrderWhereTheyLeave) {
    UdpPair p;
    ASSERT_TRUE(p.Ok());
    ASSERT_EQ(PELU_Session_Channel_ON(p.a, 1), 0);
    ASSERT_EQ(PELU_Session_Channel_ON(p.b, 1), 0);
    constexpr std::uint32_t kBurst = 200;
    // Reads while the burst arrives: the close, once it lands, wins over
    // what is still queued. The burst waits until the first record has been
    // read, so that a reader started late (a loaded machine) does not find
    // the close first and nothing to check the order of.
    std::promise<void> firstRead;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint32_t> seqs;
        int end = 0;
        for (std::uint32_t i = 0; i <= kBurst; ++i) {
            char buf[2048];
            const int n = PELU_Session_Read(p.b, buf, sizeof buf, 8000, 1);
            if (n < 4) {
                end = n;
                break;
            }
            seqs.push_back(SeqOf(buf));
            if (i == 0) firstRead.set_value();
        }
        return std::make_pair(seqs, end);
    });
    ASSERT_EQ(WritePayload(p.a, 1, 0, 1000), 1000);
    ASSERT_EQ(firstRead.get_future().wait_for(std::chrono::seconds(8)), std::future_status::ready);
    for (std::uint32_t i = 1; i < kBurst; ++i) {
        ASSERT_EQ(WritePayload(p.a, 1, i, 1000), 1000);
    }
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_EQ(PELU_Session_Close(p.a), 0);
    p.a = -1;
    const auto [seqs, end] = reader.get();
    const auto waited = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(end, PELU_ER_SESSION_CLOSE_BY_REMOTE) << "the BYE was not opened";
    EXPECT_LT(waited, std::chrono::seconds(5));
    ASSERT_FALSE(seqs.empty());
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        ASSERT_EQ(seqs[i], i) << "out of order or lost";
    }
}

TEST(SecureSessionConfig, IncompleteConfigurationsAndBadKeyFilesAreRefused) {
    KeyDir keys;
    const std::string lk = keys.Make("listener");
    EXPECT_EQ(PELU_Key_Generate(lk.c_str()), PELU_ER_KEY_FILE) << "never over an existing key";
    const char *missing[] = {"/nonexistent/key.pub"};
    PELU_UdpSecurity noPass{};
    noPass.mode = PELU_AUTH_PASSPHRASE;
    PELU_UdpSecurity listenerWithoutKey{};
    listenerWithoutKey.mode = PELU_AUTH_PUBLIC_KEY;
    PELU_UdpSecurity badMode{};
    badMode.mode = 7;
    PELU_UdpSecurity missingPeerKey{};
    missingPeerKey.mode = PELU_AUTH_PUBLIC_KEY;
    missingPeerKey.privateKeyFile = lk.c_str();
    missingPeerKey.peerKeyFiles = missing;
    missingPeerKey.peerKeyFileCount = 1;
    EXPECT_EQ(PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &noPass), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &listenerWithoutKey),
              PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &badMode), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &missingPeerKey), PELU_ER_KEY_FILE);
    // The connecting side in key mode pins exactly one key.
    PELU_UdpSecurity unpinned{};
    unpinned.mode = PELU_AUTH_PUBLIC_KEY;
    EXPECT_EQ(PELU_Udp_ConnectSecure("127.0.0.1", 9, 100, nullptr, &unpinned),
              PELU_ER_INVALID_ARGUMENT);
#if !defined(_WIN32)
    // A private key others may read is refused (POSIX modes only).
    std::filesystem::permissions(lk, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    PELU_UdpSecurity exposed{};
    exposed.mode = PELU_AUTH_PUBLIC_KEY;
    exposed.privateKeyFile = lk.c_str();
    const std::string pub = lk + ".pub";
    const char *one[] = {pub.c_str()};
    exposed.peerKeyFiles = one;
    exposed.peerKeyFileCount = 1;
    EXPECT_EQ(PELU_Udp_ListenSecure("127.0.0.1", 0, nullptr, &exposed), PELU_ER_KEY_FILE);
#endif
}

TEST(SecureSessionRefusal, WrongSecretsFailTheConnectInTimeWhileTheListenerWaitsOn) {
    KeyDir keys;
    const std::string lk = keys.Make("listener");
    const std::string ok = keys.Make("other");
    const std::string opub = ok + ".pub";
    const char *other[] = {opub.c_str()};
    PELU_UdpSecurity wrongPin{};
    wrongPin.mode = PELU_AUTH_PUBLIC_KEY;
    wrongPin.peerKeyFiles = other;
    wrongPin.peerKeyFileCount = 1;
    PELU_UdpSecurity keyedListener{};
    keyedListener.mode = PELU_AUTH_PUBLIC_KEY;
    keyedListener.privateKeyFile = lk.c_str();
    PELU_UdpSecurity onlyOther = keyedListener;
    onlyOther.peerKeyFiles = other;
    onlyOther.peerKeyFileCount = 1;
    const PELU_UdpSecurity none{};
    const PELU_UdpSecurity right = Passphrase("right");
    const PELU_UdpSecurity wrong = Passphrase("wrong");
    struct Case {
        const char *name;
        const PELU_UdpSecurity *c;
        const PELU_UdpSecurity *l;
    } cases[] = {{"wrong passphrase", &wrong, &right},
                 {"passphrase at the listener only", &none, &right},
                 {"passphrase at the connecting side only", &right, &none},
                 {"listener key not the pinned one", &wrongPin, &keyedListener},
                 {"sender key not allowed", &none, &onlyOther}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Log log;
        const Outcome o = Attempt(k.c, k.l, 2000, 3500, &log);
        EXPECT_EQ(o.connect, PELU_ER_AUTH_FAILED);
        EXPECT_LE(o.connectMs, 3000) << "within the connect's own limit (and some slack)";
        EXPECT_EQ(o.accept, PELU_ER_AUTH_FAILED) << "waited to its limit, then said why";
        EXPECT_GE(log.Count(), 1u) << "the listener logged the attempt";
    }
}

TEST(SecureSessionRefusal, PlainAndSecurePeersFailClearlyEitherWay) {
    const PELU_UdpSecurity plain = Insecure();
    const PELU_UdpSecurity secure{};
    for (bool plainListener : {true, false}) {
        SCOPED_TRACE(plainListener ? "plain listener" : "secure listener");
        Log log;
        const Outcome o = Attempt(plainListener ? &secure : &plain,
                                  plainListener ? &plain : &secure, 2000, 1500, &log);
        EXPECT_EQ(o.connect, PELU_ER_VERSION_MISMATCH);
        EXPECT_LT(o.connectMs, 1500) << "answered at once, not timed out";
        EXPECT_EQ(o.accept, PELU_ER_VERSION_MISMATCH);
        EXPECT_GE(log.Count(), 1u);
    }
}

TEST(SecureSessionRefusal, AForeignHandshakeDoesNotEndTheListenNorTakeThePeersPlace) {
    const PELU_UdpSecurity right = Passphrase("the right one");
    const PELU_UdpSecurity wrong = Passphrase("an intruder's guess");
    PELU_UdpSecurity ls = right;
    Log log;
    ls.log = Log::Write;
    ls.logUser = &log;
    SecureListener listener(&ls);
    const PELU_UdpOptions o = Options();
    auto accepted =
        std::async(std::launch::async, [&] { return PELU_Udp_Accept(listener.id, 8000); });
    // First a plain HELLO, then a secure peer with the wrong passphrase.
    RawSocket intruder;
    intruder.SendTo(listener.port, Datagram(kHello, 0x77777777u));
    EXPECT_EQ(PELU_Udp_ConnectSecure("127.0.0.1", listener.port, 3000, &o, &wrong),
              PELU_ER_AUTH_FAILED);
    const int a = PELU_Udp_ConnectSecure("127.0.0.1", listener.port, 3000, &o, &right);
    const int b = accepted.get();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ExpectWorkingPair(a, b);
    EXPECT_GE(log.Count(), 2u);
    PELU_Session_Close(a);
    PELU_Session_Close(b);
}

// ---- a stream through a man in the middle ----

// A secure pair whose connecting side talks to the listener through a relay.
class SecureSessionUnderAttack : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GE(ZORV_Initialize(), 0); }
    void TearDown() override {
        PELU_Session_Close(a);
        PELU_Session_Close(b);
        relay.reset();
        listener.reset();
        ZORV_DeInitialize();
    }
    // a (connecting, through the relay) and b (accepted); true when both are up.
    bool Connect(const PELU_UdpOptions &o, Relay::Observer during = nullptr) {
        listener = std::make_unique<SecureListener>(&none);
        relay = std::make_unique<Relay>(listener->port);
        relay->Observe(std::move(during));
        auto accepted =
            std::async(std::launch::async, [&] { return PELU_Udp_Accept(listener->id, 5000); });
        a = PELU_Udp_ConnectSecure("127.0.0.1", relay->Port(), 5000, &o, &none);
        b = accepted.get();
        return a >= 0 && b >= 0;
    }

    const PELU_UdpSecurity none{};
    std::unique_ptr<SecureListener> listener;
    std::unique_ptr<Relay> relay;
    int a = -1;
    int b = -1;
};

std::uint32_t TokenOf(const Bytes &d) {
    return d.size() >= kHeaderSize ? GetU32(d, 5) : 0;
}

TEST_F(SecureSessionUnderAttack, AStreamThroughAHostileRelayArrivesIntactAndEveryAttackIsCounted) {
    ASSERT_TRUE(Connect(Options(10000, 200)));

    // The attacker: for one sample datagram each way, every single-bit
    // flip of it; every 8th datagram replayed; forged records with the
    // right token (BYE, KEEPALIVE, KEEPALIVE_ACK, DATA) and a plain BYE;
    // all from the relay, the address the session trusts.
    std::atomic<int> flipped[2] = {0, 0};
    std::atomic<int> replayed{0};
    std::atomic<int> forged{0};
    std::atomic<int> seen{0};
    std::mt19937 rng(7);
    // The relay's thread uses the locals above: it stops before they go.
    struct StopRelay {
        std::unique_ptr<Relay> &relay;
        ~StopRelay() { relay.reset(); }
    } stopRelay{relay};
    relay->Observe([&](Relay &r, Direction dir, const Bytes &d) {
        const int n = ++seen;
        const int side = dir == Direction::kToListener ? 0 : 1;
        if (n > 40 && flipped[side] == 0 && d.size() > kHeaderSize + 24) {
            for (std::size_t bit = 0; bit < d.size() * 8; ++bit) {
                Bytes f = d;
                f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                r.Inject(dir, f);
                if (bit % 64 == 63) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            flipped[side] = static_cast<int>(d.size() * 8);
        }
        if (n > 20 && n % 8 == 0) {
            r.Inject(dir, d);
            ++replayed;
        }
        if (n > 20 && n % 50 == 0) {
            const std::uint32_t token = TokenOf(d);
            for (std::uint8_t type : {std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{5},
                                      std::uint8_t{6}, std::uint8_t{9}}) {
                Bytes fake = {0x50, 0x55, 0x02, type, 0};
                PutU32(fake, token);
                const std::uint64_t counter = rng();
                for (int i = 7; i >= 0; --i)
                    fake.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
                fake.resize(fake.size() + (type == 4 || type == 5 ? 4 : type == 3 ? 100 : 0) + 16);
                for (std::size_t i = 17; i < fake.size(); ++i)
                    fake[i] = static_cast<std::uint8_t>(rng());
                r.Inject(dir, fake);
            }
            r.Inject(dir, Datagram(kBye, token));  // the plain wire's BYE
            forged += 6;
        }
        return true;
    });
    // An off-path sender with the right token, at both sessions' ports: the
    // connected sockets never even deliver these.
    RawSocket offPath;

    const std::string data = Plaintext(2 * 1024 * 1024);
    const std::string got = Stream(a, b, data);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the stream arrived altered";

    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(a, &info), 0) << "no forged BYE or keepalive ended it";
    EXPECT_EQ(PELU_Session_Check(b, &info), 0);
    PELU_UdpSecurityInfo sa{};
    PELU_UdpSecurityInfo sb{};
    ASSERT_EQ(PELU_Udp_GetSecurityInfo(a, &sa), 0);
    ASSERT_EQ(PELU_Udp_GetSecurityInfo(b, &sb), 0);
    EXPECT_GT(flipped[0] + flipped[1], 0);
    EXPECT_GT(sa.droppedAuthFailed, 0u);
    EXPECT_GT(sb.droppedAuthFailed, 0u);
    EXPECT_GT(sa.droppedReplay + sa.droppedTooOld, 0u);
    EXPECT_GT(sb.droppedReplay + sb.droppedTooOld, 0u);
    EXPECT_GE(sa.droppedReplay + sa.droppedTooOld + sb.droppedReplay + sb.droppedTooOld,
              static_cast<unsigned long long>(replayed) / 2)
        << "most replays reached a session and were caught";
    const PELU_UdpCounters ca = CountersOf(a);
    const PELU_UdpCounters cb = CountersOf(b);
    EXPECT_GT(ca.droppedMalformed + cb.droppedMalformed, 0u) << "the plain BYEs and bad framings";
    std::printf(
        "attacks: %d + %d bit flips, %d replays, %d forged; dropped at the sender: %llu "
        "auth, %llu replay, %llu too old, %llu malformed; at the listener: %llu auth, "
        "%llu replay, %llu too old, %llu malformed\n",
        flipped[0].load(), flipped[1].load(), replayed.load(), forged.load(), sa.droppedAuthFailed,
        sa.droppedReplay, sa.droppedTooOld, ca.droppedMalformed, sb.droppedAuthFailed,
        sb.droppedReplay, sb.droppedTooOld, cb.droppedMalformed);

    // The relay's capture of the whole session holds none of the plaintext.
    std::string capture;
    for (const auto &[dir, d] : relay->Captured()) {
        capture.append(d.begin(), d.end());
    }
    EXPECT_GT(capture.size(), data.size());
    EXPECT_EQ(capture.find("SECRET-PAYLOAD"), std::string::npos);
    EXPECT_EQ(capture.find(data.substr(100000, 24)), std::string::npos);
    (void)offPath;
}

TEST_F(SecureSessionUnderAttack, OffPathDatagramsWithTheRightTokenChangeNothing) {
    ASSERT_TRUE(Connect(Options()));
    const std::vector<std::pair<Direction, Bytes>> seen = relay->Captured();
    ASSERT_FALSE(seen.empty());
    const std::uint32_t token = TokenOf(seen.back().second);
    // From another port: a plain BYE, captured records of the session, and
    // records forged with the token, to the listener's port.
    RawSocket offPath;
    for (const auto &[dir, d] : seen) {
        offPath.SendTo(listener->port, d);
    }
    offPath.SendTo(listener->port, Datagram(kBye, token));
    ExpectWorkingPair(a, b);
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(b, &info), 0);
}

TEST_F(SecureSessionUnderAttack, LostHandshakeAnswersAreSentAgain) {
    // The first RETRY, RESPONSE and CONFIRM from the listener are lost. The
    // relay's thread owns what the observer keeps.
    struct Lost {
        std::atomic<int> dropped{0};
        bool seen[256] = {};
    };
    auto lost = std::make_shared<Lost>();
    ASSERT_TRUE(Connect(Options(), [lost](Relay &, Direction dir, const Bytes &d) {
        if (dir != Direction::kToSender || d.size() < kHeaderSize) return true;
        const std::uint8_t type = d[3];
        if ((type == 2 || type == 7 || type == 9) && !lost->seen[type]) {
            lost->seen[type] = true;
            ++lost->dropped;
            return false;
        }
        return true;
    }));
    EXPECT_EQ(lost->dropped, 3);
    ExpectWorkingPair(a, b);
}

TEST_F(SecureSessionUnderAttack, PortUnreachableIsNoReasonToEndASecureSessionEarly) {
    // With the plain wire's rule a refused port would end it after
    // max(1000, 3 * 200) ms of silence.
    ASSERT_TRUE(Connect(Options(6000, 200)));
    relay->CloseFrontFor(2500);
    // Keepalives from a now meet the closed port and come back refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(2700));
    ASSERT_TRUE(Eventually([&] { return relay->FrontOpen(); }, 2000));
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(a, &info), 0) << "ended by a port-unreachable report";
    ExpectWorkingPair(a, b);
}

}  // namespace
