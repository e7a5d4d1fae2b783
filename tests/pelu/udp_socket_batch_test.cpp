// The socket layer's batches. Reads: datagrams in arrival order with their
// true sizes and senders, a wait that ends empty, and a refusal reported in
// the batch. Sends: every datagram that can go goes, in order, across more
// than one system call, and each entry says whether it went.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "pelu/udp_test_util.h"
#include "udp_socket.h"

namespace {

using namespace udp_test;
using pelu::udp::IoStatus;
using pelu::udp::ReceivedDatagram;
using pelu::udp::SendDatagram;

constexpr std::size_t kSlot = 64;

struct BatchFixture : ::testing::Test {
    void SetUp() override {
        std::vector<pelu::udp::Address> local;
        ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", 0, true, &local), 0);
        ASSERT_EQ(pelu::udp::Socket::OpenBound(local[0], &socket), 0);
        port = socket.LocalPort();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].data = slots.data() + i * kSlot;
            batch[i].capacity = kSlot;
        }
    }

    // Reads until count entries came or a wait of timeoutMs found none.
    std::vector<ReceivedDatagram> ReadAll(std::size_t count, int timeoutMs) {
        std::vector<ReceivedDatagram> out;
        for (int calls = 0; out.size() < count && calls < 100; ++calls) {
            const std::size_t got = socket.WaitReceiveBatch(batch.data(), batch.size(), timeoutMs);
            if (got == 0) {
                break;
            }
            out.insert(out.end(), batch.begin(), batch.begin() + static_cast<long>(got));
        }
        return out;
    }

    pelu::udp::Socket socket;
    std::uint16_t port = 0;
    std::array<std::uint8_t, 8 * kSlot> slots{};
    std::array<ReceivedDatagram, 8> batch{};
};

TEST_F(BatchFixture, TakesABurstInOrderWithTrueSizesAndSenders) {
    RawSocket a;
    RawSocket b;
    // More than one batch holds; the third is longer than a slot.
    constexpr std::size_t kCount = 20;
    for (std::size_t i = 0; i < kCount; ++i) {
        Bytes d(i == 3 ? kSlot + 10 : 1 + i, static_cast<std::uint8_t>(i));
        (i % 2 == 0 ? a : b).SendTo(port, d);
    }
    const std::vector<ReceivedDatagram> got = ReadAll(kCount, 1000);
    ASSERT_EQ(got.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].status, IoStatus::kOk);
        // A cut datagram must never pass for a shorter whole one: it fills
        // the slot (Winsock) or reports its full length (POSIX).
        if (i == 3) {
            EXPECT_GE(got[i].size, kSlot);
        } else {
            EXPECT_EQ(got[i].size, 1 + i);
        }
        EXPECT_EQ(got[i].from.Port(), (i % 2 == 0 ? a : b).Port());
    }
}

TEST_F(BatchFixture, AnEmptyWaitEndsWithNothingAndAClosedPortShowsAsARefusal) {
    EXPECT_EQ(socket.WaitReceiveBatch(batch.data(), batch.size(), 30), 0U);
    EXPECT_EQ(socket.ReceiveBatch(batch.data(), batch.size()), 0U);
#if !defined(_WIN32)
    // Under Wine this socket never sees the port unreachable in time; the
    // Winsock batch is one Receive per entry, as the single reads were.
    std::vector<pelu::udp::Address> closed;
    {
        RawSocket gone;
        ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", gone.Port(), false, &closed), 0);
    }
    ASSERT_EQ(socket.Connect(closed[0]), 0);
    const std::uint8_t byte = 1;
    ASSERT_EQ(socket.Send(&byte, 1), IoStatus::kOk);
    // The session counts on this to end a plain session early.
    ASSERT_EQ(socket.WaitReceiveBatch(batch.data(), batch.size(), 1000), 1U);
    EXPECT_EQ(batch[0].status, IoStatus::kRefused);
#endif
}

// A batch send over 127.0.0.1, addressed (a listener's sockets) or to the
// connected peer (a session's).
class SendBatchTest : public ::testing::TestWithParam<bool> {};

TEST_P(SendBatchTest, SendsInOrderAndMarksEachEntry) {
    const bool connected = GetParam();
    RawSocket peer;
    std::vector<pelu::udp::Address> to;
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", peer.Port(), false, &to), 0);
    pelu::udp::Socket socket;
    if (connected) {
        ASSERT_EQ(pelu::udp::Socket::OpenConnected(to[0], &socket), 0);
    } else {
        std::vector<pelu::udp::Address> local;
        ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", 0, true, &local), 0);
        ASSERT_EQ(pelu::udp::Socket::OpenBound(local[0], &socket), 0);
    }

    // More than one system call's worth. No OS sends a datagram over 64 KiB:
    // one such opens the second call, one more falls inside it, so each
    // failure meets a different step of the batch.
    constexpr std::size_t kCount = 100;
    const std::set<std::size_t> tooLong = {64, 70};
    std::vector<Bytes> payloads;
    std::vector<SendDatagram> batch(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        payloads.emplace_back(tooLong.count(i) != 0 ? 70000 : 4 + i % 7,
                              static_cast<std::uint8_t>(i));
        batch[i].data = payloads[i].data();
        batch[i].size = payloads[i].size();
        batch[i].to = connected ? nullptr : &to[0];
        batch[i].status = IoStatus::kWouldBlock;  // must be overwritten
    }
    EXPECT_EQ(socket.SendBatch(batch.data(), batch.size()), kCount - tooLong.size());
    for (std::size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch[i].status, tooLong.count(i) != 0 ? IoStatus::kFailed : IoStatus::kOk);
    }
    for (std::size_t i = 0; i < kCount; ++i) {
        if (tooLong.count(i) != 0) {
            continue;
        }
        SCOPED_TRACE(i);
        const std::optional<Received> r = peer.Receive(2000);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->bytes, payloads[i]);
        EXPECT_EQ(r->fromPort, socket.LocalPort());
    }
    EXPECT_FALSE(peer.Receive(30).has_value());
    EXPECT_EQ(socket.SendBatch(batch.data(), 0), 0U);
}

// Runs of equal datagrams to one peer may leave as one offloaded send: each
// must still arrive as the datagram it was, whatever breaks a run (a longer
// datagram, a shorter one that ends it, another peer, the bound on a run's
// datagrams or bytes).
TEST(SendBatchRuns, EveryDatagramArrivesWholeAndInOrderPerPeer) {
    RawSocket first;
    RawSocket second;
    std::vector<pelu::udp::Address> to(2);
    std::vector<pelu::udp::Address> resolved;
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", first.Port(), false, &resolved), 0);
    to[0] = resolved[0];
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", second.Port(), false, &resolved), 0);
    to[1] = resolved[0];
    std::vector<pelu::udp::Address> local;
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", 0, true, &local), 0);
    pelu::udp::Socket socket;
    ASSERT_EQ(pelu::udp::Socket::OpenBound(local[0], &socket), 0);

    struct Piece {
        std::size_t count;
        std::size_t size;
        int peer;
    };
    const Piece pieces[] = {
        {70, 100, 0},   // more than one run's datagrams
        {1, 60, 0},     // a shorter one ends the run
        {3, 100, 0},    // equal again after it
        {1, 120, 0},    // a longer one starts a new run
        {5, 120, 1},    // same size, another peer
        {50, 1400, 0},  // more than one run's bytes
        {1, 1400, 1},   // alone between two runs
        {4, 1400, 0},
    };
    std::vector<Bytes> payloads;
    std::vector<int> peerOf;
    for (const Piece &p : pieces) {
        for (std::size_t i = 0; i < p.count; ++i) {
            Bytes b(p.size, static_cast<std::uint8_t>(payloads.size()));
            b[0] = static_cast<std::uint8_t>(payloads.size() >> 8);
            payloads.push_back(b);
            peerOf.push_back(p.peer);
        }
    }
    // Sent in steps the receivers' default buffers hold.
    constexpr std::size_t kStep = 40;
    for (std::size_t start = 0; start < payloads.size(); start += kStep) {
        const std::size_t end = std::min(payloads.size(), start + kStep);
        std::vector<SendDatagram> batch;
        for (std::size_t i = start; i < end; ++i) {
            batch.push_back(SendDatagram{payloads[i].data(), payloads[i].size(),
                                         &to[static_cast<std::size_t>(peerOf[i])],
                                         IoStatus::kWouldBlock});
        }
        ASSERT_EQ(socket.SendBatch(batch.data(), batch.size()), batch.size());
        for (std::size_t i = start; i < end; ++i) {
            SCOPED_TRACE(i);
            const RawSocket &peer = peerOf[i] == 0 ? first : second;
            // Each peer's datagrams come in the order sent, so the next
            // one at this datagram's peer is this one.
            const std::optional<Received> r = peer.Receive(2000);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->bytes, payloads[i]);
        }
    }
    EXPECT_FALSE(first.Receive(30).has_value());
    EXPECT_FALSE(second.Receive(30).has_value());
}

TEST(ForEachDatagram, CutsACoalescedEntryIntoItsDatagrams) {
    struct Case {
        std::size_t size;
        std::size_t runSize;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {700, 0, {700}},          // one datagram
        {0, 0, {0}},              // an empty one is still one
        {100, 100, {100}},        // a run of one
        {150, 50, {50, 50, 50}},  // equal datagrams
        {130, 50, {50, 50, 30}},  // the last one shorter
        {40, 50, {40}},           // shorter than the segment size
    };
    std::vector<std::uint8_t> bytes(1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " in runs of " << c.runSize);
        ReceivedDatagram d;
        d.data = bytes.data();
        d.size = c.size;
        d.runSize = c.runSize;
        std::vector<std::size_t> got;
        const std::uint8_t *next = bytes.data();
        pelu::udp::ForEachDatagram(d, [&](const std::uint8_t *data, std::size_t size) {
            EXPECT_EQ(data, next);  // consecutive, nothing skipped
            next = data + size;
            got.push_back(size);
        });
        EXPECT_EQ(got, c.pieces);
    }
}

// A receiver that lets the OS join runs gets, after the cut, exactly the
// datagrams that were sent, in order, whatever broke the runs on the way;
// and on Linux some of them did arrive joined.
TEST(CoalescedReceives, RunsArriveAsTheDatagramsSentInOrder) {
    std::vector<pelu::udp::Address> local;
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", 0, true, &local), 0);
    pelu::udp::Socket receiver;
    ASSERT_EQ(pelu::udp::Socket::OpenBound(local[0], &receiver), 0);
    const bool coalescing = receiver.CoalesceReceives();
#if defined(__linux__)
    EXPECT_TRUE(coalescing) << "the kernel refused UDP_GRO";
#endif
    std::vector<pelu::udp::Address> to;
    ASSERT_EQ(pelu::udp::Resolve("127.0.0.1", receiver.LocalPort(), false, &to), 0);
    pelu::udp::Socket sender;
    ASSERT_EQ(pelu::udp::Socket::OpenBound(local[0], &sender), 0);

    const std::size_t sizes[][2] = {{70, 1200}, {1, 300}, {20, 1200}, {3, 40}, {1, 1300}};
    std::vector<Bytes> payloads;
    for (const auto &[count, size] : sizes) {
        for (std::size_t i = 0; i < count; ++i) {
            Bytes b(size, static_cast<std::uint8_t>(payloads.size()));
            b[0] = static_cast<std::uint8_t>(payloads.size() >> 8);
            payloads.push_back(b);
        }
    }
    std::vector<SendDatagram> batch;
    for (const Bytes &p : payloads) {
        batch.push_back(SendDatagram{p.data(), p.size(), &to[0], IoStatus::kWouldBlock});
    }
    std::size_t sent = 0;
    for (int calls = 0; sent < batch.size() && calls < 100; ++calls) {
        sent += sender.SendBatch(batch.data() + sent, batch.size() - sent);
    }
    ASSERT_EQ(sent, batch.size());

    std::vector<std::uint8_t> slots(8 * pelu::udp::kMaxCoalesced);
    std::array<ReceivedDatagram, 8> entries{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].data = slots.data() + i * pelu::udp::kMaxCoalesced;
        entries[i].capacity = pelu::udp::kMaxCoalesced;
    }
    std::vector<Bytes> got;
    std::size_t joined = 0;
    for (int calls = 0; got.size() < payloads.size() && calls < 200; ++calls) {
        const std::size_t n = receiver.WaitReceiveBatch(entries.data(), entries.size(), 2000);
        if (n == 0) {
            break;
        }
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(entries[i].status, IoStatus::kOk);
            joined += entries[i].runSize > 0 && entries[i].size > entries[i].runSize ? 1u : 0u;
            pelu::udp::ForEachDatagram(entries[i], [&](const std::uint8_t *data, std::size_t size) {
                got.emplace_back(data, data + size);
            });
        }
    }
    ASSERT_EQ(got.size(), payloads.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], payloads[i]) << "datagram " << i;
    }
#if defined(__linux__)
    EXPECT_GT(joined, 0u) << "no run arrived joined";
#else
    EXPECT_EQ(joined, 0u);
    EXPECT_FALSE(coalescing);
#endif
}

INSTANTIATE_TEST_SUITE_P(ToAddressOrPeer, SendBatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Connected" : "Addressed";
                         });

}  // namespace
