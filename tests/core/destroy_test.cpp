// ZORV_Destroy on a prepared slot: what it queues before it waits for the
// workers. The test plays both workers, ending them by hand.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "protocol/segment_queue.h"
#include "state/channel_guard.h"
#include "support/library_fixture.h"

namespace {

class DestroyTest : public PreparedSlotTest {
  protected:
    // Waits until the Destroy running in another thread has set flag to want
    // (at most 10 s: a loaded machine may be slow to schedule it).
    static void AwaitFlag(const uint8_t &flag, uint8_t want) {
        for (int i = 0; i < 2000 && Load(flag) != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Runs ZORV_Destroy in another thread, lets it queue, then ends both
    // "workers" so it can return. Returns what the sendList held meanwhile.
    std::vector<uint8_t> DestroyAndCaptureQueue() {
        auto destroy = std::async(std::launch::async, [id = id_] { return ZORV_Destroy(id); });
        // Destroy takes the data lock to queue; wait until writes read closed.
        AwaitFlag(slot().bFlagAllowWrite, 0);
        std::vector<uint8_t> types;
        {
            DataLock lock;
            for (SegmentNode *n = slot().sendList; n != nullptr; n = n->pNext) {
                types.push_back(n->Header.MsgType);
            }
        }
        Store(slot().bSendThreadState, ZORV_THREAD_ENDED);
        Store(slot().bRecvThreadState, ZORV_THREAD_ENDED);
        EXPECT_EQ(destroy.get(), 0);
        return types;
    }
};

// A send worker that has not reached its first round yet (state 0 or 1) is
// not an ended one: the staged bytes and the FIN must still be queued,
// otherwise the bytes written are dropped silently.
TEST_F(DestroyTest, SendWorkerNotYetRunningStillGetsDataAndFin) {
    for (uint8_t state : {ZORV_THREAD_NOT_STARTED, ZORV_THREAD_STARTED, ZORV_THREAD_RUNNING}) {
        SCOPED_TRACE(static_cast<int>(state));
        if (Load(slot().bInUse) == 0) {
            id_ = SlotClaim();
            ChannelOpenForCalls(id_);
            ASSERT_EQ(SlotReset(id_), 0);
            slot().SID = session_.sid();
            slot().ChID = chid_;
        }
        Establish(2);
        slot().bRecvThreadState = ZORV_THREAD_RUNNING;
        slot().bSendThreadState = state;
        ASSERT_EQ(ZORV_Write(id_, "staged", 6), 6);
        const std::vector<uint8_t> queued = DestroyAndCaptureQueue();
        EXPECT_EQ(queued, (std::vector<uint8_t>{ZORV_MSG_DATA, ZORV_MSG_FIN}));
        EXPECT_EQ(Load(slot().bInUse), 0) << "the slot is released";
    }
}

// With a worker already ended nothing can carry a FIN: Destroy queues none
// and stops the other worker (session channel off, both stop flags).
TEST_F(DestroyTest, EndedSendWorkerMeansNoFinAndTheReceiverIsStopped) {
    Establish(2);
    slot().bSendThreadState = ZORV_THREAD_ENDED;
    auto destroy = std::async(std::launch::async, [id = id_] { return ZORV_Destroy(id); });
    AwaitFlag(slot().bRecvStop, 1);
    EXPECT_EQ(Load(slot().bRecvStop), 1);
    EXPECT_EQ(Load(slot().bForceStop), 1);
    {
        DataLock lock;
        EXPECT_EQ(slot().sendList, nullptr);
    }
    const std::vector<std::string> calls = session_.ChannelCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "off:" + std::to_string(chid_));
    Store(slot().bRecvThreadState, ZORV_THREAD_ENDED);
    EXPECT_EQ(destroy.get(), 0);
}

// Two Destroys on one id: the second finds the first under way (its FIN
// queued, waiting for the workers) and must leave at once with
// ZORV_ER_INVALID_CHANNEL, touching neither the slot nor the session.
TEST_F(DestroyTest, SecondDestroyWhileTheFirstWaitsIsRefusedAndTouchesNothing) {
    Establish(2);
    ASSERT_EQ(ZORV_Write(id_, "staged", 6), 6);
    auto first = std::async(std::launch::async, [id = id_] { return ZORV_Destroy(id); });
    AwaitFlag(slot().bFlagAllowWrite, 0);
    ASSERT_EQ(Load(slot().bFlagAllowWrite), 0) << "the first Destroy has queued its FIN";
    const uint32_t listCount = Load(slot().ListCount);
    const std::vector<std::string> calls = session_.ChannelCalls();
    const size_t written = session_.Written().size();

    auto second = std::async(std::launch::async, [id = id_] { return ZORV_Destroy(id); });
    const bool returned = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the second Destroy waits for the workers too";
    EXPECT_EQ(Load(slot().bInUse), 1);
    EXPECT_EQ(Load(slot().ListCount), listCount);
    EXPECT_EQ(Load(slot().bForceStop), 0);
    EXPECT_EQ(Load(slot().bRecvStop), 0);
    EXPECT_EQ(session_.ChannelCalls(), calls);
    EXPECT_EQ(session_.Written().size(), written);

    Store(slot().bSendThreadState, ZORV_THREAD_ENDED);
    Store(slot().bRecvThreadState, ZORV_THREAD_ENDED);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), ZORV_ER_INVALID_CHANNEL);
    EXPECT_EQ(Load(slot().bInUse), 0);
    EXPECT_EQ(ZORV_Destroy(id_), ZORV_ER_INVALID_CHANNEL);
}

}  // namespace
