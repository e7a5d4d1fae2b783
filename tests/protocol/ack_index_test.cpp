// Acknowledgements against the sendList's index: what leaves the list, what
// stays, and that the list's order, back links, counters and index agree
// afterwards, across the wrap of the sequence number and shared buckets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/segment_queue.h"
#include "protocol/send_index.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

// Queues numbered segments, acknowledges some of them and then compares the whole send list with
// what should be left. Key folds a sequence number into one integer with High on top, so numbers
// can be compared and printed by the test macros. Queue fills the list and reports the numbers in
// list order, the tests remove by number or by type, and ExpectConsistent walks what remains.
// Calls on the list and its index run inside Locked, and the head that each list call returns must
// be stored back into the slot.
uint64_t Key(const SeqNo &s) {
    return uint64_t{s.High} << 32 | s.Low;
}

std::vector<uint64_t> Keys(const std::vector<SeqNo> &seqs) {
    std::vector<uint64_t> out;
    for (const SeqNo &s : seqs) out.push_back(Key(s));
    return out;
}

constexpr uint16_t kLen = 10;

struct AckCase {
    const char *name;
    SeqNo first;  // the queued data segments are numbered from here on
    uint32_t count;
    bool fin;
    std::vector<SeqNo> acks;
    std::vector<SeqNo> removed;  // in the order of the list
};

class AckIndexTest : public PreparedSlotTest {
  protected:
    // The fixture prepares one slot per test, but the table runs many cases in one test, so each
    // case gets a fresh slot here. References from slot() are fetched again afterwards.
    void Restart() {
        PreparedSlotTest::TearDown();
        PreparedSlotTest::SetUp();
    }

    // Numbers advance with SeqIncrement, so four segments from {ZORV_SEQ_LOW_MAX - 1, 0} become
    // that number, {ZORV_SEQ_LOW_MAX, 0}, {0, 1} and {1, 1}. The FIN comes last under its own
    // fixed number, outside the count.
    std::vector<SeqNo> Queue(SeqNo seq, uint32_t count, bool fin) {
        ChannelSlot &s = slot();
        std::vector<SeqNo> queued;
        const std::vector<uint8_t> payload = Bytes(kLen, 1);
        for (uint32_t i = 0; i < count; ++i, SeqIncrement(&seq)) {
            PacketHeader h = MakeHeader(ZORV_MSG_DATA);
            h.DataLen = kLen;
            h.Seq = seq;
            s.sendList =
                Locked([&] { return SendList_Append(h, id_, s.sendList, payload.data()); });
            queued.push_back(seq);
        }
        if (fin) {
            s.sendList = Locked([&] { return __Queue_FIN(id_, s.sendList); });
            queued.push_back(ZORV_FIN_SEQ);
        }
        return queued;
    }

    // The list forwards and backwards, the tail, the counters, and every
    // node found by its own number.
    void ExpectConsistent(const std::vector<SeqNo> &expected) {
        ChannelSlot &s = slot();
        std::vector<SeqNo> seen;
        uint32_t bytes = 0;
        const SegmentNode *prev = nullptr;
        for (const SegmentNode *n = s.sendList; n != nullptr; prev = n, n = n->pNext) {
            EXPECT_EQ(n->pPrev, prev);
            seen.push_back(n->Header.Seq);
            bytes += n->Header.DataLen;
            EXPECT_EQ(Locked([&] { return SendIndex_Find(s, n->Header.Seq); }), n);
        }
        EXPECT_EQ(Keys(seen), Keys(expected));
        // When the list is empty prev stays null and the tail is not compared.
        if (prev != nullptr) {
            EXPECT_EQ(s.sendTail, prev);
        }
        // The counters are checked against the walk: three data segments left mean ListCount 3 and
        // 30 queued bytes.
        EXPECT_EQ(s.ListCount, expected.size());
        EXPECT_EQ(s.nSendQueueBytes, bytes);
    }
};

TEST_F(AckIndexTest, AcknowledgementsRemoveExactlyTheirSegment) {
    const SeqNo wrapEnd{ZORV_SEQ_LOW_MAX, 0};
    // Acknowledgements that match nothing must leave the list as it was, whether they lie below
    // the head, above the tail or repeat one already handled. Both halves of the number count: {8,
    // 1} must not remove the queued {8, 0}.
    const AckCase cases[] = {
        {"in order", {0, 0}, 4, false, {{0, 0}, {1, 0}}, {{0, 0}, {1, 0}}},
        {"out of order", {0, 0}, 4, false, {{2, 0}, {0, 0}, {3, 0}}, {{0, 0}, {2, 0}, {3, 0}}},
        {"below the head", {5, 0}, 3, false, {{4, 0}, {0, 0}}, {}},
        {"below the head after the head left", {5, 0}, 3, false, {{5, 0}, {5, 0}}, {{5, 0}}},
        {"duplicate in the middle", {0, 0}, 4, false, {{2, 0}, {2, 0}}, {{2, 0}}},
        {"unknown above the tail", {0, 0}, 3, false, {{3, 0}, {0, 1}}, {}},
        {"same Low, other High", {7, 0}, 2, false, {{8, 1}}, {}},
        {"across the wrap of Low",
         {ZORV_SEQ_LOW_MAX - 1, 0},
         4,
         false,
         {{0, 1}, wrapEnd, {ZORV_SEQ_LOW_MAX - 2, 0}},
         {wrapEnd, {0, 1}}},
        {"numbers that share a bucket",
         {0, 0},
         ZORV_SEND_INDEX_BUCKETS + 3,
         false,
         {{ZORV_SEND_INDEX_BUCKETS, 0}, {0, 0}, {1, 0}},
         {{0, 0}, {1, 0}, {ZORV_SEND_INDEX_BUCKETS, 0}}},
        {"the FIN by its number", {0, 0}, 2, true, {ZORV_FIN_SEQ}, {ZORV_FIN_SEQ}},
        {"every segment, the FIN last",
         {0, 0},
         2,
         true,
         {{1, 0}, {0, 0}, ZORV_FIN_SEQ},
         {{0, 0}, {1, 0}, ZORV_FIN_SEQ}},
    };
    for (const AckCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const std::vector<SeqNo> queued = Queue(c.first, c.count, c.fin);
        ChannelSlot &s = slot();
        for (const SeqNo &ack : c.acks) {
            s.sendList = Locked([&] { return SendList_RemoveSeq(s.sendList, id_, ack); });
        }
        // The expectation is the queued order minus the removed numbers, so it does not depend on
        // the order in which the acknowledgements came.
        std::vector<SeqNo> expected;
        for (const SeqNo &q : queued) {
            bool gone = false;
            for (const SeqNo &r : c.removed) gone = gone || Key(r) == Key(q);
            if (!gone) expected.push_back(q);
        }
        ExpectConsistent(expected);
    }
}

TEST_F(AckIndexTest, RemovalByTypeAndNewAppendsKeepTheIndexRight) {
    Queue({0, 0}, 3, true);
    ChannelSlot &s = slot();
    // Taking the FIN and then segment 2 moves the tail back twice, to segment 1. The append of 3
    // must link behind 1, which a stale tail would break.
    s.sendList = Locked([&] { return SendList_RemoveType(s.sendList, ZORV_MSG_FIN, id_); });
    s.sendList = Locked([&] { return SendList_RemoveSeq(s.sendList, id_, SeqNo{2, 0}); });
    Queue({3, 0}, 2, false);
    ExpectConsistent({{0, 0}, {1, 0}, {3, 0}, {4, 0}});
    // ExpectConsistent looks up only nodes still in the list, so the removed numbers are checked
    // separately for leftover index entries.
    EXPECT_EQ(Locked([&] { return SendIndex_Find(s, ZORV_FIN_SEQ); }), nullptr);
    EXPECT_EQ(Locked([&] { return SendIndex_Find(s, SeqNo{2, 0}); }), nullptr);
}

}  // namespace
