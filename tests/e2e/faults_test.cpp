// Faults of the session end a channel with the session's error, and no call
// hangs; a silent peer ends a channel by the watchdog.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "e2e/loopback_pair.h"
#include "state/library_state.h"

namespace {

class FaultTest : public LoopbackTest {
  protected:
    // Polls ZORV_Write until it returns something other than the byte count.
    int WriteUntilRefused(int id, int seconds) {
        // The deadline is tested before each write, so no write starts after it, though a call
        // already under way may overrun it.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        // A channel that still accepts bytes at the deadline leaves r at 1, the byte count, which
        // equals none of the error codes the tests expect.
        int r = 1;
        while (Clock::now() < deadline && (r = ZORV_Write(id, "x", 1)) == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return r;
    }
    // Opens a pair on chid, then silences B towards A. Returns A's id.
    int OpenWithSilentPeer(uint8_t chid, int *b) {
        // The handshake needs both directions, so the link starts clean and the loss is switched
        // on only once OpenPair has returned.
        MakeCleanLink();
        const auto ids = OpenPair(chid);
        *b = ids.second;
        // Zero initialisation leaves the other impairments off. Only what B sends is dropped, so
        // A's own datagrams still reach B.
        PELU_LinkImpairment silent{};
        silent.lossRate = 1.0;
        EXPECT_EQ(PELU_Loopback_SetImpairment(sidB_, &silent), 0);
        return ids.first;
    }
    // Any result other than ZORV_ER_CHANNEL_STOPPED just leads to another poll, so false means
    // "not seen stopped in time" and does not prove that the channel is healthy.
    bool WaitStopped(int id, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        ChannelStatus status{};
        while (Clock::now() < deadline) {
            if (ZORV_Status_Check(id, &status) == ZORV_ER_CHANNEL_STOPPED) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

struct SessionFault {
    const char *name;
    std::function<void(int sidA, int sidB, uint8_t chid)> inject;
    int expected;  // what ZORV_Write on A reports afterwards
    // Selects the extra checks for a stopped status and a refused read. FailingWrites leaves it
    // false and is judged by the write error alone.
    bool bothWorkersEnd;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const SessionFault &f, std::ostream *os) {
    *os << f.name;
}

class SessionFaultTest : public FaultTest, public ::testing::WithParamInterface<SessionFault> {};

TEST_P(SessionFaultTest, EndsTheChannelWithTheSessionError) {
    const SessionFault &f = GetParam();
    MakeCleanLink();
    const auto [a, b] = OpenPair(6);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // A successful write before the fault shows that the channel worked, so a later refusal can be
    // put down to inject.
    ASSERT_EQ(ZORV_Write(a, "before", 6), 6);
    f.inject(sidA_, sidB_, 6);
    // The fault may take a moment to reach the channel, so early writes may still succeed. Only
    // the first result that is not 1 is compared.
    EXPECT_EQ(WriteUntilRefused(a, 5), f.expected);
    if (f.bothWorkersEnd) {
        EXPECT_TRUE(WaitStopped(a, 5));
        char buf[16];
        EXPECT_EQ(ZORV_Read(a, buf, sizeof buf, 0), ZORV_ER_CHANNEL_STOPPED);
    }
    // The time limit matters as much as the return value: destroying a channel whose session has
    // failed must not wait for a peer that cannot answer.
    const auto start = Clock::now();
    EXPECT_EQ(ZORV_Destroy(a), 0);
    EXPECT_LT(SecondsSince(start), 5.0);
    // A is already gone at this point. Closing B's session first keeps ZORV_Destroy from depending
    // on a FIN from A.
    PELU_Session_Close(sidB_);
    EXPECT_EQ(ZORV_Destroy(b), 0);
}

// The row name becomes the suffix of the test name, so it must be unique and made of letters,
// digits or underscores. The FailWrites row injects -7 and expects the same -7 back from
// ZORV_Write.
INSTANTIATE_TEST_SUITE_P(
    Faults, SessionFaultTest,
    ::testing::Values(
        SessionFault{"RemoteClose", [](int, int sidB, uint8_t) { PELU_Session_Close(sidB); },
                     PELU_ER_SESSION_CLOSE_BY_REMOTE, true},
        SessionFault{"RemoteTimeout",
                     [](int sidA, int, uint8_t) { PELU_Loopback_FailReads(sidA, -23); },
                     PELU_ER_REMOTE_TIMEOUT_DISCONNECT, true},
        SessionFault{"ChannelOff",
                     [](int sidA, int, uint8_t chid) { PELU_Session_Channel_OFF(sidA, chid); },
                     PELU_ER_CH_NOT_ON, true},
        SessionFault{"FailingWrites",
                     [](int sidA, int, uint8_t) { PELU_Loopback_FailWrites(sidA, -7); }, -7,
                     false}),
    [](const auto &info) { return std::string(info.param.name); });

// The watchdog needs ten silent heartbeat periods (about ten seconds).
TEST_F(FaultTest, SilentPeerEndsTheChannelByTheWatchdog) {
    int b = -1;
    const int a = OpenWithSilentPeer(8, &b);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Twenty seconds is about twice the watchdog's period, which leaves room for a slow machine.
    EXPECT_TRUE(WaitStopped(a, 20));
    ChannelStatus status{};
    EXPECT_EQ(ZORV_Status_Check(a, &status), ZORV_ER_CHANNEL_STOPPED);
    EXPECT_EQ(ZORV_Destroy(a), 0);
    PELU_Session_Close(sidB_);
    EXPECT_EQ(ZORV_Destroy(b), 0);
}

TEST_F(FaultTest, MarkerFileKeepsASilentChannelAlive) {
    // Debug mode is switched on by the marker file at initialisation.
    ZORV_DeInitialize();
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("zorv_marker_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto previous = std::filesystem::current_path();
    // The marker is given as a bare file name, so the working directory must be switched before
    // the library is initialised again.
    std::filesystem::current_path(dir);
    std::FILE *marker = std::fopen("notimeout", "wb");
    ASSERT_NE(marker, nullptr);
    std::fclose(marker);
    // Capturing has to start before ZORV_Initialize, because the message is printed during that
    // call.
    testing::internal::CaptureStdout();
    ASSERT_GT(ZORV_Initialize(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ZORV_DebugMode ON\n");
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);

    int b = -1;
    const int a = OpenWithSilentPeer(9, &b);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Thirteen seconds is longer than the ten silent heartbeat periods that end a channel in the
    // previous test, so staying open here is the effect of the marker.
    EXPECT_FALSE(WaitStopped(a, 13));
    ChannelStatus status{};
    EXPECT_EQ(ZORV_Status_Check(a, &status), 0);
    EXPECT_EQ(status.nMissedHeartbeats, 0);
    // B's datagrams are all dropped, so its FIN could not reach A. Ending the session first spares
    // ZORV_Destroy that wait.
    PELU_Session_Close(sidB_);
    EXPECT_EQ(ZORV_Destroy(a), 0);
    EXPECT_EQ(ZORV_Destroy(b), 0);
    gbDebugMode = 0;  // nothing else clears it in this process
}

}  // namespace
