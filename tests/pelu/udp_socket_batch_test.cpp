// The socket layer's batch reads: datagrams in arrival order with their
// true sizes and senders, a wait that ends empty, and a refusal reported
// in the batch.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pelu/udp_test_util.h"
#include "udp_socket.h"

namespace {

using namespace udp_test;
using pelu::udp::IoStatus;
using pelu::udp::ReceivedDatagram;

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

}  // namespace
