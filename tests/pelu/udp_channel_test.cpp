// UDP sessions, carrying datagrams: order per channel, channel switches,
// payload limits, queue bounds under a flood, and writes that never wait.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pelu/udp_test_util.h"

namespace {

using namespace udp_test;

// Deadline for reads that must end early. The tests demand less than 2000 ms, so a reader that
// wakes only at 5000 ms is told apart from one that was woken.
constexpr unsigned int kLongWaitMs = 5000;

TEST(UdpDelivery, KeepsOrderPerChannelInBothDirections) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    // 0 and 255 are the two ends of what an unsigned char channel can be.
    const std::vector<unsigned char> channels = {0, 1, 9, 200, 255};
    for (unsigned char ch : channels) {
        pair.On(ch);
    }
    // Bursts small enough for any socket buffer, read before the next one.
    constexpr std::uint32_t kRounds = 8;
    constexpr std::uint32_t kPerBurst = 10;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        for (auto [from, to] : {std::pair{pair.a, pair.b}, std::pair{pair.b, pair.a}}) {
            for (std::uint32_t i = 0; i < kPerBurst; ++i) {
                for (unsigned char ch : channels) {
                    // Each number encodes channel, round and place: channel 9, round 2, i 3 gives
                    // 900023. The part below 100000 only reaches 79, so no two channels share a
                    // number and a datagram on the wrong channel shows up.
                    ASSERT_EQ(WritePayload(from, ch, ch * 100000u + round * kPerBurst + i, 100),
                              100);
                }
            }
            for (unsigned char ch : channels) {
                for (std::uint32_t i = 0; i < kPerBurst; ++i) {
                    ASSERT_EQ(ReadPayloadSeq(to, ch, 2000),
                              std::optional<std::uint32_t>(ch * 100000u + round * kPerBurst + i))
                        << "channel " << int{ch};
                }
            }
        }
    }
    // Everything written has been read by now, so a zero wait must find nothing. A duplicate, or a
    // datagram copied to another channel, would be left over here.
    for (unsigned char ch : channels) {
        EXPECT_EQ(ReadPayloadSeq(pair.a, ch, 0), std::nullopt);
        EXPECT_EQ(ReadPayloadSeq(pair.b, ch, 0), std::nullopt);
    }
}

struct SizeCase {
    // Payload size offered to the write; the size is also what the read must return when the write
    // succeeds.
    int size;
    int expected;  // what Write returns
};

class UdpPayloadSize : public ::testing::TestWithParam<SizeCase> {};

// A size that is accepted must arrive unchanged, and a refused one must send nothing at all. The
// same body serves both, chosen by the sign of the expected result.
TEST_P(UdpPayloadSize, UpToTheLimitArrivesByteForByte) {
    const SizeCase &c = GetParam();
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.On(4);
    // The extra byte keeps the pointer on real storage when the size is 0. It is cut off again
    // before the comparison.
    std::vector<char> out(static_cast<std::size_t>(c.size) + 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // 37 is odd, so the pattern repeats only after 256 bytes, and a shifted or swapped stretch
        // does not compare equal by chance.
        out[i] = static_cast<char>(i * 37 + 11);
    }
    ASSERT_EQ(PELU_Session_Write(pair.a, out.data(), c.size, 4), c.expected);
    std::vector<char> in(2000);
    if (c.expected < 0) {
        // The write was refused, so nothing may reach the peer, not even a shortened payload.
        EXPECT_EQ(PELU_Session_Read(pair.b, in.data(), 2000, 200, 4), PELU_ER_READ_TIMEOUT);
        return;
    }
    // The buffer is larger than the biggest accepted payload, so the reader never does the
    // cutting. For size 0 the read must return 0: an empty payload is still a datagram.
    ASSERT_EQ(PELU_Session_Read(pair.b, in.data(), 2000, 2000, 4), c.size);
    in.resize(static_cast<std::size_t>(c.size));
    out.resize(static_cast<std::size_t>(c.size));
    EXPECT_EQ(in, out);
}

// 1400 and 1401 stand on either side of the limit. The sizes must differ from each other, because
// the test names are made from them and gtest needs unique names.
INSTANTIATE_TEST_SUITE_P(Sizes, UdpPayloadSize,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{1, 1}, SizeCase{1300, 1300},
                                           SizeCase{1400, 1400},
                                           SizeCase{1401, PELU_ER_INVALID_ARGUMENT},
                                           SizeCase{65535, PELU_ER_INVALID_ARGUMENT}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) {
                             const int s = info.param.size;
                             return "Bytes" + std::to_string(s);
                         });

TEST(UdpDelivery, CutsADatagramToTheReadBuffer) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.On(1);
    ASSERT_EQ(WritePayload(pair.a, 1, 5, 500), 500);
    char buf[10];
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 2000, 1), 10);
    // The other 490 bytes are gone with the first read. They do not come back as a second piece,
    // as they would from a byte stream.
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 50, 1), PELU_ER_READ_TIMEOUT);
}

// The endpoint wakes readers once per run of datagrams it delivers: each
// blocked reader of a burst's channels must still wake for it, long before
// its deadline, and not only when the deadline makes it look again.
TEST(UdpDelivery, EveryBlockedReaderOfABurstWakesForItsDatagram) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    const std::vector<unsigned char> channels = {2, 3, 64, 130};
    for (unsigned char ch : channels) {
        pair.On(ch);
    }
    // Held by pointer so that each reader stays at one address while the vector grows.
    std::vector<std::unique_ptr<BlockedRead>> readers;
    for (unsigned char ch : channels) {
        readers.push_back(std::make_unique<BlockedRead>(pair.b, ch, kLongWaitMs));
    }
    // One datagram for each reader, written back to back so they can arrive as a single run. The
    // channel number doubles as the sequence number.
    for (unsigned char ch : channels) {
        ASSERT_EQ(WritePayload(pair.a, ch, ch), 16);
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const auto [rc, elapsed] = readers[i]->Join();
        EXPECT_EQ(rc, 16) << "channel " << int{channels[i]};
        EXPECT_LT(elapsed, 2000) << "channel " << int{channels[i]} << " woke only at its deadline";
    }
}

TEST(UdpChannelSwitch, ChannelsStartOffAndDropWhatArrives) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    char buf[8];
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, kLongWaitMs, 6), PELU_ER_CH_NOT_ON);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(WritePayload(pair.a, 6, i), 16);
    }
    // All three drops must be counted before the channel goes on; a datagram still under way would
    // be queued then and break the next check. Arrivals on a channel that is off count as
    // droppedQueueFull.
    EXPECT_TRUE(Eventually([&] { return CountersOf(pair.b).droppedQueueFull == 3; }));
    ASSERT_EQ(PELU_Session_Channel_ON(pair.b, 6), 0);
    EXPECT_EQ(ReadPayloadSeq(pair.b, 6, 50), std::nullopt) << "dropped, not held";
    ASSERT_EQ(WritePayload(pair.a, 6, 9), 16);
    // 9 was not among the numbers 0 to 2 sent earlier, so reading it proves that this is the new
    // datagram.
    EXPECT_EQ(ReadPayloadSeq(pair.b, 6, 2000), std::optional<std::uint32_t>(9));
}

TEST(UdpChannelSwitch, OffWakesABlockedReaderAndDiscardsTheQueue) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.On(7);
    pair.On(8);
    ASSERT_EQ(WritePayload(pair.a, 8, 1), 16);
    // Channel 8's datagram has to be in before the channel goes off. One still under way could
    // land after the channel is on again and be read.
    ASSERT_TRUE(Eventually([&] { return CountersOf(pair.b).datagramsReceived >= 2; }));
    BlockedRead reader(pair.b, 7, kLongWaitMs);
    // The expected code holds whichever comes first: a blocked reader is woken with it, and a read
    // that begins on a channel already off returns it as well.
    ASSERT_EQ(PELU_Session_Channel_OFF(pair.b, 7), 0);
    const auto [rc, elapsed] = reader.Join();
    EXPECT_EQ(rc, PELU_ER_CH_NOT_ON);
    EXPECT_LT(elapsed, 2000);

    ASSERT_EQ(PELU_Session_Channel_OFF(pair.b, 8), 0);
    // The channel must be on again for the next read to prove anything, since a read fails anyway
    // while it is off.
    ASSERT_EQ(PELU_Session_Channel_ON(pair.b, 8), 0);
    EXPECT_EQ(ReadPayloadSeq(pair.b, 8, 50), std::nullopt) << "off discarded the queue";
    // The switch is local: the other end still receives on 7.
    ASSERT_EQ(WritePayload(pair.b, 7, 3), 16);
    EXPECT_EQ(ReadPayloadSeq(pair.a, 7, 2000), std::optional<std::uint32_t>(3));
}

// Writes paced so the socket buffers never overflow: the only drops are the
// channel queue's own. Each write is too large to join a BUNDLE, so each
// arrives as a datagram of its own to count.
TEST(UdpQueueBounds, AFloodIntoAnUnreadChannelStaysBounded) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    pair.On(2);
    pair.On(3);
    // The queue holds 4096, so exactly 400 of these 4496 writes must be dropped.
    constexpr std::uint32_t kWritten = 4096 + 400;
    constexpr std::size_t kSize = kMaxBundledBody + 1;
    // Datagrams received before the flood are subtracted, so the pacing below counts from zero.
    const unsigned long long receivedBefore = CountersOf(pair.b).datagramsReceived;
    for (std::uint32_t i = 0; i < kWritten; ++i) {
        ASSERT_EQ(WritePayload(pair.a, 2, i, kSize), static_cast<int>(kSize));
        // Every 64 writes the sender waits until the receiver has caught up: at i = 63 it needs 64
        // arrivals. Datagrams dropped at the full queue must count as received too, or the wait
        // would stall after 4096.
        if (i % 64 == 63) {
            ASSERT_TRUE(Eventually([&] {
                return CountersOf(pair.b).datagramsReceived - receivedBefore >= i + 1;
            })) << "the receiver fell behind at "
                << i;
        }
    }
    EXPECT_TRUE(Eventually([&] { return CountersOf(pair.b).droppedQueueFull == kWritten - 4096u; }))
        << CountersOf(pair.b).droppedQueueFull;
    // A drop on the sending side would leave gaps in the sequence and lower the receiver's count,
    // so it is ruled out separately.
    EXPECT_EQ(CountersOf(pair.a).droppedSendBusy, 0u);
    // The oldest were kept, in order.
    for (std::uint32_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(ReadPayloadSeq(pair.b, 2, 0), std::optional<std::uint32_t>(i));
    }
    EXPECT_EQ(ReadPayloadSeq(pair.b, 2, 0), std::nullopt);
    // Other channels were never affected.
    ASSERT_EQ(WritePayload(pair.a, 3, 42), 16);
    EXPECT_EQ(ReadPayloadSeq(pair.b, 3, 2000), std::optional<std::uint32_t>(42));
}

// The peer's socket is never read: its buffer fills, the kernel drops, and
// writes still return at once with their length. Every one is accounted for
// once the send thread is through.
TEST(UdpWrites, NeverWaitWhenThePeerStopsReading) {
    FakePeer peer(Options(10000, 100));
    ASSERT_TRUE(peer.Handshake());
    // 20000 writes of 1400 bytes are 28 MB, sent to a socket that nobody reads.
    constexpr int kWrites = 20000;
    std::vector<char> payload(1400, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(PELU_Session_Write(peer.sid, payload.data(), 1400, 1), 1400);
    }
    // Allows an average of 1 ms for each write.
    EXPECT_LT(Millis(Clock::now() - start), 20000);
    EXPECT_TRUE(Eventually([&] {
        const PELU_UdpCounters c = CountersOf(peer.sid);
        // Each write ends up either sent or dropped as busy. The test is for at least that many,
        // so other datagrams the session sends do no harm.
        return c.datagramsSent + c.droppedSendBusy >= static_cast<unsigned long long>(kWrites);
    }));
    SessionInfo info;
    // The flood must not have ended the session.
    EXPECT_EQ(PELU_Session_Check(peer.sid, &info), 0);
}

TEST(UdpWrites, ManyWritersAndReadersAtOnceKeepEachChannelInOrder) {
    UdpPair pair;
    ASSERT_TRUE(pair.Ok());
    constexpr int kThreads = 4;
    constexpr std::uint32_t kEach = 300;
    // All channels go on before any thread starts, because arrivals on a channel that is off are
    // dropped and would look like lost order.
    for (unsigned char ch = 1; ch <= kThreads; ++ch) {
        pair.On(ch);
    }
    // The threads only count here; the main thread checks the total once they have all ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (unsigned char ch = 1; ch <= kThreads; ++ch) {
        // The channel is captured by value since the loop changes it. The rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, ch] {
            std::uint32_t expected = 0;
            while (expected < kEach) {
                const std::optional<std::uint32_t> seq = ReadPayloadSeq(pair.b, ch, 3000);
                // An empty result differs from every number, so a timeout fails like a wrong
                // number. The reader then gives up rather than wait 3 seconds for each one that
                // remains.
                if (seq != expected) {
                    ++failures;
                    return;
                }
                ++expected;
            }
        });
        threads.emplace_back([&, ch] {
            for (std::uint32_t i = 0; i < kEach; ++i) {
                if (WritePayload(pair.a, ch, i, 200) != 200) {
                    ++failures;
                }
                // A 2 ms pause after each 32 writes keeps the four writers' bursts small, since a
                // datagram lost to a full buffer would fail the order check.
                if (i % 32 == 31) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
