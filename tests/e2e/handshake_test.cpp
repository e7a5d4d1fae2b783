// Opening a channel: the heartbeat handshake between two peers, and a peer
// that never answers.
#include <chrono>
#include <string>

#include "e2e/loopback_pair.h"
#include "pelu/pelu_test_util.h"

namespace {

class HandshakeTest : public LoopbackTest {};

TEST_F(HandshakeTest, BothPeersReturnOnceTheyHeardEachOther) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(7);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ChannelStatus status{};
    ASSERT_EQ(ZORV_Status_Check(a, &status), 0);
    EXPECT_EQ(status.nHeartbeatLimit, 10);
    EXPECT_LE(status.nMissedHeartbeats, 1);
    DestroyPair(a, b);
}

// Debuggers, profilers and `top -H` show which channel a thread serves.
TEST_F(HandshakeTest, WorkersCarryTheirRoleAndChannelInTheirNames) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(5);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    if (!pelu_test::ThreadNames()) GTEST_SKIP() << "no thread names to read here";
    for (const int id : {a, b}) {
        for (const char *role : {"send", "recv"}) {
            const std::string name = std::string("zorv-") + role + " " + std::to_string(id);
            EXPECT_EQ(pelu_test::HasThreadNamed(name), true) << name;
        }
    }
    DestroyPair(a, b);
}

TEST_F(HandshakeTest, LonePeerTimesOutAfterItsPollsAndFreesTheSlot) {
    MakeCleanLink();
    // Interval 100 ms (RT reports 0), timeout 500: 6 polls.
    const auto start = Clock::now();
    EXPECT_EQ(ZORV_Create(sidA_, 500, 3), ZORV_ER_TIMEOUT);
    const double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 0.55);
    EXPECT_LT(elapsed, 3.0);
    ChannelStatus status{};
    EXPECT_EQ(ZORV_Status_Check(0, &status), ZORV_ER_INVALID_CHANNEL);
}

TEST_F(HandshakeTest, PollIntervalComesFromTheSession) {
    PELU_LoopbackConfig config;
    PELU_Loopback_DefaultConfig(&config);
    config.pollIntervalMs = 20;
    MakeLink(config);
    // 300 / 20 + 1 = 16 polls of 20 ms.
    const auto start = Clock::now();
    EXPECT_EQ(ZORV_Create(sidA_, 300, 3), ZORV_ER_TIMEOUT);
    const double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 2.0);
}

TEST_F(HandshakeTest, ClosedSessionEndsTheHandshakeWithItsError) {
    MakeCleanLink();
    PELU_Session_Close(sidA_);
    const int r = ZORV_Create(sidA_, 0, 3);
    sidA_ = -1;
    // The receive worker reads -22 at once; the wait gives that error.
    EXPECT_EQ(r, PELU_ER_SESSION_CLOSE_BY_REMOTE);
    ChannelStatus status{};
    EXPECT_EQ(ZORV_Status_Check(0, &status), ZORV_ER_INVALID_CHANNEL);
}

}  // namespace
