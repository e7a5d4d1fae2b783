// Rendezvous sessions end to end over 127.0.0.1: two peers starting at once
// in each security mode, through a real introducer with a stream checked
// byte for byte, and what goes wrong: an absent peer, a peer that was
// named but cannot be reached, a forged introduction, and a third party
// probing and greeting in the middle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pelu/secure_test_util.h"
#include "pelu/udp_test_util.h"
#include "pelu/zorv_stream_util.h"

namespace {

using namespace udp_test;
using secure_test::Log;
using secure_test::Passphrase;

struct KeyDir : secure_test::KeyDir {
    KeyDir() : secure_test::KeyDir(PELU_Key_Generate) {}
};

// Pinned keys for a rendezvous: this side's private key and the one
// public key it accepts.
struct PinnedKeys {
    PinnedKeys(const std::string &own, const std::string &peerPublic) : key(own), pub(peerPublic) {
        security.mode = PELU_AUTH_PUBLIC_KEY;
        security.privateKeyFile = key.c_str();
        security.peerKeyFiles = pins;
        security.peerKeyFileCount = 1;
        pins[0] = pub.c_str();
    }
    PinnedKeys(const PinnedKeys &) = delete;
    PinnedKeys &operator=(const PinnedKeys &) = delete;
    std::string key;
    std::string pub;
    const char *pins[1] = {};
    PELU_UdpSecurity security{};
};

// A port that was free a moment ago: rendezvous peers must know each
// other's port before either binds.
std::uint16_t FreePort() {
    RawSocket s;
    return s.Port();
}

struct Pair {
    int a = -1;
    int b = -1;
    ~Pair() {
        PELU_Session_Close(a);
        PELU_Session_Close(b);
    }
};

// Both ends rendezvous at the same moment from fixed ports.
void Meet(const PELU_UdpSecurity *sa, const PELU_UdpSecurity *sb, unsigned int timeoutMs,
          Pair *out) {
    const std::uint16_t pa = FreePort();
    const std::uint16_t pb = FreePort();
    const PELU_UdpOptions o = Options();
    auto b = std::async(std::launch::async, [&] {
        return PELU_Udp_Rendezvous("127.0.0.1", pb, "127.0.0.1", pa, timeoutMs, &o, sb);
    });
    out->a = PELU_Udp_Rendezvous("127.0.0.1", pa, "127.0.0.1", pb, timeoutMs, &o, sa);
    out->b = b.get();
}

TEST(Rendezvous, PeersStartingAtOnceMeetInEachSecurityMode) {
    KeyDir keys;
    const std::string ka = keys.Make("a");
    const std::string kb = keys.Make("b");
    const PinnedKeys keyA(ka, kb + ".pub");
    const PinnedKeys keyB(kb, ka + ".pub");
    PELU_UdpSecurity none{};
    PELU_UdpSecurity plain{};
    plain.insecure = 1;
    const PELU_UdpSecurity pass = Passphrase("correct horse");
    struct Case {
        const char *name;
        const PELU_UdpSecurity *a;
        const PELU_UdpSecurity *b;
        int secure;
    };
    for (const Case &c :
         {Case{"unauthenticated", &none, &none, 1}, Case{"passphrase", &pass, &pass, 1},
          Case{"pinned keys", &keyA.security, &keyB.security, 1},
          Case{"plain", &plain, &plain, 0}}) {
        SCOPED_TRACE(c.name);
        Pair p;
        Meet(c.a, c.b, 4000, &p);
        ASSERT_GE(p.a, 0);
        ASSERT_GE(p.b, 0);
        ExpectWorkingPair(p.a, p.b);
        PELU_UdpSecurityInfo ia{};
        PELU_UdpSecurityInfo ib{};
        ASSERT_EQ(PELU_Udp_GetSecurityInfo(p.a, &ia), 0);
        ASSERT_EQ(PELU_Udp_GetSecurityInfo(p.b, &ib), 0);
        EXPECT_EQ(ia.secure, c.secure);
        EXPECT_EQ(std::memcmp(ia.handshakeHash, ib.handshakeHash, 32), 0)
            << "one handshake, seen from both ends";
    }
}

TEST(Rendezvous, MismatchedSecretsOrWiresNeverMakeASession) {
    KeyDir keys;
    const std::string ka = keys.Make("a");
    const std::string kb = keys.Make("b");
    const std::string kc = keys.Make("c");
    const PinnedKeys keyA(ka, kc + ".pub");  // expects c, meets b
    const PinnedKeys keyB(kb, ka + ".pub");
    PELU_UdpSecurity plain{};
    plain.insecure = 1;
    PELU_UdpSecurity none{};
    const PELU_UdpSecurity p1 = Passphrase("one");
    const PELU_UdpSecurity p2 = Passphrase("two");
    struct Case {
        const char *name;
        const PELU_UdpSecurity *a;
        const PELU_UdpSecurity *b;
        int expected;
    };
    for (const Case &c :
         {Case{"passphrases differ", &p1, &p2, PELU_ER_AUTH_FAILED},
          Case{"a pins another key", &keyA.security, &keyB.security, PELU_ER_AUTH_FAILED},
          Case{"plain and secure", &plain, &none, PELU_ER_VERSION_MISMATCH}}) {
        SCOPED_TRACE(c.name);
        Pair p;
        const auto t0 = Clock::now();
        // A limit well beyond a slow machine's passphrase stretching.
        Meet(c.a, c.b, 6000, &p);
        EXPECT_EQ(p.a, c.expected);
        EXPECT_EQ(p.b, c.expected);
        if (c.expected == PELU_ER_AUTH_FAILED) {
            // Both learn it from the handshake, not from the time limit.
            EXPECT_LT(Millis(Clock::now() - t0), 5000);
        }
    }
    // Pinned keys need both halves on each side: either may respond.
    PELU_UdpSecurity noKey = keyA.security;
    noKey.privateKeyFile = nullptr;
    EXPECT_EQ(PELU_Udp_Rendezvous("127.0.0.1", 0, "127.0.0.1", 9, 100, nullptr, &noKey),
              PELU_ER_INVALID_ARGUMENT);
}

TEST(Rendezvous, AnAbsentPeerIsNoPeerNeverNoDirectPath) {
    RawSocket silent;
    const auto t0 = Clock::now();
    EXPECT_EQ(
        PELU_Udp_Rendezvous("127.0.0.1", 0, "127.0.0.1", silent.Port(), 600, nullptr, nullptr),
        PELU_ER_NO_PEER);
    EXPECT_LT(Millis(Clock::now() - t0), 3000);
    // Its probes are small and come from one port.
    const std::optional<Received> probe = silent.Receive(0);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->bytes.size(), 17u);
    EXPECT_EQ(probe->Type(), 0x10);

    const int intro = PELU_Introducer_Start("127.0.0.1", 0, nullptr, nullptr);
    ASSERT_GE(intro, 0);
    const auto port = static_cast<unsigned short>(PELU_Introducer_Port(intro));
    EXPECT_EQ(
        PELU_Udp_RendezvousVia(nullptr, 0, "127.0.0.1", port, "nobody-else", 700, nullptr, nullptr),
        PELU_ER_NO_PEER);
    EXPECT_EQ(PELU_Udp_RendezvousVia(nullptr, 0, "127.0.0.1", port, "", 700, nullptr, nullptr),
              PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Introducer_Stop(intro), 0);
    EXPECT_EQ(PELU_Introducer_Stop(intro), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Introducer_Port(intro), PELU_ER_INVALID_ARGUMENT);
}

TEST(Rendezvous, PeersMeetThroughAnIntroducerAndAStreamArrivesIntact) {
    ASSERT_GE(ZORV_Initialize(), 0);
    Log introLog;
    const int intro = PELU_Introducer_Start("127.0.0.1", 0, Log::Write, &introLog);
    ASSERT_GE(intro, 0);
    const auto port = static_cast<unsigned short>(PELU_Introducer_Port(intro));
    const PELU_UdpSecurity pass = Passphrase("shared secret");
    const PELU_UdpOptions o = Options();
    Pair p;
    {
        auto b = std::async(std::launch::async, [&] {
            return PELU_Udp_RendezvousVia("127.0.0.1", 0, "127.0.0.1", port, "room 42", 5000, &o,
                                          &pass);
        });
        // The second peer comes a little later, as people do.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.a = PELU_Udp_RendezvousVia(nullptr, 0, "127.0.0.1", port, "room 42", 5000, &o, &pass);
        p.b = b.get();
    }
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    const std::string data = Plaintext(1024 * 1024);
    EXPECT_TRUE(Stream(p.a, p.b, data) == data);
    EXPECT_EQ(PELU_Introducer_Stop(intro), 0);
    std::lock_guard lock(introLog.mu);
    EXPECT_GE(introLog.lines.size(), 2u);
    for (const std::string &line : introLog.lines) {
        EXPECT_EQ(line.find("room"), std::string::npos) << "the introducer never learns the name";
    }
    ZORV_DeInitialize();
}

// A stand-in introducer under the test's control: answers the first
// REGISTER with a PEER reply naming `peerPort`, bytes laid out as the
// format gives them. Returns the port the REGISTER came from.
std::optional<std::uint16_t> IntroduceTo(RawSocket &fake, std::uint16_t peerPort) {
    const std::optional<Received> r = fake.Receive(2000);
    if (!r || r->bytes.size() != 96 || r->bytes[0] != 0x50 || r->bytes[1] != 0x49) {
        return std::nullopt;
    }
    auto endpoint = [](std::uint16_t port) {
        Bytes e(19, 0);
        e[0] = 4;
        e[1] = 127;
        e[4] = 1;
        e[17] = static_cast<std::uint8_t>(port >> 8);
        e[18] = static_cast<std::uint8_t>(port);
        return e;
    };
    Bytes reply = {0x50, 0x49, 1, 3};
    reply.insert(reply.end(), r->bytes.begin() + 4, r->bytes.begin() + 36);  // the digest
    const Bytes self = endpoint(r->fromPort);
    const Bytes peer = endpoint(peerPort);
    reply.insert(reply.end(), self.begin(), self.end());
    reply.insert(reply.end(), peer.begin(), peer.end());
    fake.SendTo(r->fromPort, reply);
    return r->fromPort;
}

TEST(Rendezvous, APeerNamedButUnreachableIsNoDirectPathWithinTheLimit) {
    RawSocket fake;
    RawSocket blackHole;  // takes the probes, answers nothing, as a NAT that drops them
    auto introduced =
        std::async(std::launch::async, [&] { return IntroduceTo(fake, blackHole.Port()); });
    const auto t0 = Clock::now();
    const int rc =
        PELU_Udp_RendezvousVia(nullptr, 0, "127.0.0.1", fake.Port(), "x", 1500, nullptr, nullptr);
    const long ms = Millis(Clock::now() - t0);
    ASSERT_TRUE(introduced.get());
    EXPECT_EQ(rc, PELU_ER_NO_DIRECT_PATH);
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(blackHole.ReceiveType(0x10, 100)) << "it did try to punch through";
}

TEST(Rendezvous, AForgedIntroductionLeadsOnlyToAFailedHandshake) {
    // The "introducer" names an impostor who does not know the passphrase;
    // the impostor rendezvouses towards the victim's port as it was seen.
    RawSocket fake;
    const std::uint16_t impostorPort = FreePort();
    const PELU_UdpSecurity right = Passphrase("the real one");
    const PELU_UdpSecurity wrong = Passphrase("a guess");
    auto impostor = std::async(std::launch::async, [&] {
        const std::optional<std::uint16_t> victim = IntroduceTo(fake, impostorPort);
        return victim ? PELU_Udp_Rendezvous("127.0.0.1", impostorPort, "127.0.0.1", *victim, 6000,
                                            nullptr, &wrong)
                      : PELU_ER_NO_PEER;
    });
    const int victim =
        PELU_Udp_RendezvousVia(nullptr, 0, "127.0.0.1", fake.Port(), "y", 6000, nullptr, &right);
    const int attacker = impostor.get();
    EXPECT_EQ(victim, PELU_ER_AUTH_FAILED);
    EXPECT_EQ(attacker, PELU_ER_AUTH_FAILED);
    PELU_Session_Close(victim);
    PELU_Session_Close(attacker);
}

TEST(Rendezvous, AThirdPartyProbingAndGreetingIsIgnoredAndNeverAnswered) {
    const std::uint16_t pa = FreePort();
    const std::uint16_t pb = FreePort();
    RawSocket intruder;
    std::atomic<bool> done{false};
    // Probes with the largest nonce, plain and secure greetings, at both.
    auto noise = std::async(std::launch::async, [&] {
        Bytes probe = {0x50, 0x55, 2,    0x10, 0,    1,    2,    3,   4,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        Bytes init(256, 0);
        std::memcpy(init.data(), "\x50\x55\x02\x01\x00\x01\x02\x03\x04", 9);
        const Bytes hello = Datagram(kHello, 0x01020304);
        for (int i = 0; i < 400 && !done; ++i) {
            for (std::uint16_t port : {pa, pb}) {
                intruder.SendToQuiet(port, probe);
                intruder.SendToQuiet(port, init);
                intruder.SendToQuiet(port, hello);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const PELU_UdpSecurity pass = Passphrase("p");
    const PELU_UdpOptions o = Options();
    Pair p;
    auto b = std::async(std::launch::async, [&] {
        return PELU_Udp_Rendezvous("127.0.0.1", pb, "127.0.0.1", pa, 4000, &o, &pass);
    });
    p.a = PELU_Udp_Rendezvous("127.0.0.1", pa, "127.0.0.1", pb, 4000, &o, &pass);
    p.b = b.get();
    done = true;
    noise.get();
    ASSERT_GE(p.a, 0);
    ASSERT_GE(p.b, 0);
    ExpectWorkingPair(p.a, p.b);
    EXPECT_FALSE(intruder.Receive(100)) << "nothing goes back to a third party";
}

}  // namespace
