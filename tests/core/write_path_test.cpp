// The write path: staging, cutting into segments of at most 1280 bytes, the
// entry checks in their order, urgent writes, and running out of memory
// without losing or renumbering a byte.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ZORVAPIs.h"
#include "protocol/segment_queue.h"
#include "state/memory.h"
#include "state/segment_pool.h"
#include "support/fault_injection.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// Drives ordinary writes, urgent writes and flushes on one established channel and judges them by
// what they leave in the channel's slot and what the session recorded as sent. The fixture copies
// the slot's send list and staging buffer into plain vectors, so a test can compare queued
// payloads followed by staged bytes with exactly what it wrote. Table-driven tests call Restart
// before each case, so numbering begins at 0 again and nothing staged carries over. Out-of-memory
// tests arm the failure after staging and disarm it straight after the call under test, so the
// setup and the later retry allocate normally.
struct Segment {
    uint8_t type;
    SeqNo seq;
    uint8_t tick;
    ByteVec payload;
};

// The first argument is taken by value, so appending to it leaves the caller's vector unchanged.
ByteVec Join(ByteVec a, const ByteVec &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// n must not exceed the vector's size, or the end iterator would lie outside it. Callers pass an
// accepted count no larger than the write, or check the size first.
ByteVec Head(const ByteVec &v, size_t n) {
    return ByteVec(v.begin(), v.begin() + static_cast<long>(n));
}

class WritePathTest : public PreparedSlotTest {
  protected:
    void SetUp() override {
        PreparedSlotTest::SetUp();
        Establish(2);
    }
    // The urgent flag is cleared first, so a test that stops with it set cannot pass it on to the
    // next one.
    void TearDown() override {
        gbUrgentMode = 0;
        PreparedSlotTest::TearDown();
    }
    // Replaces the channel in the middle of a test body. The first call undoes the SetUp that
    // gtest ran, and gtest's final TearDown then pairs with the last SetUp made here. State set
    // through slot() has to be set again afterwards.
    void Restart() {
        TearDown();
        SetUp();
    }

    // An empty vector may have no storage; pass a real buffer anyway so that
    // only the cases about null buffers pass null.
    static const char *BufferOf(const ByteVec &bytes) {
        static const char kNoBytes[1] = {0};
        return bytes.empty() ? kNoBytes : reinterpret_cast<const char *>(bytes.data());
    }
    int Write(const ByteVec &bytes) {
        return ZORV_Write(id_, BufferOf(bytes), static_cast<int32_t>(bytes.size()));
    }
    // The guard defaults to the accepted value. No result is handed back, so tests judge an urgent
    // write by the slot and the recorded session writes.
    void Urgent(const ByteVec &bytes, uint32_t guard = ZORV_URGENT_GUARD) {
        ZORV_Write_UrgentData(guard, id_, BufferOf(bytes), static_cast<int32_t>(bytes.size()));
    }

    // Follows pNext from the head, so the vector has the list's own order. Payloads are copied,
    // which keeps the result valid when the queue changes later. It takes no lock itself.
    std::vector<Segment> Segments() const {
        std::vector<Segment> out;
        for (const SegmentNode *n = Slot(id_).sendList; n != nullptr; n = n->pNext) {
            out.push_back({n->Header.MsgType, n->Header.Seq, n->Header.Tick,
                           ByteVec(n->pData, n->pData + n->Header.DataLen)});
        }
        return out;
    }
    std::vector<size_t> SegmentLengths() const {
        std::vector<size_t> out;
        for (const Segment &s : Segments()) out.push_back(s.payload.size());
        return out;
    }
    // Copies nWritePending bytes from the start of the buffer. That is the staged data only while
    // nWriteFill equals nWritePending, hence the check; a mismatch is reported but the copy is
    // still made.
    ByteVec Staged() const {
        const ChannelSlot &s = Slot(id_);
        EXPECT_EQ(s.nWriteFill, s.nWritePending) << "staged bytes start at the buffer's start";
        return ByteVec(s.pWriteBuf, s.pWriteBuf + s.nWritePending);
    }
    // Every byte the channel holds for the peer, in stream order.
    ByteVec Stream() const {
        // Queued segments come before the staged bytes because cutting takes the oldest bytes
        // first; the other order would misplace the tail.
        ByteVec out;
        for (const Segment &s : Segments()) out = Join(out, s.payload);
        return Join(out, Staged());
    }
    // Segments are numbered 0, 1, ... and SendSeq is the next number.
    void ExpectConsecutiveNumbers() const {
        // Holds only for a channel that started at 0 and has had no segment removed from its list.
        // With three segments the numbers are 0, 1 and 2, and both SendSeq and ListCount are 3. A
        // number used up by a failed write would show here as a gap.
        const std::vector<Segment> segs = Segments();
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].seq.Low, i);
            EXPECT_EQ(segs[i].seq.High, 0u);
        }
        EXPECT_EQ(Slot(id_).SendSeq.Low, segs.size());
        EXPECT_EQ(Slot(id_).ListCount, segs.size());
    }
};

// ---------------------------------------------------------------- cutting

struct CutCase {
    const char *name;
    size_t staged;  // bytes staged before the write
    size_t length;  // bytes written
    // Payload lengths expected in the send list right after the write, before the explicit flush.
    std::vector<size_t> segments;
    // What the segments leave over: staged plus length minus the sum of segments.
    size_t stagedAfter;
};

TEST_F(WritePathTest, WritesAreCutIntoFullSegmentsAndAStagedTail) {
    // Up to 1280 bytes in total simply stay staged. Beyond that, every whole 1280 is cut and the
    // remainder is staged: 1000 + 3000 = 4000 gives three segments (3840 bytes) and 160 staged. So
    // 1280 alone waits, while 2560 is cut completely and leaves nothing behind.
    const CutCase cases[] = {
        {"100 bytes stay staged", 0, 100, {}, 100},
        {"exactly 1280 bytes wait for the next flush", 0, 1280, {}, 1280},
        {"1281 bytes", 0, 1281, {1280}, 1},
        {"2560 bytes", 0, 2560, {1280, 1280}, 0},
        {"3000 bytes behind 1000 staged", 1000, 3000, {1280, 1280, 1280}, 160},
        {"filling the buffer exactly", 500, 780, {}, 1280},
        {"one byte behind a full buffer", 1280, 1, {1280}, 1},
        {"three whole blocks", 0, 3840, {1280, 1280, 1280}, 0},
        {"length 0", 0, 0, {}, 0},
        {"length 0 with bytes staged", 300, 0, {}, 300},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const ByteVec before = Bytes(c.staged, 1);
        const ByteVec data = Bytes(c.length, 100);
        ASSERT_EQ(Write(before), static_cast<int>(c.staged));
        EXPECT_EQ(Write(data), static_cast<int>(c.length));
        EXPECT_EQ(SegmentLengths(), c.segments);
        EXPECT_EQ(Staged().size(), c.stagedAfter);
        // Matching lengths alone would not reveal swapped or repeated bytes, so the contents are
        // compared as one stream.
        EXPECT_EQ(Stream(), Join(before, data));
        ExpectConsecutiveNumbers();
        size_t queued = 0;
        for (const Segment &s : Segments()) {
            EXPECT_EQ(s.type, ZORV_MSG_DATA);
            EXPECT_EQ(s.tick, 0);
            queued += s.payload.size();
        }
        // The counter covers the payload of queued segments only, without headers or staged bytes:
        // 3840 in the case with 4000 bytes in total.
        EXPECT_EQ(slot().nSendQueueBytes, queued);
        EXPECT_TRUE(session_.Written().empty()) << "ordinary writes are transmitted by the worker";

        // The send worker's flush turns the tail into one more segment.
        EXPECT_TRUE(Locked([&] { return FlushWriteBuf(id_); }));
        // An empty tail must not add a segment. With 160 bytes left the list becomes 1280, 1280,
        // 1280, 160; with 0 left it stays as it was.
        std::vector<size_t> flushed = c.segments;
        if (c.stagedAfter > 0) flushed.push_back(c.stagedAfter);
        EXPECT_EQ(SegmentLengths(), flushed);
        EXPECT_TRUE(Staged().empty());
        EXPECT_EQ(Stream(), Join(before, data));
        ExpectConsecutiveNumbers();
    }
}

TEST_F(WritePathTest, FlushWithNothingStagedQueuesNothing) {
    // True here means that nothing failed, not that a segment was made. No sequence number may be
    // used up either.
    EXPECT_TRUE(Locked([&] { return FlushWriteBuf(id_); }));
    EXPECT_EQ(slot().sendList, nullptr);
    EXPECT_EQ(slot().SendSeq.Low, 0u);
}

TEST_F(WritePathTest, FlushThatCannotAllocateKeepsTheBytesAndTheNumber) {
    // A segment is one allocation, node and payload together.
    for (int successes : {0}) {
        SCOPED_TRACE("node fails");
        Restart();
        const ByteVec data = Bytes(700, 3);
        ASSERT_EQ(Write(data), 700);
        // The first argument is how many allocations still succeed. With 0 the flush fails on its
        // only one. Staging 700 bytes came before this, so the write itself is unaffected.
        MemoryFailAfter(successes, 100);
        EXPECT_FALSE(Locked([&] { return FlushWriteBuf(id_); }));
        MemoryFailAfter(0, 0);
        EXPECT_TRUE(HasTrace(0, "malloc error!!!!!!!!!!!!!!!!!!!!\n"));
        EXPECT_EQ(slot().sendList, nullptr);
        EXPECT_EQ(slot().SendSeq.Low, 0u);
        // The bytes must still be staged and number 0 still unused, so that the second flush can
        // send the same data under the same number.
        EXPECT_EQ(Staged(), data);
        EXPECT_TRUE(Locked([&] { return FlushWriteBuf(id_); }));
        EXPECT_EQ(Stream(), data);
        ExpectConsecutiveNumbers();
    }
}

// A write brings the blocks of its segments that the channel's cache lacks
// from the heap before it takes the lock, and no more: a stream whose
// acknowledgements keep the cache stocked does not allocate blocks only to
// free them. The cache then holds what it held less what the write used,
// never the write's unused blocks, and no byte moves.
TEST_F(WritePathTest, BlocksMadeBeforeTheLockAreOnlyWhatTheCacheLacks) {
    // One row gives the blocks put in the channel's cache beforehand, the bytes staged, and the
    // bytes of the measured write.
    struct Case {
        uint16_t cached;
        size_t staged;
        size_t length;
    };
    const Case cases[] = {
        {0, 0, 100},
        {0, 0, 3 * 1280},
        {0, 700, 3 * 1280},
        {5, 0, 64 * 1024},
        {60, 0, 3 * 1280},
        {ZORV_NODE_CACHE, 0, 64 * 1024},
        {ZORV_NODE_CACHE, 1279, 1},
        {0, 0, 1280},
        {0, 1279, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cached << " cached, " << c.staged << " staged, "
                                        << c.length << " written");
        Restart();
        Locked([&] {
            for (uint16_t i = 0; i < c.cached; ++i) {
                SegmentNode *block = SegmentBlocksAllocate(1);
                // SegmentNodeGive receives only the block, so the channel has to be set on it
                // first for it to reach this channel's cache.
                block->nChannel = id_;
                SegmentNodeGive(block);
            }
            return 0;
        });
        // Confirms that each block given was kept, since the expected counts below are worked out
        // from the row's cached value.
        ASSERT_EQ(slot().nNodeCache, c.cached);
        const ByteVec before = Bytes(c.staged, 1);
        const ByteVec data = Bytes(c.length, 9);
        ASSERT_EQ(Write(before), static_cast<int>(c.staged));
        // Read after the staging write, so that only the second write's allocations are counted.
        const long allocationsBefore = MemoryAllocations();
        ASSERT_EQ(Write(data), static_cast<int>(c.length));
        // The comparison is needed because exactly 1280 bytes stay staged although the division
        // would give 1. For 64 KB, 65536 / 1280 gives 51 cuts; with 5 blocks cached, 46 are
        // allocated and the cache ends empty.
        const size_t cuts =
            c.staged + c.length > ZORV_MAX_DATA ? (c.staged + c.length) / ZORV_MAX_DATA : 0;
        EXPECT_EQ(static_cast<size_t>(MemoryAllocations() - allocationsBefore),
                  cuts > c.cached ? cuts - c.cached : 0u);
        EXPECT_EQ(slot().ListCount, cuts);
        // Blocks left over remain cached: 60 cached and 3 cuts leave 57. When the cuts exceed the
        // cache, it ends at 0.
        EXPECT_EQ(slot().nNodeCache, c.cached > cuts ? c.cached - cuts : 0u);
        EXPECT_EQ(Stream(), Join(before, data));
    }
}

struct OutOfMemoryCase {
    const char *name;
    size_t staged;
    size_t length;
    int successes;  // allocations that still succeed (one per segment)
    // Bytes accepted, which can be fewer than length, or an error code when none were taken.
    int result;
    std::vector<size_t> segments;
};

TEST_F(WritePathTest, WriteReportsWhatItAcceptedWhenASegmentCannotBeAllocated) {
    // A write that runs out of memory still fills the staging buffer before it stops. With one
    // allocation left, 1280 bytes are queued and 1280 more staged, so 2560 of 3000 are accepted.
    // Behind 1000 staged bytes only 280 fit before the full buffer needs a segment. If the buffer
    // is already full nothing fits, and the error code is returned instead of a count.
    const OutOfMemoryCase cases[] = {
        {"first segment fails", 0, 3000, 0, 1280, {}},
        {"second segment fails", 0, 3000, 1, 2560, {1280}},
        {"first segment fails behind staged bytes", 1000, 3000, 0, 280, {}},
        {"third segment fails", 0, 5000, 2, 3840, {1280, 1280}},
        {"a full buffer that cannot be flushed takes nothing",
         1280,
         10,
         0,
         ZORV_ER_OUT_OF_MEMORY,
         {}},
    };
    for (const OutOfMemoryCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        const ByteVec before = Bytes(c.staged, 1);
        const ByteVec data = Bytes(c.length, 100);
        ASSERT_EQ(Write(before), static_cast<int>(c.staged));
        MemoryFailAfter(c.successes, 100);
        EXPECT_EQ(Write(data), c.result);
        MemoryFailAfter(0, 0);
        // An error code is negative and means that nothing was taken, so it counts as 0 before
        // being used as an offset.
        const size_t accepted = c.result > 0 ? static_cast<size_t>(c.result) : 0;
        EXPECT_EQ(SegmentLengths(), c.segments);
        // Nothing accepted is lost and nothing else is held: no gap for the peer.
        EXPECT_EQ(Stream(), Join(before, Head(data, accepted)));
        ExpectConsecutiveNumbers();
        // The caller writes the rest once memory is back.
        const ByteVec rest(data.begin() + static_cast<long>(accepted), data.end());
        EXPECT_EQ(Write(rest), static_cast<int>(rest.size()));
        EXPECT_EQ(Stream(), Join(before, data));
        ExpectConsecutiveNumbers();
    }
}

// ---------------------------------------------------------------- checks

enum class Target { kOwn, kFreeSlot, kNegative, kTableSize };

struct WriteErrorCase {
    const char *name;
    Target target;
    // Applied to the fixture's own slot after Restart, also in rows that then pass a different id.
    std::function<void(ChannelSlot &)> setup;
    bool nullBuffer;
    int32_t length;
    int expected;
};

TEST_F(WritePathTest, EntryChecksFailInTheirOrderAndStageNothing) {
    const auto none = [](ChannelSlot &) {};
    // Rows with two faults pin down the order: a recorded session error wins over the receive
    // worker's state and over closed writes, and the worker's state wins over closed writes.
    // Reordering the checks would change which code a caller sees.
    const WriteErrorCase cases[] = {
        {"negative id", Target::kNegative, none, false, 10, ZORV_ER_INVALID_CHANNEL},
        {"id equal to the table size", Target::kTableSize, none, false, 10,
         ZORV_ER_INVALID_CHANNEL},
        {"session error recorded", Target::kOwn, [](ChannelSlot &s) { s.nLastError = -22; }, false,
         10, -22},
        {"session error before an ended receive worker", Target::kOwn,
         [](ChannelSlot &s) {
             s.nLastError = -23;
             s.bRecvThreadState = ZORV_THREAD_ENDED;
         },
         false, 10, -23},
        {"session error before closed writes", Target::kOwn,
         [](ChannelSlot &s) {
             s.nLastError = -14;
             s.bFlagAllowWrite = 0;
         },
         false, 10, -14},
        {"slot not in use", Target::kFreeSlot, none, false, 10, ZORV_ER_INVALID_CHANNEL},
        {"receive worker ended", Target::kOwn,
         [](ChannelSlot &s) { s.bRecvThreadState = ZORV_THREAD_ENDED; }, false, 10,
         ZORV_ER_INVALID_CHANNEL},
        {"receive worker only started", Target::kOwn,
         [](ChannelSlot &s) { s.bRecvThreadState = ZORV_THREAD_STARTED; }, false, 10,
         ZORV_ER_INVALID_CHANNEL},
        {"receive worker not started", Target::kOwn,
         [](ChannelSlot &s) { s.bRecvThreadState = ZORV_THREAD_NOT_STARTED; }, false, 10,
         ZORV_ER_INVALID_CHANNEL},
        {"writes no longer allowed", Target::kOwn, [](ChannelSlot &s) { s.bFlagAllowWrite = 0; },
         false, 10, ZORV_ER_CHANNEL_STOPPED},
        {"ended receive worker before closed writes", Target::kOwn,
         [](ChannelSlot &s) {
             s.bFlagAllowWrite = 0;
             s.bRecvThreadState = ZORV_THREAD_ENDED;
         },
         false, 10, ZORV_ER_INVALID_CHANNEL},
        {"negative length", Target::kOwn, none, false, -1, ZORV_ER_INVALID_ARGUMENT},
        {"null buffer with a length", Target::kOwn, none, true, 5, ZORV_ER_INVALID_ARGUMENT},
        {"length 0", Target::kOwn, none, false, 0, 0},
    };
    // One 10-byte buffer serves the whole table, so no row may give a length above 10.
    const ByteVec data = Bytes(10);
    for (const WriteErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        c.setup(slot());
        int32_t id = id_;
        if (c.target == Target::kFreeSlot) id = id_ + 1;
        if (c.target == Target::kNegative) id = -1;
        // Has to match the table size the fixture sets up, or the row would test some other id.
        if (c.target == Target::kTableSize) id = 8;
        const char *buffer = c.nullBuffer ? nullptr : reinterpret_cast<const char *>(data.data());
        EXPECT_EQ(ZORV_Write(id, buffer, c.length), c.expected);
        // The fixture's own slot is examined whatever id was passed, so a rejected call must not
        // have touched this channel either.
        EXPECT_TRUE(Staged().empty());
        EXPECT_EQ(slot().sendList, nullptr);
        EXPECT_EQ(slot().SendSeq.Low, 0u);
    }
}

TEST_F(WritePathTest, ANullBufferWithoutBytesIsAnEmptyWrite) {
    // Bytes are staged first so that the empty write can be seen to neither flush nor discard
    // them.
    ASSERT_EQ(Write(Bytes(30)), 30);
    EXPECT_EQ(ZORV_Write(id_, nullptr, 0), 0);
    EXPECT_EQ(Staged(), Bytes(30));
    EXPECT_EQ(slot().sendList, nullptr);
}

// ---------------------------------------------------------------- urgent data

TEST_F(WritePathTest, UrgentDataFollowsTheStagedBytesAndGoesOutAtOnce) {
    const ByteVec staged = Bytes(50, 1);
    const ByteVec urgent = Bytes(10, 200);
    ASSERT_EQ(Write(staged), 50);
    Urgent(urgent);
    // The staged bytes must become a segment of their own in front of the urgent one. Left staged,
    // they would be numbered after data written later, and the peer would get the stream out of
    // order.
    const std::vector<Segment> segs = Segments();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].type, ZORV_MSG_DATA);
    EXPECT_EQ(segs[0].payload, staged);
    EXPECT_EQ(segs[1].type, ZORV_MSG_URGENT_DATA);
    EXPECT_EQ(segs[1].payload, urgent);
    ExpectConsecutiveNumbers();
    EXPECT_TRUE(Staged().empty());
    // 50 staged bytes plus 10 urgent ones: the urgent segment stays queued and counted after its
    // immediate send.
    EXPECT_EQ(slot().nSendQueueBytes, 60u);
    EXPECT_EQ(gbUrgentMode, 0);

    // Only the urgent segment is transmitted, before the call returns.
    const std::vector<RecordedPacket> w = session_.TakeWritten();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].chid, chid_);
    WireFields f;
    f.type = ZORV_MSG_URGENT_DATA;
    f.dataLen = 10;
    // The staged bytes took number 0, so the urgent segment carries 1.
    f.seqLow = 1;
    f.tick = 0;
    // Compares the whole packet, header included, with one built independently from the fields
    // above.
    EXPECT_EQ(w[0].bytes, BuildPacket(f, urgent));
}

TEST_F(WritePathTest, UrgentWriteOfLengthZeroOnlyFlushesTheStagedBytes) {
    for (size_t staged : {size_t{50}, size_t{0}}) {
        SCOPED_TRACE(staged);
        Restart();
        ASSERT_EQ(Write(Bytes(staged)), static_cast<int>(staged));
        Urgent({});
        // The flushed bytes go out as ordinary data, so they are queued but not transmitted by
        // this call. With nothing staged, no empty urgent segment may appear.
        EXPECT_EQ(SegmentLengths(),
                  staged > 0 ? std::vector<size_t>{staged} : std::vector<size_t>{});
        for (const Segment &s : Segments()) EXPECT_EQ(s.type, ZORV_MSG_DATA);
        EXPECT_TRUE(Staged().empty());
        EXPECT_TRUE(session_.Written().empty());
    }
}

TEST_F(WritePathTest, UrgentWriteIsTakenAfterOrdinaryWritesWereClosed) {
    // An ordinary write would now return ZORV_ER_CHANNEL_STOPPED; the urgent path does not apply
    // this check.
    slot().bFlagAllowWrite = 0;
    Urgent(Bytes(10));
    EXPECT_EQ(SegmentLengths(), (std::vector<size_t>{10}));
    EXPECT_EQ(session_.TakeWritten().size(), 1u);
}

TEST_F(WritePathTest, UrgentWriteThatFailsACheckChangesNothing) {
    struct UrgentRefusal {
        const char *name;
        // The failing row flips the lowest bit, so a value that is wrong in a single bit must
        // already be refused.
        uint32_t guard;
        Target target;
        std::function<void(ChannelSlot &)> setup;
        bool nullBuffer;
        int32_t length;
    };
    const auto none = [](ChannelSlot &) {};
    const UrgentRefusal cases[] = {
        {"wrong guard", ZORV_URGENT_GUARD ^ 1u, Target::kOwn, none, false, 10},
        {"negative id", ZORV_URGENT_GUARD, Target::kNegative, none, false, 10},
        {"id equal to the table size", ZORV_URGENT_GUARD, Target::kTableSize, none, false, 10},
        {"session error recorded", ZORV_URGENT_GUARD, Target::kOwn,
         [](ChannelSlot &s) { s.nLastError = -22; }, false, 10},
        {"slot not in use", ZORV_URGENT_GUARD, Target::kFreeSlot, none, false, 10},
        {"receive worker ended", ZORV_URGENT_GUARD, Target::kOwn,
         [](ChannelSlot &s) { s.bRecvThreadState = ZORV_THREAD_ENDED; }, false, 10},
        {"receive worker only started", ZORV_URGENT_GUARD, Target::kOwn,
         [](ChannelSlot &s) { s.bRecvThreadState = ZORV_THREAD_STARTED; }, false, 10},
        {"negative length", ZORV_URGENT_GUARD, Target::kOwn, none, false, -1},
        {"null buffer with a length", ZORV_URGENT_GUARD, Target::kOwn, none, true, 10},
    };
    const ByteVec staged = Bytes(50, 1);
    const ByteVec urgent = Bytes(10, 2);
    for (const UrgentRefusal &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        ASSERT_EQ(Write(staged), 50);
        c.setup(slot());
        int32_t id = id_;
        if (c.target == Target::kFreeSlot) id = id_ + 1;
        if (c.target == Target::kNegative) id = -1;
        if (c.target == Target::kTableSize) id = 8;
        ZORV_Write_UrgentData(
            c.guard, id, c.nullBuffer ? nullptr : reinterpret_cast<const char *>(urgent.data()),
            c.length);
        // The checks have to come before the flush of staged bytes. Otherwise a refused urgent
        // write would still queue these 50 bytes and use up number 0.
        EXPECT_EQ(Staged(), staged) << "staged bytes stay staged";
        EXPECT_EQ(slot().sendList, nullptr);
        EXPECT_EQ(slot().SendSeq.Low, 0u);
        EXPECT_TRUE(session_.Written().empty());
    }
}

TEST_F(WritePathTest, LongUrgentWritesBecomeSeveralUrgentSegmentsSentInOrder) {
    struct LongCase {
        size_t length;
        std::vector<size_t> segments;
    };
    // Unlike ordinary writes, no tail is staged: 1280 bytes become a segment at once, and 3000 are
    // cut into 1280, 1280 and a final 440.
    const LongCase cases[] = {
        {1, {1}},
        {1280, {1280}},
        {1281, {1280, 1}},
        {3000, {1280, 1280, 440}},
    };
    for (const LongCase &c : cases) {
        SCOPED_TRACE(c.length);
        Restart();
        const ByteVec urgent = Bytes(c.length, 9);
        Urgent(urgent);
        EXPECT_EQ(SegmentLengths(), c.segments);
        EXPECT_EQ(Stream(), urgent);
        ExpectConsecutiveNumbers();
        const std::vector<RecordedPacket> w = session_.TakeWritten();
        ASSERT_EQ(w.size(), c.segments.size());
        // Start of the current segment's share of the written data. It grows by each expected
        // length, so the packets must cover the data in order without gap or overlap.
        size_t offset = 0;
        for (size_t i = 0; i < w.size(); ++i) {
            const WireFields f = ParsePacket(w[i].bytes);
            EXPECT_EQ(f.type, ZORV_MSG_URGENT_DATA);
            EXPECT_EQ(f.seqLow, i);
            EXPECT_EQ(f.tick, 0);
            EXPECT_EQ(f.dataLen, c.segments[i]);
            // The payload begins after the 20 header bytes.
            EXPECT_EQ(ByteVec(w[i].bytes.begin() + 20, w[i].bytes.end()),
                      ByteVec(urgent.begin() + static_cast<long>(offset),
                              urgent.begin() + static_cast<long>(offset + c.segments[i])));
            offset += c.segments[i];
        }
    }
}

TEST_F(WritePathTest, UrgentSegmentStaysQueuedWhenItsImmediateSendFails) {
    // Makes the session's write fail. The segment must then remain in the send list, and the
    // single recorded call shows that the urgent write does not retry by itself.
    session_.SetWriteResult(-5);
    Urgent(Bytes(10));
    EXPECT_EQ(session_.writeCalls(), 1);
    EXPECT_EQ(SegmentLengths(), (std::vector<size_t>{10}));
    EXPECT_EQ(slot().nLastError, 0) << "an urgent send failure is not a channel error";
}

TEST_F(WritePathTest, UrgentWriteWithoutMemoryLosesNoStagedByteAndLeavesNoGap) {
    // Two segments, one allocation each: the staged bytes' and the urgent one.
    for (int successes : {0, 1}) {
        SCOPED_TRACE(successes);
        Restart();
        const ByteVec staged = Bytes(50, 1);
        const ByteVec urgent = Bytes(10, 2);
        ASSERT_EQ(Write(staged), 50);
        MemoryFailAfter(successes, 100);
        Urgent(urgent);
        MemoryFailAfter(0, 0);
        // The flag has to be cleared on the failure paths too, or it would stay set after the
        // call.
        EXPECT_EQ(gbUrgentMode, 0);
        const ByteVec stream = Stream();
        // The staged bytes survive; the urgent ones are either all kept behind
        // them or not taken at all.
        ASSERT_GE(stream.size(), staged.size());
        EXPECT_EQ(Head(stream, staged.size()), staged);
        // Exactly 50 or all 60 bytes are allowed. A stream of 55, for example, would mean that
        // part of the urgent data was kept with no result to tell the caller.
        EXPECT_TRUE(stream.size() == 50 || stream == Join(staged, urgent));
        ExpectConsecutiveNumbers();
        EXPECT_TRUE(session_.Written().empty()) << "no urgent segment was queued, none may go out";
    }
}

}  // namespace
