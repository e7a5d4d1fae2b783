// BUNDLE and FEATURES against a scripted peer. A peer that never says it
// takes bundles (an older one) gets every datagram alone and hears FEATURES
// only a few times; one that says so gets small writes joined, in order,
// while data segments still go alone; and a bundle from the peer is read as
// its datagrams, each on its channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelu/udp_test_util.h"

namespace {

using namespace udp_test;

constexpr unsigned char kChannel = 4;

// Each item of a BUNDLE body, as the format gives it: channel, length
// (2, big-endian), body.
struct Item {
    std::uint8_t channel;
    Bytes body;
};

std::vector<Item> ItemsOf(const Received &r) {
    std::vector<Item> items;
    const Bytes &b = r.bytes;
    for (std::size_t at = kHeaderSize; at + 3 <= b.size();) {
        const std::size_t n = static_cast<std::size_t>(b[at + 1]) << 8 | b[at + 2];
        if (at + 3 + n > b.size()) {
            ADD_FAILURE() << "an item past the end of its BUNDLE";
            break;
        }
        items.push_back(Item{b[at], Bytes(b.begin() + static_cast<long>(at + 3),
                                          b.begin() + static_cast<long>(at + 3 + n))});
        at += 3 + n;
    }
    return items;
}

Bytes Bundle(std::uint32_t token, const std::vector<Item> &items) {
    Bytes body;
    for (const Item &i : items) {
        body.push_back(i.channel);
        body.push_back(static_cast<std::uint8_t>(i.body.size() >> 8));
        body.push_back(static_cast<std::uint8_t>(i.body.size()));
        body.insert(body.end(), i.body.begin(), i.body.end());
    }
    return Datagram(kBundle, token, 0, body);
}

// What the peer's socket got of `count` writes on kChannel: the seq of each
// DATA body in arrival order, and how many of them came in bundles.
struct Arrivals {
    std::vector<std::uint32_t> seqs;
    int bundles = 0;
    int features = 0;
};

Arrivals Collect(const FakePeer &peer, std::size_t count, unsigned int timeoutMs) {
    Arrivals a;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (a.seqs.size() < count && Clock::now() < deadline) {
        const std::optional<Received> r = peer.raw.Receive(200);
        if (!r) {
            continue;
        }
        if (r->Type() == kData) {
            a.seqs.push_back(r->Seq());
        } else if (r->Type() == kBundle) {
            ++a.bundles;
            for (const Item &i : ItemsOf(*r)) {
                EXPECT_EQ(i.channel, kChannel);
                a.seqs.push_back(i.body.size() >= 4 ? GetU32(i.body, 0) : ~0u);
            }
        } else if (r->Type() == kFeatures) {
            ++a.features;
        }
    }
    return a;
}

std::vector<std::uint32_t> Sequence(std::uint32_t count) {
    std::vector<std::uint32_t> s(count);
    for (std::uint32_t i = 0; i < count; ++i) s[i] = i;
    return s;
}

TEST(UdpBundles, APeerThatNeverSaysItTakesThemGetsEveryDatagramAloneAndFewAnnouncements) {
    FakePeer peer(Options(0, 50));
    ASSERT_TRUE(peer.Handshake());
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, kChannel), 0);
    // Few enough that, alone, they fit the peer's socket buffer.
    for (std::uint32_t i = 0; i < 100; ++i) {
        ASSERT_EQ(WritePayload(peer.sid, kChannel, i, 20), 20);
    }
    const Arrivals a = Collect(peer, 100, 5000);
    EXPECT_EQ(a.bundles, 0);
    EXPECT_EQ(a.seqs, Sequence(100));
    // Keepalives every 50 ms for a second: FEATURES with the first five only.
    int features = a.features;
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < deadline) {
        const std::optional<Received> r = peer.raw.Receive(100);
        if (r && r->Type() == kFeatures) {
            ++features;
            ASSERT_EQ(r->bytes.size(), kHeaderSize + 1);
            EXPECT_EQ(r->bytes[kHeaderSize] & 0x01, 0x01) << "says it takes BUNDLE";
        }
    }
    EXPECT_EQ(features, 5);
}

TEST(UdpBundles, APeerThatTakesThemGetsSmallWritesJoinedInOrderAndSegmentsAlone) {
    // Keepalives far apart: the FEATURES that comes now is the answer.
    FakePeer peer(Options(0, 5000));
    ASSERT_TRUE(peer.Handshake());
    ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, kChannel), 0);
    peer.Send(Datagram(kFeatures, peer.token, 0, {0x01}));
    const std::optional<Received> answer = peer.raw.ReceiveType(kFeatures, 2000);
    ASSERT_TRUE(answer.has_value()) << "the first FEATURES is answered at once";
    EXPECT_EQ(answer->bytes.size(), kHeaderSize + 1);

    for (std::uint32_t i = 0; i < 500; ++i) {
        ASSERT_EQ(WritePayload(peer.sid, kChannel, i, 20), 20);
    }
    const Arrivals small = Collect(peer, 500, 5000);
    EXPECT_EQ(small.seqs, Sequence(500));
    EXPECT_GT(small.bundles, 0) << "a burst of small writes gathers in the outbox";
    EXPECT_EQ(small.features, 0) << "answered once only";

    for (std::uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(WritePayload(peer.sid, kChannel, i, 1300), 1300);
    }
    const Arrivals large = Collect(peer, 50, 5000);
    EXPECT_EQ(large.seqs, Sequence(50));
    EXPECT_EQ(large.bundles, 0) << "data segments are not joined";
}

TEST(UdpBundles, ABundleFromThePeerIsReadAsItsDatagramsAndABrokenOneIsDropped) {
    FakePeer peer;
    ASSERT_TRUE(peer.Handshake());
    for (unsigned char ch : {kChannel, static_cast<unsigned char>(kChannel + 1)}) {
        ASSERT_EQ(PELU_Session_Channel_ON(peer.sid, ch), 0);
    }
    const unsigned long long malformed = CountersOf(peer.sid).droppedMalformed;
    // Taken whether or not this side said it takes bundles.
    peer.Send(Bundle(peer.token, {{kChannel, {'o', 'n', 'e'}},
                                  {kChannel + 1, {'t', 'w', 'o'}},
                                  {kChannel, {}},
                                  {kChannel, {'f', 'o', 'u', 'r'}}}));
    char buf[64];
    const auto read = [&](unsigned char ch) {
        const int n = PELU_Session_Read(peer.sid, buf, sizeof buf, 2000, ch);
        return n < 0 ? std::string("error ") + std::to_string(n) : std::string(buf, buf + n);
    };
    EXPECT_EQ(read(kChannel), "one");
    EXPECT_EQ(read(kChannel), "");
    EXPECT_EQ(read(kChannel), "four");
    EXPECT_EQ(read(kChannel + 1), "two");

    // The last item runs past the end: nothing of it is delivered.
    Bytes broken = Bundle(peer.token, {{kChannel, {'x'}}, {kChannel, {'y', 'z'}}});
    broken.pop_back();
    peer.Send(broken);
    EXPECT_TRUE(Eventually([&] { return CountersOf(peer.sid).droppedMalformed == malformed + 1; }));
    EXPECT_EQ(PELU_Session_Read(peer.sid, buf, sizeof buf, 100, kChannel), PELU_ER_READ_TIMEOUT);
}

}  // namespace
