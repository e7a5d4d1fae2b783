// The close watch on a loopback pair, with real channels on both ends.
#include "close_watch_session.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr uint8_t kChannel = 1;

class CloseWatchTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ASSERT_GT(ZORV_Initialize(), 0);
        int sidA = -1;
        ASSERT_EQ(PELU_Loopback_Create(nullptr, &sidA, &sidB_), 0);
        watch_ = std::make_unique<CloseWatchSession>(sidA, kChannel);
        ASSERT_GE(watch_->Sid(), 0);
        auto peer =
            std::async(std::launch::async, [this] { return ZORV_Create(sidB_, 5000, kChannel); });
        a_ = ZORV_Create(watch_->Sid(), 5000, kChannel);
        b_ = peer.get();
        ASSERT_GE(a_, 0);
        ASSERT_GE(b_, 0);
    }
    void TearDown() override {
        ZORV_DeInitialize();
        watch_.reset();
        PELU_Session_Close(sidB_);
    }

    // Writes text on the watched end and waits (at most 5 s) until the peer
    // has acknowledged it.
    void SendAndAwaitAcks(const std::string &text) {
        ASSERT_EQ(ZORV_Write(a_, text.data(), static_cast<int32_t>(text.size())),
                  static_cast<int>(text.size()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        ChannelStatus status{};
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(ZORV_Status_Check(a_, &status), 0);
        } while (status.nSendQueueBytes != 0 && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(status.nSendQueueBytes, 0u);
    }

    // The peer reads its end to the end of the stream (at most 10 s).
    std::string ReadToEnd() {
        std::string got;
        char buf[256];
        for (int i = 0; i < 1000; ++i) {
            const int r = ZORV_Read(b_, buf, sizeof buf, 10);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
            if (r == ZORV_ER_END_OF_DATA) return got;
            if (r < 0 && r != ZORV_ER_TIMEOUT) break;
        }
        return got + "<no end>";
    }

    std::unique_ptr<CloseWatchSession> watch_;
    int sidB_ = -1;
    int a_ = -1;
    int b_ = -1;
};

// The peer reads the whole stream, then either closes its end (its FIN is
// seen) or fails: it closes its session without closing its end (no FIN).
TEST_P(CloseWatchTest, OnlyAPeerThatClosesItsEndIsSeenToFinish) {
    const bool peerCloses = GetParam();
    SendAndAwaitAcks("every byte");
    auto peer = std::async(std::launch::async, [this, peerCloses] {
        const std::string got = ReadToEnd();
        if (peerCloses) {
            ZORV_Destroy(b_);
        } else {
            PELU_Session_Close(sidB_);
        }
        return got;
    });
    const uint32_t before = watch_->FinsFromPeer();
    EXPECT_EQ(ZORV_Destroy(a_), 0);
    EXPECT_EQ(watch_->FinsFromPeer() > before, peerCloses);
    EXPECT_EQ(peer.get(), "every byte");
    if (!peerCloses) {
        EXPECT_EQ(ZORV_Destroy(b_), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(PeerEnds, CloseWatchTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "ClosesItsEnd" : "DropsItsChannel";
                         });

}  // namespace
