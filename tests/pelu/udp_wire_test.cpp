// The session header of UDP datagrams: the bytes it encodes to, and which
// datagrams parsing accepts.
#include "udp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "udp_bundle.h"

namespace {

using pelu::udp::EncodeControl;
using pelu::udp::EncodeHeader;
using pelu::udp::Header;
using pelu::udp::Parse;
using pelu::udp::Type;
using Bytes = std::vector<std::uint8_t>;

// Pins the nine-byte session header and the control messages built on it from both sides. The
// encoders are held against literal byte strings, so the layout is fixed without relying on the
// parser, and the control messages are then parsed back. The parse table takes a well-formed
// header from Header9 and bends it with small helpers, so a refused datagram differs from an
// accepted one in little more than the defect its name gives. The last test requires non-zero
// tokens, which matters because parsing refuses a token of zero.
TEST(UdpWireEncode, HeaderBytesFollowTheDocumentedLayout) {
    std::uint8_t out[pelu::udp::kHeaderSize];
    // The token goes out with its highest byte first, so 0x01020304 lands as 01 02 03 04 from
    // offset 5, right after the channel at offset 4.
    ASSERT_EQ(EncodeHeader(Header{Type::kData, 0xC8, 0x01020304u}, out), 9u);
    EXPECT_EQ(Bytes(out, out + 9), (Bytes{0x50, 0x55, 0x01, 0x03, 0xC8, 0x01, 0x02, 0x03, 0x04}));
}

TEST(UdpWireEncode, ControlMessagesCarryTheirSequenceOnlyWhenTheyHaveOne) {
    struct Case {
        Type type;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {Type::kHello, {0x50, 0x55, 0x01, 0x01, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}},
        {Type::kHelloAck, {0x50, 0x55, 0x01, 0x02, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}},
        {Type::kKeepalive,
         {0x50, 0x55, 0x01, 0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03}},
        {Type::kKeepaliveAck,
         {0x50, 0x55, 0x01, 0x05, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03}},
        {Type::kBye, {0x50, 0x55, 0x01, 0x06, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case &c : cases) {
        // The longest control message is 13 bytes, the nine of the header and a four-byte
        // sequence, so 16 leave room.
        std::uint8_t out[16];
        // The sequence is passed for every type, and the types without one must drop it: n is 9
        // for a hello and 13 for a keepalive.
        const std::size_t n = EncodeControl(c.type, 0xDEADBEEFu, 0x00010203u, out);
        EXPECT_EQ(Bytes(out, out + n), c.expected) << "type " << static_cast<int>(c.type);
        // What is encoded parses back.
        const auto m = Parse(out, n);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->header.type, c.type);
        EXPECT_EQ(m->header.token, 0xDEADBEEFu);
    }
}

struct ParseCase {
    std::string name;
    Bytes bytes;
    bool accepted;
};

void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name;
}

// The fixed token 0x11223344 is non-zero, so a refusal in the table comes from the type, the
// channel or the helper applied, not from the token.
Bytes Header9(std::uint8_t type, std::uint8_t channel = 0) {
    return {0x50, 0x55, 0x01, type, channel, 0x11, 0x22, 0x33, 0x44};
}

Bytes With(Bytes b, std::size_t extra, std::uint8_t fill = 0x5A) {
    b.insert(b.end(), extra, fill);
    return b;
}

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Truncated(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

// The index is not checked, so at must lie below b.size().
Bytes Changed(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

class UdpWireParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UdpWireParse, AcceptsOnlyWellFormedDatagrams) {
    const ParseCase &c = GetParam();
    // For the Empty case the vector has no storage, so Parse may get a null pointer with size 0
    // and has to refuse it by the size alone.
    const auto m = Parse(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(m.has_value(), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpWireParse,
    ::testing::Values(
        ParseCase{"DataEmpty", Header9(3, 7), true},
        ParseCase{"DataFullPayload", With(Header9(3, 255), 1400), true},
        ParseCase{"DataOverPayload", With(Header9(3, 1), 1401), false},
        ParseCase{"DataFarOverPayload", With(Header9(3, 1), 65000), false},
        ParseCase{"Empty", {}, false}, ParseCase{"EightBytes", Truncated(Header9(3), 8), false},
        ParseCase{"BadFirstMagicByte", Changed(Header9(3), 0, 0x51), false},
        ParseCase{"BadSecondMagicByte", Changed(Header9(3), 1, 0x00), false},
        ParseCase{"VersionZero", Changed(Header9(3), 2, 0), false},
        ParseCase{"VersionTwo", Changed(Header9(3), 2, 2), false},
        ParseCase{"TypeZero", Header9(0), false}, ParseCase{"TypeSeven", Header9(7), false},
        ParseCase{"TokenZero", Bytes{0x50, 0x55, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
        ParseCase{"Hello", Header9(1), true},
        ParseCase{"HelloWithBody", With(Header9(1), 1), false},
        ParseCase{"HelloOnAChannel", Header9(1, 2), false}, ParseCase{"Bye", Header9(6), true},
        ParseCase{"ByeWithBody", With(Header9(6), 4), false},
        ParseCase{"Keepalive", With(Header9(4), 4), true},
        ParseCase{"KeepaliveShort", With(Header9(4), 3), false},
        ParseCase{"KeepaliveAckLong", With(Header9(5), 5), false},
        ParseCase{"KeepaliveAckOnAChannel", With(Header9(5, 1), 4), false},
        // BUNDLE (11): items of channel, length (2), body that fill the body
        // exactly; FEATURES (12): at least one byte.
        ParseCase{"BundleOfOne", Cat(Header9(11), {4, 0, 2, 'h', 'i'}), true},
        ParseCase{"BundleOfTwoOneEmpty", Cat(Header9(11), {4, 0, 1, 'h', 9, 0, 0}), true},
        ParseCase{"BundleFullPayload", Cat(Header9(11), With({1, 0x05, 0x75}, 1397)), true},
        ParseCase{"BundleOverPayload", Cat(Header9(11), With({1, 0x05, 0x76}, 1398)), false},
        ParseCase{"BundleEmpty", Header9(11), false},
        ParseCase{"BundleItemPastTheEnd", Cat(Header9(11), {4, 0, 3, 'h', 'i'}), false},
        ParseCase{"BundleItemShortOfTheEnd", Cat(Header9(11), {4, 0, 1, 'h', 'i'}), false},
        ParseCase{"BundleCutInAnItemHeader", Cat(Header9(11), {4, 0, 1, 'h', 9, 0}), false},
        ParseCase{"BundleOnAChannel", Cat(Header9(11, 4), {4, 0, 1, 'h'}), false},
        ParseCase{"Features", Cat(Header9(12), {0x01}), true},
        ParseCase{"FeaturesLongerFromALaterVersion", Cat(Header9(12), {0x03, 0xFF, 0}), true},
        ParseCase{"FeaturesEmpty", Header9(12), false},
        ParseCase{"FeaturesOnAChannel", Cat(Header9(12, 1), {0x01}), false},
        ParseCase{"TypeThirteen", Cat(Header9(13), {0x01}), false}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return info.param.name; });

TEST(UdpWireParse, ReadsChannelTokenSequenceAndBody) {
    const Bytes data = {0x50, 0x55, 0x01, 0x03, 0x09, 0xAA, 0xBB, 0xCC, 0xDD, 'h', 'i'};
    const auto m = Parse(data.data(), data.size());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->header.channel, 9);
    EXPECT_EQ(m->header.token, 0xAABBCCDDu);
    ASSERT_EQ(m->bodySize, 2u);
    // The body points into the datagram itself, nine bytes in, so the buffer has to outlive the
    // parsed message.
    EXPECT_EQ(m->body, data.data() + 9);

    const Bytes ka = {0x50, 0x55, 0x01, 0x05, 0x00, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
    const auto k = Parse(ka.data(), ka.size());
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->sequence, 0xFFFFFFFEu);
}

TEST(UdpWireToken, NewTokensAreNonZeroAndVary) {
    std::vector<std::uint32_t> tokens;
    for (int i = 0; i < 64; ++i) {
        tokens.push_back(pelu::udp::NewToken());
        EXPECT_NE(tokens.back(), 0u);
    }
    // std::unique drops only neighbouring repeats, so the tokens are sorted first. More than 60 of
    // 64 must differ, which tolerates up to three chance repeats.
    std::sort(tokens.begin(), tokens.end());
    EXPECT_GT(std::unique(tokens.begin(), tokens.end()) - tokens.begin(), 60);
}

TEST(UdpWireParse, ABundleGivesItsItemsInOrder) {
    const Bytes data = Cat(Header9(11), {4, 0, 2, 'h', 'i', 9, 0, 0, 4, 0, 1, '!'});
    const auto m = Parse(data.data(), data.size());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->header.type, Type::kBundle);
    std::vector<std::pair<int, std::string>> items;
    pelu::udp::ForEachBundled(m->body, m->bodySize,
                              [&](std::uint8_t ch, const std::uint8_t *body, std::size_t n) {
                                  items.emplace_back(ch, std::string(body, body + n));
                              });
    EXPECT_EQ(items, (std::vector<std::pair<int, std::string>>{{4, "hi"}, {9, ""}, {4, "!"}}));
}

}  // namespace
