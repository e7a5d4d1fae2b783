// The two segment lists of a channel: order, counters, the tail kept for
// appends, duplicates, the FIN segment, and allocation failures that must
// leave everything as it was.
#include "protocol/segment_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "state/memory.h"
#include "support/fault_injection.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// Low comes first in the Seq initialiser, so a caller that passes only low gets High 0. Fields not
// set here keep what MakeHeader put there.
PacketHeader Header(uint8_t type, uint32_t low, uint16_t len, uint32_t high = 0) {
    PacketHeader h = MakeHeader(type);
    h.DataLen = len;
    h.Seq = {low, high};
    return h;
}

// Walks the pNext links from the given head, so the result shows both the order and the
// reachability of the nodes. A null head gives an empty vector.
std::vector<uint32_t> Lows(const SegmentNode *node) {
    std::vector<uint32_t> out;
    for (; node != nullptr; node = node->pNext) out.push_back(node->Header.Seq.Low);
    return out;
}

// Same walk as Lows, but by type, which tells a FIN from data without relying on its sequence
// number.
std::vector<uint8_t> Types(const SegmentNode *node) {
    std::vector<uint8_t> out;
    for (; node != nullptr; node = node->pNext) out.push_back(node->Header.MsgType);
    return out;
}

// Segment lengths differ by number so that counters reveal which node went.
uint16_t LenOf(uint32_t low) {
    // Number 0 gives 10 bytes, 1 gives 11, 7 gives 17. The sum is taken in 32 bits, so 0xFFFFFFFF
    // would wrap to 9; callers must leave the FIN out of byte sums.
    return static_cast<uint16_t>(10 + low);
}

// The fixture's helpers store the returned head back into the slot, as a caller of these list
// functions has to do: a call may change which node is first.
class SegmentQueueTest : public PreparedSlotTest {
  protected:
    void TearDown() override {
        // The flag is a global and outlives the fixture object, so it is cleared here to keep one
        // test from switching on immediate sends in the next.
        gbUrgentMode = 0;
        PreparedSlotTest::TearDown();
    }

    // A fresh library and slot, for each row of a table.
    void Restart() {
        // The base versions are called by qualified name, so gbUrgentMode is not touched here. The
        // table loops call slot() again after each restart instead of keeping a reference from the
        // previous row.
        PreparedSlotTest::TearDown();
        PreparedSlotTest::SetUp();
    }

    // Queues one segment whose length and fill both derive from low. The payload vector dies when
    // this returns, so later checks on the node depend on the list having made its own copy.
    void AppendData(uint32_t low, uint8_t type = ZORV_MSG_DATA) {
        const ByteVec payload = Bytes(LenOf(low), static_cast<uint8_t>(low));
        SegmentNode *head = Locked([&] {
            return SendList_Append(Header(type, low, LenOf(low)), id_, slot().sendList,
                                   payload.data());
        });
        // A failed append returns null, not the old head. Testing before the assignment keeps the
        // slot's list from being overwritten by null; the assertion leaves only this helper, and
        // the calling test runs on.
        ASSERT_NE(head, nullptr);
        slot().sendList = head;
    }

    // The returned head is stored without a check, unlike in AppendData, because a failed or
    // duplicate insert hands back the head it was given. The tests on failure and duplicates rely
    // on that.
    void Insert(uint32_t low, uint16_t len, uint32_t high = 0) {
        const ByteVec payload = Bytes(len, static_cast<uint8_t>(low + high));
        slot().recvList = Locked([&] {
            return RecvList_Insert(Header(ZORV_MSG_DATA, low, len, high), id_, slot().recvList,
                                   payload.data());
        });
    }

    // Expected nSendQueueBytes for a set of data segments, for example 10 + 12 = 22 for numbers 0
    // and 2.
    uint32_t SendBytesOf(const std::vector<uint32_t> &lows) {
        uint32_t sum = 0;
        for (uint32_t low : lows) sum += LenOf(low);
        return sum;
    }
};

// ---------------------------------------------------------------- sendList

TEST_F(SegmentQueueTest, AppendToAnEmptyListCopiesHeaderAndPayload) {
    ChannelSlot &s = slot();
    ByteVec payload = Bytes(100, 9);
    const PacketHeader h = Header(ZORV_MSG_DATA, 0, 100);
    s.sendList = Locked([&] { return SendList_Append(h, id_, s.sendList, payload.data()); });
    ASSERT_NE(s.sendList, nullptr);
    EXPECT_EQ(s.ListCount, 1u);
    EXPECT_EQ(s.nSendQueueBytes, 100u);
    EXPECT_EQ(s.sendList->pNext, nullptr);
    EXPECT_EQ(s.sendList->Header.Tick, 0);
    EXPECT_EQ(s.sendList->Header.DataLen, 100);
    EXPECT_EQ(s.sendList->Header.MsgType, ZORV_MSG_DATA);
    // The node owns a copy: changing the source later does not reach it.
    ASSERT_NE(s.sendList->pData, payload.data());
    // Kept before the source is wiped. The assign below has the same size and so overwrites the
    // same storage; a node that merely pointed into it would then fail the comparison.
    const ByteVec original = payload;
    payload.assign(payload.size(), 0);
    EXPECT_EQ(ByteVec(s.sendList->pData, s.sendList->pData + 100), original);
    // Outside urgent mode an append only queues; nothing reaches the session.
    EXPECT_TRUE(session_.Written().empty());

    // Removing the only node returns null as the new head, and both counters drop back by what the
    // append had added, one node and 100 bytes.
    s.sendList = Locked([&] { return SendList_RemoveSeq(s.sendList, id_, SeqNo{0, 0}); });
    EXPECT_EQ(s.sendList, nullptr);
    EXPECT_EQ(s.ListCount, 0u);
    EXPECT_EQ(s.nSendQueueBytes, 0u);
}

// The four lengths 10, 11, 12 and 13 add up to 46 queued bytes.
TEST_F(SegmentQueueTest, AppendKeepsQueuingOrderAndSumsTheCounters) {
    for (uint32_t low : {0u, 1u, 2u, 3u}) AppendData(low);
    EXPECT_EQ(Lows(slot().sendList), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(slot().ListCount, 4u);
    EXPECT_EQ(slot().nSendQueueBytes, SendBytesOf({0, 1, 2, 3}));
}

// A null source is accepted: the node still gets a block for its DataLen and the 8 bytes are
// counted. Only the block's existence is checked, not its content.
TEST_F(SegmentQueueTest, AppendWithoutSourceStillGivesTheNodeItsOwnPayloadBlock) {
    ChannelSlot &s = slot();
    s.sendList = Locked(
        [&] { return SendList_Append(Header(ZORV_MSG_DATA, 0, 8), id_, s.sendList, nullptr); });
    ASSERT_NE(s.sendList, nullptr);
    EXPECT_NE(s.sendList->pData, nullptr);
    EXPECT_EQ(s.nSendQueueBytes, 8u);
}

// One row: what is queued, what is taken out, and the list expected once number 7 has been
// appended.
struct RemoveThenAppendCase {
    const char *name;
    std::vector<uint32_t> queued;
    int removed;  // a Seq Low, or -1 to remove the FIN by type
    bool finQueued;
    std::vector<uint32_t> afterAppend;  // Low numbers; the FIN shows as 0xFFFFFFFF
};

// Appends use a remembered tail, so each removal has to keep it right. If the tail node went and
// the memory of it stayed, the next append would link behind a freed node and be lost from the
// list. The rows remove the head, the middle, the tail, the sole node and the FIN, and one row
// matches nothing.
TEST_F(SegmentQueueTest, AppendAfterARemovalLinksBehindTheRealTail) {
    const uint32_t fin = 0xFFFFFFFFu;
    const RemoveThenAppendCase cases[] = {
        {"tail removed", {0, 1, 2}, 2, false, {0, 1, 7}},
        {"head removed", {0, 1, 2}, 0, false, {1, 2, 7}},
        {"middle removed", {0, 1, 2}, 1, false, {0, 2, 7}},
        {"only node removed", {0}, 0, false, {7}},
        {"FIN at the tail removed by type", {0, 1}, -1, true, {0, 1, 7}},
        {"only the FIN, removed by type", {}, -1, true, {7}},
        {"data behind which the FIN sits removed", {0}, 0, true, {fin, 7}},
        {"nothing matches", {0, 1}, 5, false, {0, 1, 7}},
    };
    for (const RemoveThenAppendCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ChannelSlot &s = slot();
        for (uint32_t low : c.queued) AppendData(low);
        // The FIN is queued after the data, so in these rows it is the tail at the time of the
        // removal.
        if (c.finQueued) s.sendList = Locked([&] { return __Queue_FIN(id_, s.sendList); });
        if (c.removed < 0) {
            // Removal by type needs no sequence number, which is why -1 can serve as the marker in
            // the table.
            s.sendList = Locked([&] { return SendList_RemoveType(s.sendList, ZORV_MSG_FIN, id_); });
        } else {
            s.sendList = Locked([&] {
                return SendList_RemoveSeq(s.sendList, id_,
                                          SeqNo{static_cast<uint32_t>(c.removed), 0});
            });
        }
        // In the row "tail removed", 0, 1, 2 loses 2, and 7 must then hang behind 1, giving 0, 1,
        // 7 and after the next append 0, 1, 7, 8.
        AppendData(7);
        // A second append must follow the first, wherever the tail was.
        AppendData(8);
        std::vector<uint32_t> expected = c.afterAppend;
        expected.push_back(8);
        EXPECT_EQ(Lows(s.sendList), expected);
        // The FIN is a node like the others here and counts towards ListCount, although it adds no
        // bytes.
        EXPECT_EQ(s.ListCount, expected.size());
        uint32_t bytes = 0;
        for (uint32_t low : expected) {
            // LenOf would wrap to 9 for the FIN's number, while its real payload length is 0.
            if (low != fin) bytes += LenOf(low);
        }
        EXPECT_EQ(s.nSendQueueBytes, bytes);
    }
}

// A removal that finds no match must return the head it was given and leave both counters alone;
// lowering them anyway would make them drift from the list.
TEST_F(SegmentQueueTest, RemovalOfAbsentSegmentsChangesNothing) {
    for (uint32_t low : {0u, 1u}) AppendData(low);
    ChannelSlot &s = slot();
    SegmentNode *head = s.sendList;
    s.sendList = Locked([&] {
        return SendList_RemoveSeq(s.sendList, id_, SeqNo{0, 1});
    });  // same Low, other High
    // No FIN is queued, so neither its sequence number nor its type finds a node.
    s.sendList = Locked([&] { return SendList_RemoveSeq(s.sendList, id_, ZORV_FIN_SEQ); });
    s.sendList = Locked([&] { return SendList_RemoveType(s.sendList, ZORV_MSG_FIN, id_); });
    EXPECT_EQ(s.sendList, head);
    EXPECT_EQ(Lows(s.sendList), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(s.ListCount, 2u);
    EXPECT_EQ(s.nSendQueueBytes, SendBytesOf({0, 1}));
    // A null list is valid input for both removals and gives null back.
    EXPECT_EQ(Locked([&] { return SendList_RemoveSeq(nullptr, id_, SeqNo{0, 0}); }), nullptr);
    EXPECT_EQ(Locked([&] { return SendList_RemoveType(nullptr, ZORV_MSG_FIN, id_); }), nullptr);
}

// Only the sequence number decides; the urgent node in the middle goes just as a data node would,
// leaving 10 + 12 = 22 bytes.
TEST_F(SegmentQueueTest, RemoveSeqMatchesWhateverTheType) {
    AppendData(0);
    AppendData(1, ZORV_MSG_URGENT_DATA);
    AppendData(2);
    slot().sendList = Locked([&] { return SendList_RemoveSeq(slot().sendList, id_, SeqNo{1, 0}); });
    EXPECT_EQ(Lows(slot().sendList), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(slot().nSendQueueBytes, SendBytesOf({0, 2}));
}

// With gbUrgentMode set, the append both queues the segment and writes it to the session in the
// same call. Segment 0, queued before the flag was raised, must not go out with it.
TEST_F(SegmentQueueTest, UrgentModeTransmitsTheNewSegmentAtOnceWithTickZero) {
    AppendData(0);
    EXPECT_TRUE(session_.Written().empty());
    gbUrgentMode = 1;
    AppendData(1, ZORV_MSG_URGENT_DATA);
    gbUrgentMode = 0;
    const std::vector<RecordedPacket> w = session_.TakeWritten();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].chid, chid_);
    // The packet is a 20-byte header followed by the payload, here 20 + 11 = 31 bytes.
    ASSERT_EQ(w[0].bytes.size(), 20u + LenOf(1));
    const WireFields f = ParsePacket(w[0].bytes);
    EXPECT_EQ(f.type, ZORV_MSG_URGENT_DATA);
    EXPECT_EQ(f.seqLow, 1u);
    EXPECT_EQ(f.tick, 0);
    EXPECT_EQ(ByteVec(w[0].bytes.begin() + 20, w[0].bytes.end()), Bytes(LenOf(1), 1));
    // Queued like any other segment; the immediate send is not counted.
    EXPECT_EQ(Lows(slot().sendList), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(slot().ListCount, 2u);
    EXPECT_EQ(slot().nSentCount, 0);
}

// The result of the immediate write does not decide the result of the append: AppendData asserts a
// non-null head, and the segment stays in the list although the write returned -5.
TEST_F(SegmentQueueTest, UrgentSegmentIsQueuedEvenWhenItsImmediateSendFails) {
    session_.SetWriteResult(-5);
    gbUrgentMode = 1;
    AppendData(0, ZORV_MSG_URGENT_DATA);
    gbUrgentMode = 0;
    // Exactly one attempt is made; the append does not retry the failed write itself.
    EXPECT_EQ(session_.writeCalls(), 1);
    EXPECT_EQ(Lows(slot().sendList), (std::vector<uint32_t>{0}));
    EXPECT_EQ(slot().ListCount, 1u);
}

// Shared by the send and receive failure tables; the receive side does not use urgent.
struct FailureCase {
    const char *name;
    int successes;  // allocations that still succeed before the failure (one per node)
    bool urgent;
};

// The allocation has to succeed before anything is linked, counted or sent. The urgent row adds
// the check that no packet leaves for a segment that was never queued.
TEST_F(SegmentQueueTest, FailedAppendLeavesListAndCountersAsTheyWere) {
    const FailureCase cases[] = {
        {"node allocation fails", 0, false},
        {"urgent node allocation fails", 0, true},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        AppendData(0);
        ChannelSlot &s = slot();
        SegmentNode *head = s.sendList;
        const ByteVec payload = Bytes(50);
        // Armed only once segment 0 and the payload exist, so that the failure hits the append
        // under test. The call with 0, 0 further down switches it off again before the list is
        // used normally.
        MemoryFailAfter(c.successes, 1);
        gbUrgentMode = c.urgent ? 1 : 0;
        // The null result is compared and not stored; assigning it to s.sendList would drop the
        // node that is still queued.
        EXPECT_EQ(Locked([&] {
                      return SendList_Append(Header(ZORV_MSG_URGENT_DATA, 1, 50), id_, s.sendList,
                                             payload.data());
                  }),
                  nullptr);
        gbUrgentMode = 0;
        MemoryFailAfter(0, 0);
        EXPECT_EQ(s.sendList, head);
        EXPECT_EQ(Lows(s.sendList), (std::vector<uint32_t>{0}));
        EXPECT_EQ(s.ListCount, 1u);
        EXPECT_EQ(s.nSendQueueBytes, LenOf(0));
        EXPECT_TRUE(HasTrace(0, "malloc error!!!!!!!!!!!!!!!!!!!!\n"));
        EXPECT_TRUE(session_.Written().empty()) << "a segment that was not queued went out";
        // The tail is still right after the failure.
        AppendData(2);
        EXPECT_EQ(Lows(s.sendList), (std::vector<uint32_t>{0, 2}));
    }
}

// ---------------------------------------------------------------- FIN

TEST_F(SegmentQueueTest, QueueFinAppendsTheFinSegmentBehindAllData) {
    for (uint32_t low : {0u, 1u}) AppendData(low);
    ChannelSlot &s = slot();
    // Set to the number after the two queued segments, so the checks below can show that queuing a
    // FIN consumes no sequence number.
    s.SendSeq = SeqNo{2, 0};
    s.sendList = Locked([&] { return __Queue_FIN(id_, s.sendList); });
    EXPECT_EQ(Types(s.sendList),
              (std::vector<uint8_t>{ZORV_MSG_DATA, ZORV_MSG_DATA, ZORV_MSG_FIN}));
    EXPECT_EQ(s.ListCount, 3u);
    // The FIN raises ListCount to 3 but leaves the byte count at 10 + 11 = 21.
    EXPECT_EQ(s.nSendQueueBytes, SendBytesOf({0, 1}));
    EXPECT_EQ(s.SendSeq.Low, 2u);
    EXPECT_EQ(s.SendSeq.High, 0u);
    // Two data nodes come first, so the third node is the FIN; the type check above has already
    // shown that it exists.
    const SegmentNode *fin = s.sendList->pNext->pNext;
    EXPECT_EQ(fin->Header.Magic, ZORV_MAGIC);
    EXPECT_EQ(fin->Header.Version, ZORV_VERSION);
    EXPECT_EQ(fin->Header.DataLen, 0);
    EXPECT_EQ(fin->Header.Seq.Low, 0xFFFFFFFFu);
    EXPECT_EQ(fin->Header.Seq.High, 0xFFFFFFFFu);
    EXPECT_EQ(fin->Header.Tick, 0);
    // The OR is zero only if each of the three bytes is zero.
    EXPECT_EQ(fin->Header.Reserved[0] | fin->Header.Reserved[1] | fin->Header.Reserved[2], 0);
    // A FIN carries no payload block at all, unlike a data segment appended without a source,
    // which still gets one.
    EXPECT_EQ(fin->pData, nullptr);
    EXPECT_EQ(fin->pNext, nullptr);
}

// On failure __Queue_FIN returns the head it was given, not null as SendList_Append does, so its
// result can be stored directly without losing the list.
TEST_F(SegmentQueueTest, QueueFinOnAnEmptyListAndOnFailure) {
    ChannelSlot &s = slot();
    MemoryFailAfter(0, 1);
    EXPECT_EQ(Locked([&] { return __Queue_FIN(id_, s.sendList); }),
              nullptr);  // the old (empty) head
    MemoryFailAfter(0, 0);
    EXPECT_EQ(s.ListCount, 0u);

    s.sendList = Locked([&] { return __Queue_FIN(id_, s.sendList); });
    ASSERT_NE(s.sendList, nullptr);
    EXPECT_EQ(s.ListCount, 1u);
    EXPECT_EQ(s.nSendQueueBytes, 0u);

    // The same failure with a node already queued: the old head comes back, the count stays at 1
    // and nothing has been linked behind it.
    SegmentNode *head = s.sendList;
    MemoryFailAfter(0, 1);
    EXPECT_EQ(Locked([&] { return __Queue_FIN(id_, s.sendList); }), head);
    MemoryFailAfter(0, 0);
    EXPECT_EQ(s.ListCount, 1u);
    EXPECT_EQ(head->pNext, nullptr);
}

// ---------------------------------------------------------------- recvList

struct InsertOrderCase {
    const char *name;
    std::vector<uint32_t> order;
};

// The rows reach the different places an insert can land: an empty list, before the head, between
// two nodes and behind the tail.
TEST_F(SegmentQueueTest, InsertKeepsAscendingOrderAndIgnoresDuplicates) {
    const InsertOrderCase cases[] = {
        {"2 0 1", {2, 0, 1}},
        {"in order", {0, 1, 2, 3}},
        {"reversed", {3, 2, 1, 0}},
        {"1 3 0 2", {1, 3, 0, 2}},
        {"middle then tail", {0, 2, 1, 3}},
        {"head then tail", {5, 1, 9}},
    };
    for (const InsertOrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        uint32_t bytes = 0;
        for (uint32_t low : c.order) {
            // Inserting 5, 1, 9 gives the list 1, 5, 9 and a byte count of 15 + 11 + 19 = 45.
            Insert(low, LenOf(low));
            bytes += LenOf(low);
        }
        std::vector<uint32_t> sorted = c.order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(Lows(slot().recvList), sorted);
        EXPECT_EQ(slot().nRecvQueueBytes, bytes);
        // Every number again, with another length: nothing is stored twice.
        SegmentNode *head = slot().recvList;
        // The length 99 differs from every stored length, so a replaced node or a duplicate added
        // to the counter would show up below.
        for (uint32_t low : c.order) Insert(low, 99);
        EXPECT_EQ(slot().recvList, head);
        EXPECT_EQ(Lows(slot().recvList), sorted);
        EXPECT_EQ(slot().nRecvQueueBytes, bytes);
        for (const SegmentNode *n = slot().recvList; n != nullptr; n = n->pNext) {
            // The first copy of a segment wins: its header still has the original length after the
            // duplicate arrived.
            EXPECT_EQ(n->Header.DataLen, LenOf(n->Header.Seq.Low));
        }
    }
}

// Comparing Low alone would put {1, 0} first. The High word ranks above it, so 0xF0000000 with
// High 0 still comes before 0 with High 1.
TEST_F(SegmentQueueTest, InsertOrdersByHighWordFirst) {
    Insert(0, 5, 1);
    Insert(0xF0000000u, 5, 0);
    Insert(3, 5, 1);
    Insert(7, 5, 0);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const SegmentNode *n = slot().recvList; n != nullptr; n = n->pNext) {
        got.emplace_back(n->Header.Seq.High, n->Header.Seq.Low);
    }
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 7}, {0, 0xF0000000u}, {1, 0}, {1, 3}};
    EXPECT_EQ(got, expected);
}

// Also checks that the type is kept, since the receive list can hold urgent segments as well as
// data.
TEST_F(SegmentQueueTest, InsertStoresACopyOfThePayload) {
    ByteVec payload = Bytes(30, 4);
    const ByteVec original = payload;
    slot().recvList = Locked([&] {
        return RecvList_Insert(Header(ZORV_MSG_URGENT_DATA, 0, 30), id_, slot().recvList,
                               payload.data());
    });
    payload.assign(30, 0);
    ASSERT_NE(slot().recvList, nullptr);
    EXPECT_EQ(slot().recvList->Header.MsgType, ZORV_MSG_URGENT_DATA);
    EXPECT_EQ(ByteVec(slot().recvList->pData, slot().recvList->pData + 30), original);
}

// Pop copies the head's header and payload out, unlinks the node and returns the next head. The
// byte counter is deliberately not its concern, so any caller has to lower nRecvQueueBytes itself.
TEST_F(SegmentQueueTest, PopHandsOutTheHeadAndLeavesTheCounterToTheReader) {
    Insert(0, 100);
    Insert(1, 200);
    ChannelSlot &s = slot();
    EXPECT_EQ(s.nRecvQueueBytes, 300u);
    // Pop is given no buffer size, so the destination must have room for the whole payload of
    // whichever segment is at the head.
    uint8_t dest[ZORV_MAX_DATA] = {};
    PacketHeader h{};
    s.recvList = Locked([&] { return RecvList_Pop(s.recvList, dest, &h); });
    EXPECT_EQ(h.Seq.Low, 0u);
    EXPECT_EQ(h.DataLen, 100);
    EXPECT_EQ(ByteVec(dest, dest + 100), Bytes(100, 0));
    EXPECT_EQ(Lows(s.recvList), (std::vector<uint32_t>{1}));
    s.recvList = Locked([&] { return RecvList_Pop(s.recvList, dest, &h); });
    EXPECT_EQ(h.Seq.Low, 1u);
    EXPECT_EQ(ByteVec(dest, dest + 200), Bytes(200, 1));
    // Popping the last node returns null, which the caller must store, or the slot would keep a
    // head that is gone.
    EXPECT_EQ(s.recvList, nullptr);
    // Only the reader lowers the count, by what it hands out.
    EXPECT_EQ(s.nRecvQueueBytes, 300u);
    // The insert adds to the count the pops left standing, 300 + 50 = 350, though only 50 bytes
    // are still in the list.
    Insert(2, 50);
    EXPECT_EQ(s.nRecvQueueBytes, 350u);
    EXPECT_EQ(Lows(s.recvList), (std::vector<uint32_t>{2}));
}

// The receive list also remembers its tail, and a pop that empties the list must not leave it
// pointing at the node that went.
TEST_F(SegmentQueueTest, InsertAfterPoppingTheTailStartsAFreshTail) {
    uint8_t dest[ZORV_MAX_DATA];
    PacketHeader h{};
    ChannelSlot &s = slot();
    Insert(0, 10);
    s.recvList = Locked([&] { return RecvList_Pop(s.recvList, dest, &h); });
    ASSERT_EQ(s.recvList, nullptr);
    Insert(5, 10);
    Insert(6, 10);  // must go behind 5, not behind the freed node
    // Smaller than the head, so it goes to the front, while 6 stays the tail.
    Insert(4, 10);
    EXPECT_EQ(Lows(s.recvList), (std::vector<uint32_t>{4, 5, 6}));
    s.recvList = Locked([&] { return RecvList_Pop(s.recvList, dest, &h); });
    // After 4 has been popped the list is 5, 6; 7 goes behind 6 and becomes the new tail, so the
    // next duplicate matches a node in the middle.
    Insert(7, 10);
    Insert(6, 10);  // duplicate of the old tail
    EXPECT_EQ(Lows(s.recvList), (std::vector<uint32_t>{5, 6, 7}));
}

// A failed insert returns the old head and leaves order and byte count untouched, for an empty
// list as for a filled one.
TEST_F(SegmentQueueTest, FailedInsertLeavesListAndCounterAsTheyWere) {
    const FailureCase cases[] = {
        {"node allocation fails", 0, false},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool empty : {true, false}) {
            SCOPED_TRACE(empty ? "empty list" : "list of two");
            Restart();
            if (!empty) {
                // Numbers 0 and 2 leave a gap, so the failing insert of 1 belongs between two
                // nodes, where a half-finished link would break the chain.
                Insert(0, 10);
                Insert(2, 10);
            }
            ChannelSlot &s = slot();
            SegmentNode *head = s.recvList;
            const uint32_t bytes = s.nRecvQueueBytes;
            MemoryFailAfter(c.successes, 1);
            Insert(1, 10);
            MemoryFailAfter(0, 0);
            EXPECT_EQ(s.recvList, head);
            EXPECT_EQ(s.nRecvQueueBytes, bytes);
            EXPECT_EQ(Lows(s.recvList),
                      (empty ? std::vector<uint32_t>{} : std::vector<uint32_t>{0, 2}));
            // The receive side never traces a failed insert.
            EXPECT_FALSE(HasTrace(0, "malloc error!!!!!!!!!!!!!!!!!!!!\n"));
            // An insert at the end shows that the remembered tail survived the failure. Starting
            // from the empty list, 3 is the only node.
            Insert(3, 10);
            EXPECT_EQ(Lows(s.recvList).back(), 3u);
        }
    }
}

}  // namespace
