// The introducer's table and the rendezvous' small pieces, driven one
// datagram at a time with the clock passed in: pairing, what each reply
// says and how large it is, expiry, the bounds on names and sources, the
// rate limit, and the probe tie-break.
#include "introducer_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "introducer_wire.h"
#include "udp_rendezvous.h"

namespace {

using namespace pelu::udp;
using Bytes = std::vector<std::uint8_t>;

Address At(const std::string &host, std::uint16_t port) {
    std::vector<Address> a;
    EXPECT_EQ(Resolve(host.c_str(), port, false, &a), 0) << host;
    return a.empty() ? Address{} : a.front();
}

// A REGISTER as the format gives it: "PI", version 1, type 1, the digest,
// the attempt (8 bytes, big-endian), zeros up to 96 bytes.
Bytes Register(std::uint8_t digestByte, std::uint8_t attempt = 0) {
    Bytes b(96, 0);
    b[0] = 0x50;
    b[1] = 0x49;
    b[2] = 1;
    b[3] = 1;
    std::memset(b.data() + 4, digestByte, 32);
    b[43] = attempt;
    return b;
}

struct Reply {
    std::optional<IntroMessage> m;
    std::size_t size = 0;
};

Reply Ask(IntroducerTable &t, std::uint8_t name, const Address &from, std::uint64_t nowMs,
          std::uint8_t attempt = 0) {
    const Bytes req = Register(name, attempt);
    const std::vector<std::uint8_t> r = t.Handle(req.data(), req.size(), from, nowMs);
    EXPECT_LE(r.size(), req.size()) << "never more bytes out than in";
    return Reply{r.empty() ? std::nullopt : ParseIntro(r.data(), r.size()), r.size()};
}

TEST(IntroducerTable, TwoPeersUnderOneNameLearnEachOthersObservedEndpoint) {
    IntroducerTable t;
    const Address a = At("198.51.100.7", 40001);
    const Address b = At("203.0.113.9", 50002);
    Reply r = Ask(t, 0x11, a, 1000);
    ASSERT_TRUE(r.m);
    EXPECT_EQ(r.m->type, IntroType::kWaiting);
    EXPECT_EQ(r.size, 36u);
    EXPECT_EQ(r.m->digest[0], 0x11);

    r = Ask(t, 0x11, b, 1200);
    ASSERT_TRUE(r.m);
    ASSERT_EQ(r.m->type, IntroType::kPeer);
    EXPECT_EQ(r.size, 74u);
    EXPECT_TRUE(r.m->self.SameEndpoint(b));
    EXPECT_TRUE(r.m->peer.SameEndpoint(a));

    // The first learns of the second on its next REGISTER, not before:
    // every reply goes to the sender of one request.
    r = Ask(t, 0x11, a, 1400);
    ASSERT_TRUE(r.m);
    ASSERT_EQ(r.m->type, IntroType::kPeer);
    EXPECT_TRUE(r.m->self.SameEndpoint(a));
    EXPECT_TRUE(r.m->peer.SameEndpoint(b));

    // A third endpoint cannot join or replace either of them.
    r = Ask(t, 0x11, At("192.0.2.1", 1234), 1500);
    ASSERT_TRUE(r.m);
    EXPECT_EQ(r.m->type, IntroType::kBusy);
    r = Ask(t, 0x11, b, 1600);
    ASSERT_TRUE(r.m);
    EXPECT_TRUE(r.m->peer.SameEndpoint(a));

    // Another name is another pairing; the same host on another port is
    // another endpoint.
    EXPECT_EQ(Ask(t, 0x22, a, 1700).m->type, IntroType::kWaiting);
    const Reply other = Ask(t, 0x22, At("198.51.100.7", 40002), 1800);
    ASSERT_EQ(other.m->type, IntroType::kPeer);
    EXPECT_EQ(other.m->peer.Port(), 40001);
    EXPECT_EQ(t.Names(), 2u);
}

TEST(IntroducerTable, NamesExpireSoAPairingCanBeginAgain) {
    IntroducerTable t;
    const Address a = At("198.51.100.7", 40001);
    const Address b = At("203.0.113.9", 50002);
    ASSERT_EQ(Ask(t, 0x11, a, 0).m->type, IntroType::kWaiting);
    ASSERT_EQ(Ask(t, 0x11, b, 100).m->type, IntroType::kPeer);
    EXPECT_EQ(Ask(t, 0x11, At("192.0.2.1", 1), kIntroNameLifetimeMs - 1).m->type, IntroType::kBusy);
    // Once forgotten, whoever comes first waits for a new partner.
    const Address c = At("192.0.2.1", 1);
    EXPECT_EQ(Ask(t, 0x11, c, kIntroNameLifetimeMs).m->type, IntroType::kWaiting);
    EXPECT_EQ(t.Names(), 1u);
    const Reply r = Ask(t, 0x11, b, kIntroNameLifetimeMs + 10);
    ASSERT_EQ(r.m->type, IntroType::kPeer);
    EXPECT_TRUE(r.m->peer.SameEndpoint(c));
}

TEST(IntroducerTable, APeerTryingAgainFromTheSamePortIsNotSentToItsOldPartner) {
    IntroducerTable t;
    const Address a = At("198.51.100.7", 40001);
    const Address b = At("203.0.113.9", 50002);
    ASSERT_EQ(Ask(t, 0x11, a, 0, 1).m->type, IntroType::kWaiting);
    ASSERT_EQ(Ask(t, 0x11, b, 100, 7).m->type, IntroType::kPeer);
    ASSERT_EQ(Ask(t, 0x11, a, 200, 1).m->type, IntroType::kPeer);
    // a and b met; a tries again from the same port with a new attempt:
    // b is gone as far as the introducer knows.
    EXPECT_EQ(Ask(t, 0x11, a, 5000, 2).m->type, IntroType::kWaiting);
    EXPECT_EQ(Ask(t, 0x11, a, 5100, 2).m->type, IntroType::kWaiting);
    // The same for the second of a pair.
    const Address c = At("192.0.2.1", 1);
    ASSERT_EQ(Ask(t, 0x11, c, 5200, 3).m->type, IntroType::kPeer);
    EXPECT_EQ(Ask(t, 0x11, c, 9000, 4).m->type, IntroType::kWaiting);
    const Reply r = Ask(t, 0x11, b, 9100, 8);
    ASSERT_EQ(r.m->type, IntroType::kPeer);
    EXPECT_TRUE(r.m->peer.SameEndpoint(c));
    EXPECT_EQ(t.Names(), 1u);
}

TEST(IntroducerTable, NamesAndSourcesStayBounded) {
    IntroducerTable t;
    std::uint64_t now = 0;
    // More hosts than the source table holds, each with its own name
    // digest, all within one name lifetime.
    std::size_t busy = 0;
    for (std::size_t i = 0; i < kMaxIntroNames + 100; ++i) {
        const std::string host = "10." + std::to_string(i / 65536) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        Bytes req = Register(0);
        std::memcpy(req.data() + 4, &i, sizeof i);
        const std::vector<std::uint8_t> r = t.Handle(req.data(), req.size(), At(host, 9), now);
        ASSERT_FALSE(r.empty());
        busy += ParseIntro(r.data(), r.size())->type == IntroType::kBusy;
        ASSERT_LE(t.Sources(), kMaxIntroSources);
        ASSERT_LE(t.Names(), kMaxIntroNames);
    }
    EXPECT_EQ(t.Names(), kMaxIntroNames);
    EXPECT_EQ(busy, 100u) << "new names beyond the bound are refused, held ones stay";
    // When they expire there is room again.
    EXPECT_EQ(Ask(t, 0xEE, At("192.0.2.1", 1), now + kIntroNameLifetimeMs).m->type,
              IntroType::kWaiting);
    EXPECT_EQ(t.Names(), 1u);
}

TEST(IntroducerTable, EachHostIsAnsweredAtALimitedRateOnAnyPort) {
    IntroducerTable t;
    unsigned answered = 0;
    for (unsigned i = 0; i < 100; ++i) {
        answered += Ask(t, 0x33, At("198.51.100.7", static_cast<std::uint16_t>(1000 + i)), 5000)
                        .m.has_value();
    }
    EXPECT_EQ(answered, kIntroBurst);
    // Another host is not held back; the first gets one more per refill step.
    EXPECT_TRUE(Ask(t, 0x44, At("203.0.113.9", 1), 5000).m);
    EXPECT_FALSE(Ask(t, 0x33, At("198.51.100.7", 1), 5000 + 1000 / kIntroRefillPerSecond - 1).m);
    EXPECT_TRUE(Ask(t, 0x33, At("198.51.100.7", 1), 5000 + 1000 / kIntroRefillPerSecond + 1).m);
}

TEST(IntroducerTable, AnythingButAWellFormedRegisterGetsNoAnswer) {
    IntroducerTable t;
    const Address a = At("198.51.100.7", 40001);
    Bytes good = Register(0x55);
    std::vector<Bytes> bad;
    bad.push_back(Bytes(good.begin(), good.end() - 1));  // short
    bad.push_back(good);
    bad.back().push_back(0);  // long
    for (std::size_t at : {0u, 1u, 2u}) {
        bad.push_back(good);
        bad.back()[at] ^= 0xFF;  // magic, version
    }
    bad.push_back(good);
    bad.back()[3] = 2;  // a WAITING (36 bytes expected anyway)
    bad.push_back(Bytes(good.begin(), good.begin() + 36));
    bad.back()[3] = 2;  // a well-formed WAITING sent to the introducer
    bad.push_back({});
    for (const Bytes &b : bad) {
        EXPECT_TRUE(t.Handle(b.data(), b.size(), a, 0).empty());
    }
    EXPECT_EQ(t.Names(), 0u);
    EXPECT_FALSE(t.Handle(good.data(), good.size(), a, 0).empty());
}

TEST(IntroducerWire, PeerRepliesCarryBothFamiliesAndMappedAddressesAsIPv4) {
    IntroMessage m;
    m.type = IntroType::kPeer;
    m.self = At("::ffff:198.51.100.7", 40001);
    m.peer = At("2001:db8::5", 443);
    std::uint8_t out[kRegisterSize];
    ASSERT_EQ(EncodeIntro(m, out), kPeerSize);
    EXPECT_EQ(out[kIntroShortSize], 4) << "the mapped address travels as IPv4";
    const std::optional<IntroMessage> back = ParseIntro(out, kPeerSize);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->self.SameEndpoint(At("198.51.100.7", 40001)));
    EXPECT_TRUE(back->peer.SameEndpoint(m.peer));
    // Port 0, or an unknown family tag, is no endpoint.
    out[kIntroShortSize + 17] = 0;
    out[kIntroShortSize + 18] = 0;
    EXPECT_FALSE(ParseIntro(out, kPeerSize));
    EncodeIntro(m, out);
    out[kIntroShortSize] = 5;
    EXPECT_FALSE(ParseIntro(out, kPeerSize));
    // Back in an IPv6 socket's terms, an IPv4 peer is mapped again.
    EXPECT_TRUE(
        At("198.51.100.7", 1).InFamilyOf(At("::1", 1)).SameEndpoint(At("::ffff:198.51.100.7", 1)));
}

TEST(IntroducerWire, ARegisterCarriesItsAttemptBigEndian) {
    IntroMessage m;
    m.attempt = 0x0102030405060708ull;
    std::uint8_t out[kRegisterSize];
    ASSERT_EQ(EncodeIntro(m, out), kRegisterSize);
    EXPECT_EQ(out[36], 1);
    EXPECT_EQ(out[43], 8);
    const std::optional<IntroMessage> back = ParseIntro(out, kRegisterSize);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->attempt, m.attempt);
}

TEST(IntroducerWire, TheNameTravelsOnlyAsItsDigest) {
    std::uint8_t a[kNameDigestSize];
    std::uint8_t b[kNameDigestSize];
    std::uint8_t again[kNameDigestSize];
    const std::string name = "meeting-room-7";
    ASSERT_EQ(NameDigest(name.data(), name.size(), a), 0);
    ASSERT_EQ(NameDigest("meeting-room-8", 14, b), 0);
    ASSERT_EQ(NameDigest(name.data(), name.size(), again), 0);
    EXPECT_EQ(std::memcmp(a, again, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    const std::string digest(reinterpret_cast<const char *>(a), sizeof a);
    EXPECT_EQ(digest.find(name.substr(0, 4)), std::string::npos);
}

TEST(RendezvousTieBreak, ExactlyOneSideInitiatesAndEqualNoncesDecideNothing) {
    const std::uint64_t nonces[] = {1, 2, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                    ~std::uint64_t{0}};
    for (std::uint64_t x : nonces) {
        for (std::uint64_t y : nonces) {
            const RendezvousRole a = TieBreak(x, y);
            const RendezvousRole b = TieBreak(y, x);
            if (x == y) {
                EXPECT_EQ(a, RendezvousRole::kUndecided);
                EXPECT_EQ(b, RendezvousRole::kUndecided);
            } else {
                EXPECT_NE(a, RendezvousRole::kUndecided);
                EXPECT_NE(a, b) << x << " vs " << y;
            }
        }
    }
    EXPECT_EQ(TieBreak(9, 3), RendezvousRole::kInitiator);
}

TEST(RendezvousProbe, RoundTripsAndRejectsWhatIsNotAProbe) {
    const Probe p{2, 0xA1B2C3D4u, 0x0102030405060708ull};
    std::uint8_t out[kProbeSize];
    ASSERT_EQ(EncodeProbe(p, out), 17u);
    const Bytes expected = {0x50, 0x55, 2, 0x10, 0, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes(out, out + kProbeSize), expected);
    const std::optional<Probe> back = ParseProbe(out, kProbeSize);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 2);
    EXPECT_EQ(back->token, p.token);
    EXPECT_EQ(back->nonce, p.nonce);
    EXPECT_FALSE(ParseProbe(out, kProbeSize - 1));
    for (std::size_t at : {0u, 2u, 3u, 4u}) {
        Bytes b = expected;
        b[at] ^= 0x40;
        EXPECT_FALSE(ParseProbe(b.data(), b.size())) << "byte " << at;
    }
    Bytes zeroNonce = expected;
    std::memset(zeroNonce.data() + 9, 0, 8);
    EXPECT_FALSE(ParseProbe(zeroNonce.data(), zeroNonce.size()));
}

}  // namespace
