// Closing channels: the FIN / FIN_ACK / QUIT exchange after all data, and
// ZORV_Destroy racing calls on other threads.
#include <chrono>
#include <future>
#include <thread>

#include "e2e/loopback_pair.h"

namespace {

class CloseTest : public LoopbackTest {};

TEST_F(CloseTest, ReaderGetsEveryByteThenEndOfData) {
    PELU_LoopbackConfig config;
    PELU_Loopback_DefaultConfig(&config);
    config.aToB = Lossy(0.05, 0.02, 0.05, 5);
    config.bToA = Lossy(0.05, 0.02, 0.05, 5);
    MakeLink(config);
    const auto [a, b] = OpenPair(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::vector<uint8_t> data = RandomBytes(2u << 20, 7);
    WriteAll(a, data, 100000);
    ASSERT_EQ(ZORV_Write(a, "tail", 4), 4);  // staged, flushed by the close
    auto destroyA = std::async(std::launch::async, [a = a] { return ZORV_Destroy(a); });
    int end = 0;
    const std::vector<uint8_t> got = ReadToEnd(b, 60, &end);
    std::vector<uint8_t> expected = data;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(StreamHash(got), StreamHash(expected));
    EXPECT_EQ(end, ZORV_ER_END_OF_DATA);
    EXPECT_EQ(ZORV_Read(b, nullptr, 0, 0), ZORV_ER_END_OF_DATA);
    EXPECT_EQ(ZORV_Write(b, "x", 1), 1) << "the peer's FIN does not stop this side's writes";
    EXPECT_EQ(ZORV_Destroy(b), 0);
    EXPECT_EQ(destroyA.get(), 0);
}

TEST_F(CloseTest, BothSidesDestroyAfterWritingAndBothReturn) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::vector<uint8_t> toB = RandomBytes(1u << 20, 8);
    const std::vector<uint8_t> toA = RandomBytes(1u << 20, 9);
    int endA = 0;
    int endB = 0;
    auto readB = std::async(std::launch::async, [&, b = b] { return ReadToEnd(b, 60, &endB); });
    auto readA = std::async(std::launch::async, [&, a = a] { return ReadToEnd(a, 60, &endA); });
    auto sideB = std::async(std::launch::async, [&, b = b] {
        WriteAll(b, toA, 4096);
        return ZORV_Destroy(b);
    });
    WriteAll(a, toB, 4096);
    EXPECT_EQ(ZORV_Destroy(a), 0);
    EXPECT_EQ(sideB.get(), 0);
    EXPECT_EQ(StreamHash(readB.get()), StreamHash(toB));
    EXPECT_EQ(StreamHash(readA.get()), StreamHash(toA));
    // The stream ended cleanly: end of data, or the channel gone after it.
    for (int end : {endA, endB}) {
        EXPECT_TRUE(end == ZORV_ER_END_OF_DATA || end == ZORV_ER_CHANNEL_STOPPED ||
                    end == ZORV_ER_INVALID_CHANNEL)
            << end;
    }
}

TEST_F(CloseTest, SecondDestroyAndOutOfRangeIdsAreInvalid) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(3);
    ASSERT_GE(a, 0);
    DestroyPair(a, b);
    EXPECT_EQ(ZORV_Destroy(a), ZORV_ER_INVALID_CHANNEL);
    EXPECT_EQ(ZORV_Destroy(128), ZORV_ER_INVALID_CHANNEL);
    EXPECT_EQ(ZORV_Destroy(-1), ZORV_ER_INVALID_CHANNEL);
}

TEST_F(CloseTest, DestroyAfterThePeerQuitReturnsAtOnce) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(4);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto destroyB = std::async(std::launch::async, [b = b] { return ZORV_Destroy(b); });
    // A reads B's FIN; once A's own FIN is acknowledged A's workers end.
    int end = 0;
    ReadToEnd(a, 10, &end);
    EXPECT_EQ(end, ZORV_ER_END_OF_DATA);
    const auto start = Clock::now();
    EXPECT_EQ(ZORV_Destroy(a), 0);
    EXPECT_EQ(destroyB.get(), 0);
    EXPECT_LT(SecondsSince(start), 5.0);
}

// A send worker that ended on a failed write while its receive worker keeps
// answering the peer: ZORV_Destroy must still return, and a read waiting in
// another thread must not hold it up for its whole time limit.
TEST_F(CloseTest, DestroyReturnsWhenTheSendWorkerDiedAndAReadIsWaiting) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(5);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(PELU_Loopback_FailWrites(sidA_, -7), 0);
    ChannelStatus status{};
    for (int i = 0; i < 300 && ZORV_Write(a, "x", 1) != -7; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ZORV_Write(a, "x", 1), -7);
    EXPECT_EQ(ZORV_Status_Check(a, &status), 0) << "the receive worker still runs";
    auto reader = std::async(std::launch::async, [a = a] {
        char buf[64];
        return ZORV_Read(a, buf, sizeof buf, 60000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    EXPECT_EQ(ZORV_Destroy(a), 0);
    EXPECT_LT(SecondsSince(start), 5.0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const int r = reader.get();
    EXPECT_TRUE(r == ZORV_ER_INVALID_CHANNEL || r == ZORV_ER_TIMEOUT) << r;
    PELU_Session_Close(sidB_);  // ends B's channel at once
    EXPECT_EQ(ZORV_Destroy(b), 0);
}

}  // namespace
