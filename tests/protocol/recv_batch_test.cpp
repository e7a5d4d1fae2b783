// The receive worker's batches: what one blocking read and the reads that
// do not wait take from the session, and that handling a batch under one
// hold of the lock ends exactly as handling its packets one read at a time,
// also when an error or a QUIT comes in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/recv_worker.h"
#include "protocol/segment_queue.h"
#include "session/session_binding.h"
#include "state/memory.h"
#include "state/segment_pool.h"
#include "support/fault_injection.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// One scripted read: a packet, or (when packet is empty) a result code.
struct Step {
    ByteVec packet;
    // Looked at only when packet is empty. A 0 here scripts a read that succeeds without
    // delivering a byte, which still counts as one of the reads a batch takes.
    int result = 0;
};

Step Packet(ByteVec p) {
    return {std::move(p), 0};
}
Step Result(int code) {
    return {{}, code};
}
// The number low serves as sequence number and also seeds the 30 payload bytes, so segments differ
// in content as well as in order.
Step Data(uint32_t low) {
    return Packet(DataPacket(ZORV_MSG_DATA, low, Bytes(30, static_cast<uint8_t>(low))));
}
Step Control(uint8_t type, uint32_t low = 0) {
    return Packet(ControlPacket(type, low));
}

// What a run leaves behind, compared between the two ways of running.
struct Outcome {
    // True when the handler told the worker to stop, false when the run ended because the script
    // was used up.
    bool exited = false;
    std::vector<ByteVec> written;
    std::vector<std::pair<int, std::string>> traces;
    // Sequence numbers in list order, so a wrongly sorted receive list fails the comparison just
    // as a missing segment does.
    std::vector<uint32_t> recvLows;
    uint32_t listCount = 0;
    int32_t lastError = 0;
    uint8_t forceStop = 0;
    uint8_t recvStop = 0;
    uint8_t finFlags = 0;
    uint16_t ackCount = 0;
};

// Runs one script in two ways from the same starting state. Each run goes through Prepare, then a
// read and handle loop, then Collect, and the resulting Outcome values are compared field by
// field.
class RecvBatchTest : public PreparedSlotTest {
  protected:
    // Brings the slot to an established state with a known send list and queues the script as the
    // next reads. Tests call it more than once, so it must not depend on what an earlier run left.
    void Prepare(const std::vector<Step> &script, bool ownFinQueued) {
        // The fixture is already set up when a test body starts. Tearing it down and setting it up
        // again gives the second run of a script its own session and slot; otherwise it would
        // inherit the lists, flags and counters of the first.
        PreparedSlotTest::TearDown();
        PreparedSlotTest::SetUp();
        Establish(ZORV_FAST_SESSION_MODE);
        ChannelSlot &s = slot();
        // Segments 0 to 2 wait for acknowledgement, so a scripted DATA_ACK has something to
        // remove. A second DATA_ACK for 1 then exercises the duplicate, whose segment is already
        // gone.
        for (uint32_t low = 0; low < 3; ++low) {
            PacketHeader h = MakeHeader(ZORV_MSG_DATA);
            h.DataLen = 5;
            h.Seq = {low, 0};
            const ByteVec payload = Bytes(5);
            s.sendList =
                Locked([&] { return SendList_Append(h, id_, s.sendList, payload.data()); });
        }
        // With our own FIN in the send list, the peer's FIN and FIN_ACK can complete the close
        // within the script.
        if (ownFinQueued) s.sendList = Locked([&] { return __Queue_FIN(id_, s.sendList); });
        // Reads and writes left over from the set-up are discarded here, before the script is
        // queued. Otherwise they would shift the batch sizes and show up among the answers.
        Drain();
        session_.TakeWritten();
        for (const Step &step : script) {
            if (step.packet.empty()) {
                session_.QueueReadResult(step.result);
            } else {
                session_.QueueRead(step.packet);
            }
        }
    }

    void Drain() {
        char buffer[ZORV_PACKET_BUF];
        while (session_.PendingReads() > 0) {
            PELU_Session_Read(session_.sid(), buffer, ZORV_PACKET_BUF, 0, chid_);
        }
    }

    // Takes the recorded writes out of the session, so call it once, at the end of a run. The
    // exited argument is passed through unchanged.
    Outcome Collect(bool exited) {
        Outcome o;
        o.exited = exited;
        for (const RecordedPacket &p : session_.TakeWritten()) o.written.push_back(p.bytes);
        o.traces = Traces();
        const ChannelSlot &s = slot();
        for (const SegmentNode *n = s.recvList; n != nullptr; n = n->pNext) {
            o.recvLows.push_back(n->Header.Seq.Low);
        }
        o.listCount = s.ListCount;
        o.lastError = s.nLastError;
        o.forceStop = s.bForceStop;
        o.recvStop = s.bRecvStop;
        o.finFlags = s.bFinFlags;
        o.ackCount = s.nAckCount;
        return o;
    }

    // The worker as it was: one read, one handling, until it must exit or
    // the script is used up.
    Outcome RunOneByOne(const std::vector<Step> &script, bool ownFin) {
        Prepare(script, ownFin);
        uint8_t buffer[ZORV_PACKET_BUF];
        bool exited = false;
        while (!exited && session_.PendingReads() > 0) {
            // n is either a byte count or the scripted result code. Both go to RecvHandleRead,
            // which returns true when the worker must exit.
            const int n = SessionRead(session_.sid(), buffer, ZORV_PACKET_BUF, chid_);
            exited = RecvHandleRead(id_, n, buffer);
        }
        return Collect(exited);
    }

    // Appends to sizes without clearing it, so the caller passes an empty vector.
    Outcome RunBatched(const std::vector<Step> &script, bool ownFin, std::vector<int> *sizes) {
        Prepare(script, ownFin);
        auto batch = std::make_unique<RecvBatch>();
        bool exited = false;
        // A batch begins with a read that may block, so another one is started only while scripted
        // reads remain.
        while (!exited && session_.PendingReads() > 0) {
            RecvReadBatch(id_, batch.get());
            // Recorded before handling, so the batch that ends the worker is counted too.
            sizes->push_back(batch->count);
            exited = RecvHandleBatch(id_, *batch);
        }
        return Collect(exited);
    }
};

struct BatchCase {
    const char *name;
    std::vector<Step> script;
    bool ownFin;
    std::vector<int> batchSizes;  // datagrams and results each batch took
};

TEST_F(RecvBatchTest, ABatchEndsAsItsPacketsWouldHaveEndedOneByOne) {
    // The sizes show what ends a batch. With a harmless error second of four, the first batch
    // takes Data(0) and the error, the worker goes on, and the next takes the other two: {2, 2}.
    // An error that ends the worker leaves the rest unread. A QUIT also ends the batch, but a
    // FIN_ACK does not: the closing case reads all four, and the outcome must still equal that of
    // single reads.
    const BatchCase cases[] = {
        {"data only", {Data(0), Data(1), Data(2)}, false, {3}},
        {"acknowledgements, heartbeat and data",
         {Control(ZORV_MSG_DATA_ACK, 1), Data(0), Control(ZORV_MSG_DATA_ACK, 1),
          Control(ZORV_MSG_HEARTBIT), Control(ZORV_MSG_DATA_ACK, 0), Data(1)},
         false,
         {6}},
        {"session closed in the middle",
         {Data(0), Data(1), Result(PELU_ER_SESSION_CLOSE_BY_REMOTE), Data(2)},
         false,
         {3}},
        {"channel switched off in the middle",
         {Data(0), Result(PELU_ER_CH_NOT_ON), Data(1)},
         false,
         {2}},
        {"peer gone in the middle",
         {Data(0), Result(PELU_ER_REMOTE_TIMEOUT_DISCONNECT)},
         false,
         {2}},
        {"a harmless error in the middle",
         {Data(0), Result(PELU_ER_INVALID_ARGUMENT), Data(1), Data(2)},
         false,
         {2, 2}},
        {"an empty datagram in the middle", {Data(0), Result(0), Data(1)}, false, {2, 1}},
        {"QUIT in the middle", {Data(0), Control(ZORV_MSG_QUIT), Data(1)}, false, {2}},
        {"wrong magic and a short packet, then data",
         {Packet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}),
          Packet({1, 2, 3}), Data(0)},
         false,
         {3}},
        {"the close completes in the middle",
         {Data(0), Control(ZORV_MSG_FIN, 0xFFFFFFFFu), Control(ZORV_MSG_FIN_ACK, 0xFFFFFFFFu),
          Data(1)},
         true,
         {4}},
    };
    for (const BatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome single = RunOneByOne(c.script, c.ownFin);
        std::vector<int> sizes;
        const Outcome batched = RunBatched(c.script, c.ownFin, &sizes);
        // Without this check, batches of one packet each would satisfy all the comparisons below.
        EXPECT_EQ(sizes, c.batchSizes);
        EXPECT_EQ(batched.exited, single.exited);
        EXPECT_EQ(batched.written, single.written);
        EXPECT_EQ(batched.traces, single.traces);
        EXPECT_EQ(batched.recvLows, single.recvLows);
        EXPECT_EQ(batched.listCount, single.listCount);
        EXPECT_EQ(batched.lastError, single.lastError);
        EXPECT_EQ(batched.forceStop, single.forceStop);
        EXPECT_EQ(batched.recvStop, single.recvStop);
        EXPECT_EQ(batched.finFlags, single.finFlags);
        EXPECT_EQ(batched.ackCount, single.ackCount);
    }
}

TEST_F(RecvBatchTest, ABatchStopsAtItsBoundAndAtAnErrorLeavingTheRestQueued) {
    std::vector<Step> script;
    // Five more than one batch holds, so exactly five must still be queued after the first read
    // pass.
    for (uint32_t low = 0; low < ZORV_RECV_BATCH + 5; ++low) script.push_back(Data(low));
    Prepare(script, false);
    auto batch = std::make_unique<RecvBatch>();
    RecvReadBatch(id_, batch.get());
    EXPECT_EQ(batch->count, ZORV_RECV_BATCH);
    EXPECT_EQ(session_.PendingReads(), 5u);
    EXPECT_FALSE(RecvHandleBatch(id_, *batch));
    EXPECT_EQ(session_.TakeWritten().size(), static_cast<size_t>(ZORV_RECV_BATCH));

    Prepare({Data(0), Result(PELU_ER_CH_NOT_ON), Data(1)}, false);
    RecvReadBatch(id_, batch.get());
    // Asserted because length[1] is read next. That entry holds the result code in place of a
    // packet length.
    ASSERT_EQ(batch->count, 2);
    EXPECT_EQ(batch->length[1], PELU_ER_CH_NOT_ON);
    EXPECT_EQ(session_.PendingReads(), 1u) << "nothing is read behind the error";
    EXPECT_TRUE(RecvHandleBatch(id_, *batch));
    EXPECT_EQ(session_.TakeWritten().size(), 1u) << "the packet before the error is answered";
    EXPECT_EQ(slot().nLastError, PELU_ER_CH_NOT_ON);
}

// The blocks for a batch's segments are made before the worker waits for
// the lock, and only those that the channel's cache lacks; whatever the
// batch could not use stays in the cache or goes back to the heap.
TEST_F(RecvBatchTest, ABatchMakesTheBlocksItsCacheLacksBeforeItWaitsForTheLock) {
    struct Case {
        const char *name;
        uint32_t cached;
        std::vector<Step> script;
        std::vector<uint32_t> stored;
        uint32_t cachedAfter;
    };
    // In the short cache case, four data segments meet two cached blocks, so two are made and all
    // four are used; the DATA_ACK frees one of the segments queued by Prepare, leaving 1. With
    // five cached and two used, 3 remain. Beyond the window two blocks are made, neither is used,
    // and both stay.
    const Case cases[] = {
        {"data, empty cache", 0, {Data(0), Data(1), Data(2)}, {0, 1, 2}, 0},
        {"data between acknowledgements, short cache",
         2,
         {Control(ZORV_MSG_DATA_ACK, 0), Data(0), Data(1), Control(ZORV_MSG_HEARTBIT), Data(2),
          Data(3)},
         {0, 1, 2, 3},
         1},  // the acknowledgement gave its segment's block back
        {"data, cache enough", 5, {Data(0), Data(1)}, {0, 1}, 3},
        {"only control packets",
         0,
         {Control(ZORV_MSG_HEARTBIT), Control(ZORV_MSG_DATA_ACK, 1)},
         {},
         1},
        {"beyond the receive window: nothing stored",
         0,
         {Data(ZORV_RECV_WINDOW + 1), Data(ZORV_RECV_WINDOW + 2)},
         {},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.script, false);
        // Empties the cache first, so that the stock below sets its size exactly.
        SegmentCacheRelease(slot());
        Locked([&] {
            SegmentCacheStock(id_, SegmentBlocksAllocate(c.cached), c.cached);
            return 0;
        });
        ASSERT_EQ(slot().nNodeCache, c.cached);
        auto batch = std::make_unique<RecvBatch>();
        RecvReadBatch(id_, batch.get());
        ASSERT_EQ(batch->count, static_cast<int>(c.script.size()));
        uint32_t segments = 0;
        for (const Step &step : c.script) {
            // Byte 4 of a packet is its message type. Only data segments need a block, so control
            // packets are not counted.
            if (!step.packet.empty() && step.packet[4] == ZORV_MSG_DATA) ++segments;
        }
        // The comparison keeps the unsigned subtraction from wrapping: two segments with five
        // blocks cached must give 0, not a huge number.
        const long fresh = static_cast<long>(segments > c.cached ? segments - c.cached : 0);
        const long before = MemoryAllocations();
        std::promise<void> release;
        std::promise<void> held;
        std::thread holder([&] {
            DataLock lock;
            held.set_value();
            release.get_future().wait();
        });
        // The worker starts only after the holder has confirmed that it owns the lock; otherwise
        // the worker could take the lock first and the test would prove nothing.
        held.get_future().wait();
        std::thread worker([&] { RecvHandleBatch(id_, *batch); });
        // Bounded: the worker makes them at once or the test fails.
        for (int i = 0; i < 5000 && MemoryAllocations() - before < fresh; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Not an assertion that returns: both threads are still joinable, and leaving the function
        // now would terminate the process.
        EXPECT_EQ(MemoryAllocations() - before, fresh) << "made while another thread held the lock";
        release.set_value();
        holder.join();
        worker.join();
        EXPECT_EQ(MemoryAllocations() - before, fresh) << "none made under the lock";
        std::vector<uint32_t> stored;
        for (const SegmentNode *n = slot().recvList; n != nullptr; n = n->pNext) {
            stored.push_back(n->Header.Seq.Low);
        }
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(slot().nNodeCache, c.cachedAfter);
    }
}

// Blocks that run out before the lock: the segments that found one are
// stored and answered, and the rest neither, so the peer sends them again.
TEST_F(RecvBatchTest, ABatchShortOfBlocksAnswersOnlyWhatItStored) {
    Prepare({Data(0), Data(1), Data(2), Data(3)}, false);
    // An empty cache forces all four segments to depend on new blocks.
    SegmentCacheRelease(slot());
    auto batch = std::make_unique<RecvBatch>();
    RecvReadBatch(id_, batch.get());
    // Two allocations succeed and the following ones fail, so segments 0 and 1 get a block and 2
    // and 3 do not.
    MemoryFailAfter(2, 100);
    EXPECT_FALSE(RecvHandleBatch(id_, *batch));
    MemoryFailAfter(0, 0);
    const Outcome o = Collect(false);
    EXPECT_EQ(o.recvLows, (std::vector<uint32_t>{0, 1}));
    ASSERT_EQ(o.written.size(), 2u);
    for (size_t i = 0; i < o.written.size(); ++i) {
        const WireFields ack = ParsePacket(o.written[i]);
        EXPECT_EQ(ack.type, ZORV_MSG_DATA_ACK);
        EXPECT_EQ(ack.seqLow, i);
    }
}

// Without the memory for its batch (the worker's first allocation) the
// worker reads and handles one packet a pass, with the same answers and
// the same end as with it.
TEST_F(RecvBatchTest, AWorkerWithoutMemoryForItsBatchRunsOnePacketAPass) {
    // Data 1 comes before data 0, so the receive list must be sorted on insertion. The closing
    // QUIT is essential: the worker function runs on the test's own thread and returns because of
    // it.
    const std::vector<Step> script = {Data(1), Control(ZORV_MSG_HEARTBIT), Data(0),
                                      Control(ZORV_MSG_DATA_ACK, 2), Control(ZORV_MSG_QUIT)};
    Outcome runs[2];
    for (int failing = 0; failing < 2; ++failing) {
        SCOPED_TRACE(failing);
        Prepare(script, false);
        Traces().clear();
        auto *parameter = static_cast<int32_t *>(MemoryAlloc(sizeof(int32_t)));
        ASSERT_NE(parameter, nullptr);
        *parameter = id_;
        // Armed only after the parameter has been allocated, so the single failure hits the
        // worker's own first allocation.
        if (failing == 1) MemoryFailAfter(0, 1);
        EXPECT_EQ(_ZORVThreadRecv(parameter), 0u);
        MemoryFailAfter(0, 0);
        EXPECT_EQ(session_.PendingReads(), 0u);
        EXPECT_EQ(slot().bRecvThreadState, ZORV_THREAD_ENDED);
        runs[failing] = Collect(true);
    }
    EXPECT_EQ(runs[0].written.size(), 3u) << "two data segments and the heartbeat answered";
    EXPECT_EQ(runs[1].written, runs[0].written);
    EXPECT_EQ(runs[1].traces, runs[0].traces);
    // Checked against fixed values as well as against the other run, so two runs that are wrong in
    // the same way do not pass.
    EXPECT_EQ(runs[1].recvLows, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(runs[1].recvLows, runs[0].recvLows);
    EXPECT_EQ(runs[1].listCount, runs[0].listCount);
    EXPECT_EQ(runs[1].forceStop, 1);
    EXPECT_EQ(runs[1].ackCount, runs[0].ackCount);
}

}  // namespace
