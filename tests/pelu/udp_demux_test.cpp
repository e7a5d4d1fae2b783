// The demultiplexing table of a shared socket and the roaming rule, as plain
// logic: which session a datagram goes to, and when a session may follow its
// peer to another address.
#include "udp_demux.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace pelu::udp;

Address Loopback(std::uint16_t port) {
    std::vector<Address> a;
    EXPECT_EQ(Resolve("127.0.0.1", port, false, &a), 0);
    return a.empty() ? Address{} : a[0];
}

struct FakeSession {
    Address peer;
    bool IsAt(const Address &a) const { return peer.SameEndpoint(a); }
};

std::shared_ptr<FakeSession> At(std::uint16_t port) {
    return std::make_shared<FakeSession>(FakeSession{Loopback(port)});
}

TEST(DemuxTable, FindsByTokenAndPutsTheOneAtTheSourceFirst) {
    DemuxTable<FakeSession> t;
    const auto a = At(1000);
    const auto b = At(2000);  // drew the same token as a
    const auto c = At(3000);
    ASSERT_TRUE(t.Add(7, a->peer, a));
    ASSERT_TRUE(t.Add(7, b->peer, b));
    ASSERT_TRUE(t.Add(9, c->peer, c));
    EXPECT_EQ(t.Size(), 3u);

    bool exact = false;
    std::vector<std::shared_ptr<FakeSession>> found = t.Find(7, Loopback(2000), &exact);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(exact);
    EXPECT_EQ(found[0], b);
    // From an address none is at: both are candidates for a moved peer.
    found = t.Find(7, Loopback(4000), &exact);
    EXPECT_FALSE(exact);
    EXPECT_EQ(found.size(), 2u);
    // Another token, even from a's address, is not a's.
    found = t.Find(8, Loopback(1000), &exact);
    EXPECT_FALSE(exact);
    EXPECT_TRUE(found.empty());
    // FindAt gives only the one at the source, by token and address.
    EXPECT_EQ(t.FindAt(7, Loopback(2000)), b);
    EXPECT_EQ(t.FindAt(7, Loopback(1000)), a);
    EXPECT_EQ(t.FindAt(7, Loopback(4000)), nullptr);
    EXPECT_EQ(t.FindAt(9, Loopback(1000)), nullptr);

    t.Remove(7, a.get());
    t.Remove(7, a.get());  // twice changes nothing
    EXPECT_EQ(t.Size(), 2u);
    found = t.Find(7, Loopback(1000), &exact);
    EXPECT_FALSE(exact);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], b);
    t.Remove(7, b.get());
    t.Remove(9, c.get());
    EXPECT_EQ(t.Size(), 0u);
}

TEST(DemuxTable, RefusesATokenTwiceAtOneAddressAndBoundsSessionsPerToken) {
    DemuxTable<FakeSession> t;
    const auto first = At(1000);
    ASSERT_TRUE(t.Add(5, first->peer, first));
    const auto same = At(1000);
    EXPECT_FALSE(t.Add(5, same->peer, same)) << "its datagrams could not be told apart";
    for (std::uint16_t i = 1; i < kMaxSessionsPerToken; ++i) {
        const auto s = At(static_cast<std::uint16_t>(1000 + i));
        EXPECT_TRUE(t.Add(5, s->peer, s));
    }
    const auto extra = At(1999);
    EXPECT_FALSE(t.Add(5, extra->peer, extra)) << "a moved peer costs a bounded number of tries";
    EXPECT_EQ(t.Size(), kMaxSessionsPerToken);
    const auto other = At(1999);
    EXPECT_TRUE(t.Add(6, other->peer, other));
}

TEST(MoveDecision, OnlyAFreshVerifiedRecordMovesAndOnlyASecureSession) {
    struct Case {
        bool secure;
        OpenResult opened;
        MoveDecision expected;
    };
    const Case cases[] = {
        {true, OpenResult::kOk, MoveDecision::kMove},
        {true, OpenResult::kAuthFailed, MoveDecision::kDrop},  // forged
        {true, OpenResult::kReplay, MoveDecision::kDrop},      // an old record relayed
        {true, OpenResult::kTooOld, MoveDecision::kDrop},
        {false, OpenResult::kOk, MoveDecision::kDrop},  // plain: the token alone proves nothing
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DecideMove(c.secure, c.opened), c.expected)
            << c.secure << " " << static_cast<int>(c.opened);
    }
}

}  // namespace
