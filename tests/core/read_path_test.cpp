// The read path: the entry results, handing out the stream in order through
// the read buffer, the time limits of the wait, and the end of the stream.
#include "core/read_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "ZORVAPIs.h"
#include "protocol/segment_queue.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

using ByteVec = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The payload of segment n: recognisable bytes of a chosen length.
ByteVec PayloadOf(uint32_t n, size_t len) {
    // The second argument differs from segment to segment (1, 18, 35 and 52 for segments 0 to 3),
    // so swapped or repeated segments show up in a comparison. The cast wraps at 256: segment 15
    // gets 0.
    return Bytes(len, static_cast<uint8_t>(17 * n + 1));
}

// The first argument is taken by value and extended, so the caller's vector stays as it was.
ByteVec Join(ByteVec a, const ByteVec &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the bytes from "from" up to but not including "to": 2 and 5 give three bytes. Neither
// bound is checked, so "to" must not exceed the size.
ByteVec Slice(const ByteVec &v, size_t from, size_t to) {
    return ByteVec(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
}

// The test thread plays the receive worker: Deliver puts segments on recvList, Read takes bytes
// out through ZORV_Read, and the thread states change only when a test sets them. That is why the
// tests can read slot fields without the data lock.
class ReadPathTest : public PreparedSlotTest {
  protected:
    void SetUp() override {
        PreparedSlotTest::SetUp();
        Establish(2);
    }
    // Gives each row of a table a fresh slot within one test. A slot reference taken before this
    // call must not be used after it, since the teardown gives the old slot up.
    void Restart() {
        TearDown();
        SetUp();
    }

  public:
    // As the receive worker stores a segment.
    void Deliver(uint32_t n, size_t len) {
        // This vector is gone when the function returns while the segment stays queued, so the
        // list has to hold its own copy of the bytes.
        const ByteVec payload = PayloadOf(n, len);
        PacketHeader h = MakeHeader(ZORV_MSG_DATA);
        h.DataLen = static_cast<uint16_t>(len);
        // Numbers may arrive in any order. A segment is ready only when its number equals the
        // slot's RecvSeq, which starts at 0.
        h.Seq = {n, 0};
        slot().recvList =
            Locked([&] { return RecvList_Insert(h, id_, slot().recvList, payload.data()); });
    }

  protected:
    // A read result with the bytes it copied.
    struct Result {
        // A positive value is the number of bytes delivered, anything else an error code with no
        // bytes.
        int code;
        ByteVec bytes;
    };
    Result Read(uint32_t size, int32_t timeout = 0) {
        // Sixteen spare bytes and a fill pattern reveal a write past the result. If Read(100)
        // returns 40, bytes 40 to 115 must still hold the pattern, and after an error the whole
        // buffer must.
        ByteVec buffer(size + 16, 0xEE);
        const int r = ZORV_Read(id_, reinterpret_cast<char *>(buffer.data()), size, timeout);
        Result out{r, {}};
        if (r > 0) out.bytes.assign(buffer.begin(), buffer.begin() + r);
        // Nothing is written beyond the bytes reported.
        for (size_t i = r > 0 ? static_cast<size_t>(r) : 0; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xEE) << "byte " << i << " written beyond the result";
        }
        return out;
    }

    // Lists the sequence numbers in queue order, so one comparison checks both what is left and
    // how it is sorted.
    std::vector<uint32_t> RecvLows() const {
        std::vector<uint32_t> out;
        for (const SegmentNode *n = Slot(id_).recvList; n != nullptr; n = n->pNext) {
            out.push_back(n->Header.Seq.Low);
        }
        return out;
    }
};

// ---------------------------------------------------------------- entry results

struct EntryCase {
    const char *name;
    // Changes the fresh slot before the read. The functions reach Deliver through a plain
    // ReadPathTest reference, which is why it is public: protected access would not allow that
    // from a test's own class.
    std::function<void(ReadPathTest &, ChannelSlot &)> setup;
    int expected;  // an error code, or the number of bytes delivered
};

TEST_F(ReadPathTest, EntryTestsDecideInTheirOrder) {
    const auto deliver = [](uint32_t n, size_t len) {
        return [n, len](ReadPathTest &t, ChannelSlot &) { t.Deliver(n, len); };
    };
    // Imitates a segment 0 that was loaded and read up to pos. The len - pos unread bytes still
    // count as queued, and RecvSeq is 1 because loading has already moved it on.
    const auto loaded = [](uint16_t len, uint16_t pos) {
        return [len, pos](ReadPathTest &, ChannelSlot &s) {
            std::memset(s.pReadBuf, 0x33, len);
            s.nReadLen = len;
            s.nReadPos = pos;
            s.RecvSeq = {1, 0};
            s.nRecvQueueBytes = static_cast<uint32_t>(len - pos);
        };
    };
    const EntryCase cases[] = {
        {"nothing there, worker running", [](ReadPathTest &, ChannelSlot &) {}, ZORV_ER_TIMEOUT},
        {"nothing there, worker ended",
         [](ReadPathTest &, ChannelSlot &s) { s.bRecvThreadState = ZORV_THREAD_ENDED; },
         ZORV_ER_CHANNEL_STOPPED},
        {"nothing there, worker only started",
         [](ReadPathTest &, ChannelSlot &s) { s.bRecvThreadState = ZORV_THREAD_STARTED; },
         ZORV_ER_CHANNEL_STOPPED},
        {"peer finished, worker running", [](ReadPathTest &, ChannelSlot &s) { s.bRemoteFin = 1; },
         ZORV_ER_END_OF_DATA},
        {"peer finished, worker ended",
         [](ReadPathTest &, ChannelSlot &s) {
             // With both conditions set the ended worker decides, so it has to be tested before
             // the peer's FIN.
             s.bRemoteFin = 1;
             s.bRecvThreadState = ZORV_THREAD_ENDED;
         },
         ZORV_ER_CHANNEL_STOPPED},
        {"gap after the worker ended",
         [](ReadPathTest &t, ChannelSlot &s) {
             // Segment 0 is missing and no worker is left to receive it, so waiting could not
             // help.
             t.Deliver(1, 10);
             s.bRecvThreadState = ZORV_THREAD_ENDED;
         },
         ZORV_ER_CHANNEL_STOPPED},
        {"gap after the worker ended, unread bytes in the buffer",
         [loaded](ReadPathTest &t, ChannelSlot &s) {
             // Bytes 4 to 9 are unread and segment 1 is missing. With the worker ended, the gap
             // decides the result ahead of the six unread bytes.
             loaded(10, 4)(t, s);
             t.Deliver(2, 10);
             s.bRecvThreadState = ZORV_THREAD_ENDED;
         },
         ZORV_ER_CHANNEL_STOPPED},
        {"next segment ready after the worker ended",
         [](ReadPathTest &t, ChannelSlot &s) {
             // Segment 0 is the next in order, so an ended worker does not stop it from being
             // delivered.
             t.Deliver(0, 10);
             s.bRecvThreadState = ZORV_THREAD_ENDED;
         },
         10},
        {"unread bytes after the worker ended",
         [loaded](ReadPathTest &t, ChannelSlot &s) {
             // The same six unread bytes without a gap behind them are delivered: 10 - 4 = 6.
             loaded(10, 4)(t, s);
             s.bRecvThreadState = ZORV_THREAD_ENDED;
         },
         6},
        {"unread bytes after the peer finished",
         [loaded](ReadPathTest &t, ChannelSlot &s) {
             loaded(10, 7)(t, s);
             s.bRemoteFin = 1;
         },
         3},
        {"segment ready after the peer finished",
         [](ReadPathTest &t, ChannelSlot &s) {
             t.Deliver(0, 12);
             s.bRemoteFin = 1;
         },
         12},
        {"segment ready", deliver(0, 20), 20},
        {"segment not yet in order", deliver(1, 20), ZORV_ER_TIMEOUT},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // slot() is called after the restart, so the setup works on the new slot.
        c.setup(*this, slot());
        // 100 is more than any row has ready, so the result is the full amount that could be
        // delivered. A time limit of 0 makes it a single attempt.
        EXPECT_EQ(Read(100).code, c.expected);
    }
}

TEST_F(ReadPathTest, BadChannelsAndArgumentsAreRefused) {
    char buffer[8];
    EXPECT_EQ(ZORV_Read(-1, buffer, 8, 0), ZORV_ER_INVALID_CHANNEL);
    EXPECT_EQ(ZORV_Read(8, buffer, 8, 0), ZORV_ER_INVALID_CHANNEL);  // the table size
    EXPECT_EQ(ZORV_Read(id_ + 1, buffer, 8, 0), ZORV_ER_INVALID_CHANNEL);
    // With a segment ready, a null buffer that got past the argument test would take it off the
    // list, and the last check would notice.
    Deliver(0, 10);
    EXPECT_EQ(ZORV_Read(id_, nullptr, 8, 0), ZORV_ER_INVALID_ARGUMENT);
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{0})) << "a refused read takes nothing";
}

TEST_F(ReadPathTest, ANullBufferWithoutASizeIsAnOrdinaryEmptyAttempt) {
    Deliver(0, 10);
    ASSERT_EQ(Read(4).code, 4);  // a segment is loaded, with bytes left
    // No byte can be copied for a size of 0, so the null pointer is not an error here. The unread
    // bytes do not turn the result into a success either.
    EXPECT_EQ(ZORV_Read(id_, nullptr, 0, 0), ZORV_ER_TIMEOUT);
    EXPECT_EQ(slot().nReadPos, 4);
    EXPECT_EQ(slot().nRecvQueueBytes, 6u);
}

// ---------------------------------------------------------------- the stream

TEST_F(ReadPathTest, ALargeRequestTakesEveryReadySegmentAndStopsAtAGap) {
    Deliver(0, 100);
    Deliver(1, 200);
    Deliver(3, 50);
    // The total includes segment 3, which cannot be read yet: 100 + 200 + 50.
    EXPECT_EQ(slot().nRecvQueueBytes, 350u);
    const Result first = Read(5000);
    EXPECT_EQ(first.code, 300);
    EXPECT_EQ(first.bytes, Join(PayloadOf(0, 100), PayloadOf(1, 200)));
    EXPECT_EQ(slot().RecvSeq.Low, 2u);
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{3}));
    // Only delivered bytes are subtracted: 350 - 300 leaves the 50 behind the gap.
    EXPECT_EQ(slot().nRecvQueueBytes, 50u);

    EXPECT_EQ(Read(5000).code, ZORV_ER_TIMEOUT);
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{3}));

    // The late segment closes the gap, so one request now gets both: 30 + 50 bytes.
    Deliver(2, 30);
    const Result second = Read(5000);
    EXPECT_EQ(second.bytes, Join(PayloadOf(2, 30), PayloadOf(3, 50)));
    EXPECT_EQ(slot().RecvSeq.Low, 4u);
    EXPECT_EQ(slot().nRecvQueueBytes, 0u);
}

TEST_F(ReadPathTest, SmallRequestsWalkThroughTheSegmentsWithoutLoadingEarly) {
    Deliver(0, 100);
    Deliver(1, 50);
    const ByteVec stream = Join(PayloadOf(0, 100), PayloadOf(1, 50));
    // One read in a row of four on the same slot. Each step depends on what the earlier ones left
    // behind.
    struct Step {
        uint32_t size;
        int result;
        uint32_t recvSeqAfter;  // RecvSeq moves when a segment is loaded
        uint32_t queuedAfter;
    };
    const Step steps[] = {
        {40, 40, 1, 110},  // loads segment 0
        {60, 60, 1, 50},   // exactly the rest of segment 0: segment 1 stays put
        {10, 10, 2, 40},   // loads segment 1
        {100, 40, 2, 0},   // the rest, fewer bytes than asked
    };
    size_t offset = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.size);
        const Result r = Read(st.size);
        // An ASSERT, because after a wrong count the offset and all later comparisons would be
        // meaningless.
        ASSERT_EQ(r.code, st.result);
        EXPECT_EQ(r.bytes, Slice(stream, offset, offset + static_cast<size_t>(st.result)));
        offset += static_cast<size_t>(st.result);
        EXPECT_EQ(slot().RecvSeq.Low, st.recvSeqAfter);
        // Falls from 150 to 110, 50, 40 and 0, by the bytes handed out and not when a segment is
        // loaded.
        EXPECT_EQ(slot().nRecvQueueBytes, st.queuedAfter);
    }
    EXPECT_EQ(RecvLows(), std::vector<uint32_t>{});
}

TEST_F(ReadPathTest, ARequestThatSpansSegmentsStartsWithTheBufferedRest) {
    Deliver(0, 100);
    ASSERT_EQ(Read(30).code, 30);
    Deliver(1, 100);
    // Takes the 70 bytes left of segment 0 and then 50 of segment 1, whose other half stays in the
    // buffer for the next call.
    const Result r = Read(120);
    EXPECT_EQ(r.code, 120);
    EXPECT_EQ(r.bytes, Join(Slice(PayloadOf(0, 100), 30, 100), Slice(PayloadOf(1, 100), 0, 50)));
    EXPECT_EQ(slot().nReadPos, 50);
    EXPECT_EQ(slot().nReadLen, 100);
}

TEST_F(ReadPathTest, AReadySegmentWithoutPayloadEndsThatAttempt) {
    Deliver(0, 0);
    Deliver(1, 10);
    // Loading the empty segment yields no bytes, and the attempt ends there although segment 1 is
    // ready. With no time limit to try again, that is a timeout.
    EXPECT_EQ(Read(100).code, ZORV_ER_TIMEOUT);
    // The empty segment has been used up all the same, otherwise the stream would stay stuck on
    // it.
    EXPECT_EQ(slot().RecvSeq.Low, 1u);
    EXPECT_EQ(Read(100).bytes, PayloadOf(1, 10));
}

TEST_F(ReadPathTest, FetchLoadsOnlyTheNextSegmentInOrder) {
    ChannelSlot &s = slot();
    // Pretends that four bytes are still unread. A fetch clears the buffer even when it finds
    // nothing, so its caller has to hand out the rest first.
    s.nReadLen = 7;
    s.nReadPos = 3;
    Locked([&] { return FetchReadSegment(id_); });  // nothing there: the buffer is emptied
    EXPECT_EQ(s.nReadLen, 0);
    EXPECT_EQ(s.nReadPos, 0);
    EXPECT_EQ(s.RecvSeq.Low, 0u);

    Deliver(1, 10);
    Locked([&] { return FetchReadSegment(id_); });  // not in order
    EXPECT_EQ(s.nReadLen, 0);
    EXPECT_EQ(s.RecvSeq.Low, 0u);
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{1}));

    Deliver(0, 25);
    Locked([&] { return FetchReadSegment(id_); });
    EXPECT_EQ(s.nReadLen, 25);
    EXPECT_EQ(s.nReadPos, 0);
    EXPECT_EQ(s.RecvSeq.Low, 1u);
    EXPECT_EQ(ByteVec(s.pReadBuf, s.pReadBuf + 25), PayloadOf(0, 25));
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{1}));
    // 10 + 25 bytes: the count drops only when a read copies bytes out.
    EXPECT_EQ(s.nRecvQueueBytes, 35u) << "loading is not delivering";
}

TEST_F(ReadPathTest, RecvSeqCarriesIntoTheHighWord) {
    ChannelSlot &s = slot();
    // The last low word before the carry: its successor is {0, 1}, so the low word does not run
    // through its full 32 bits.
    s.RecvSeq = {0xF0000000u, 0};
    PacketHeader h = MakeHeader(ZORV_MSG_DATA);
    h.DataLen = 4;
    const uint8_t last[4] = {1, 2, 3, 4};
    const uint8_t next[4] = {5, 6, 7, 8};
    h.Seq = {0, 1};
    // The later segment goes in first. Its low word is smaller, so the list has to compare the
    // high words before the low ones to put it second.
    s.recvList = Locked([&] { return RecvList_Insert(h, id_, s.recvList, next); });
    h.Seq = {0xF0000000u, 0};
    s.recvList = Locked([&] { return RecvList_Insert(h, id_, s.recvList, last); });
    EXPECT_EQ(Read(100).bytes, (ByteVec{1, 2, 3, 4, 5, 6, 7, 8}));
    // The first segment moves RecvSeq to {0, 1} and the second to {1, 1}.
    EXPECT_EQ(s.RecvSeq.Low, 1u);
    EXPECT_EQ(s.RecvSeq.High, 1u);
}

// ---------------------------------------------------------------- waiting

struct WaitCase {
    uint32_t size;
    int32_t timeout;
    int minElapsedMs;  // one 10 ms sleep per failed attempt
};

TEST_F(ReadPathTest, AnEmptyWaitLastsItsAttemptsAndTimesOut) {
    // A limit is counted in whole sleeps: 19 gives one and 25 gives two. A positive limit below 10
    // still gets one, while 0 and negative limits get none.
    const WaitCase cases[] = {
        {100, 0, 0},   {100, -1, 0},    {100, 5, 10}, {100, 19, 10},
        {100, 25, 20}, {100, 100, 100}, {0, 0, 0},    {0, 30, 30},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " timeout " << c.timeout);
        const auto start = Clock::now();
        EXPECT_EQ(Read(c.size, c.timeout).code, ZORV_ER_TIMEOUT);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // Only a lower bound is checked, because a busy machine may stretch any sleep.
        EXPECT_GE(elapsed.count(), c.minElapsedMs);
    }
}

TEST_F(ReadPathTest, ASizeOfZeroTakesNothingEvenWhenASegmentIsReady) {
    Deliver(0, 10);
    EXPECT_EQ(Read(0, 20).code, ZORV_ER_TIMEOUT);
    // The segment is not even loaded: RecvSeq has not moved, and the time limit of 20 ms ran out
    // with data ready.
    EXPECT_EQ(slot().RecvSeq.Low, 0u);
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(slot().nRecvQueueBytes, 10u);
}

TEST_F(ReadPathTest, ThePeersFinEndsTheWaitAtOnce) {
    // A gap that the FIN makes final: the entry tests let the call wait, and
    // the first empty attempt sees the FIN.
    Deliver(1, 10);
    slot().bRemoteFin = 1;
    const auto start = Clock::now();
    // The result is a timeout and not the end of data, because a segment is still queued behind
    // the gap.
    EXPECT_EQ(Read(100, 3000).code, ZORV_ER_TIMEOUT);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Half the limit leaves room for a slow machine and still cannot be met by a call that waits
    // the full 3000 ms.
    EXPECT_LT(elapsed.count(), 1500) << "the call ran towards its time limit";
}

// ---------------------------------------------------------------- end of the stream

TEST_F(ReadPathTest, AfterThePeersFinTheRestComesFirstThenEndOfDataThenStopped) {
    Deliver(0, 10);
    Deliver(1, 5);
    slot().bRemoteFin = 1;
    // All 10 bytes of segment 0 and the first 2 of segment 1. The FIN does not cut off what
    // arrived before it.
    EXPECT_EQ(Read(12).bytes, Join(PayloadOf(0, 10), Slice(PayloadOf(1, 5), 0, 2)));
    EXPECT_EQ(Read(100).bytes, Slice(PayloadOf(1, 5), 2, 5));
    EXPECT_EQ(Read(100).code, ZORV_ER_END_OF_DATA);
    // A time limit makes no difference here, as the entry tests answer before any waiting starts.
    EXPECT_EQ(Read(100, 50).code, ZORV_ER_END_OF_DATA);
    // Once the worker has ended, the same empty slot reports a stopped channel, so a caller sees
    // the end of data only while the worker still runs.
    slot().bRecvThreadState = ZORV_THREAD_ENDED;
    EXPECT_EQ(Read(100).code, ZORV_ER_CHANNEL_STOPPED);
}

}  // namespace
