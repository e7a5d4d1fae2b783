// One receive pass at a time: what each packet draws as an answer, what it
// changes in the slot, and when the pass tells the worker to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/recv_worker.h"
#include "protocol/segment_queue.h"
#include "state/memory.h"
#include "support/fault_injection.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// The whole text expected on stdout for a packet with the wrong magic. Tests compare it for
// equality with the captured output, so one stray character, or the line printed twice, fails
// them.
const char kInvalidLine[] = "Invalid ZORV packet@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n";

// Runs RecvHandleRead on a prepared slot, one call per received packet, without a worker thread. A
// test feeds a packet, then looks at the packets the session recorded, at the slot's lists and
// counters, and at the traces.
class RecvDispatchTest : public PreparedSlotTest {
  protected:
    // The read delivered n bytes of packet (the rest of the buffer is zero).
    bool FeedN(const ByteVec &packet, int n) {
        // The copy below does not check bounds, so a packet must fit in ZORV_PACKET_BUF. The zero
        // fill lets n exceed the packet: a 30-byte packet can be fed as a read of 40.
        ByteVec buffer(ZORV_PACKET_BUF, 0);
        std::copy(packet.begin(), packet.end(), buffer.begin());
        // True tells the worker to end, false tells it to go on with the next read.
        return RecvHandleRead(id_, n, buffer.data());
    }
    bool Feed(const ByteVec &packet) { return FeedN(packet, static_cast<int>(packet.size())); }

    // Takes the recorded packets out of the session, so a second call returns just what was
    // written since the first. Every packet must be a bare 20-byte header on this slot's channel.
    std::vector<WireFields> Answers() {
        std::vector<WireFields> out;
        for (const RecordedPacket &p : session_.TakeWritten()) {
            EXPECT_EQ(p.chid, chid_);
            EXPECT_EQ(p.bytes.size(), 20u) << "answers carry no payload";
            // A packet shorter than a header has already failed the check above, and is skipped so
            // that ParsePacket never gets less than 20 bytes.
            if (p.bytes.size() >= 20) out.push_back(ParsePacket(p.bytes));
        }
        return out;
    }

    // Gives the types in the order they were written. It drains the session through Answers(), so
    // a test cannot call both for the same packets.
    std::vector<uint8_t> AnswerTypes() {
        std::vector<uint8_t> types;
        for (const WireFields &f : Answers()) types.push_back(f.type);
        return types;
    }

    std::string Msg(const std::string &tail) const {
        return "[_ZORVThreadRecv " + std::to_string(id_) + "] " + tail;
    }

    // Puts a segment on the send list as if it were waiting for its acknowledgement. Call it in
    // ascending sequence order to get the list the tests describe.
    void QueueSend(uint32_t low, uint16_t len, uint8_t type = ZORV_MSG_DATA) {
        PacketHeader h = MakeHeader(type);
        h.DataLen = len;
        h.Seq = {low, 0};
        const ByteVec payload = Bytes(len);
        SegmentNode *head =
            Locked([&] { return SendList_Append(h, id_, slot().sendList, payload.data()); });
        // Checked before the assignment, so a failed append does not replace the list with null.
        // The assertion leaves this helper but not the test that called it.
        ASSERT_NE(head, nullptr);
        slot().sendList = head;
    }

    // Walks the received list from its head, so the result shows both what is held and in which
    // order. The high word is left out.
    std::vector<uint32_t> RecvLows() const {
        std::vector<uint32_t> out;
        for (const SegmentNode *n = Slot(id_).recvList; n != nullptr; n = n->pNext) {
            out.push_back(n->Header.Seq.Low);
        }
        return out;
    }

    std::vector<uint8_t> SendTypes() const {
        std::vector<uint8_t> out;
        for (const SegmentNode *n = Slot(id_).sendList; n != nullptr; n = n->pNext) {
            out.push_back(n->Header.MsgType);
        }
        return out;
    }

    // Gives each row of a table a fresh slot within one test. The tear-down comes first to pair
    // with the set-up the framework has already done, and the final set-up is paired with the
    // framework's own tear-down.
    void Restart() {
        PreparedSlotTest::TearDown();
        PreparedSlotTest::SetUp();
    }
};

ByteVec Fin() {
    return ControlPacket(ZORV_MSG_FIN, 0xFFFFFFFFu, 0xFFFFFFFFu);
}
ByteVec FinAck() {
    return ControlPacket(ZORV_MSG_FIN_ACK, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- acknowledgement rule

struct TypeCase {
    const char *name;
    ByteVec packet;
    int answer;  // the answer's type, or -1 for none
    // The test starts the watchdog at 3, so a reload shows as 10 and no reload as 3.
    bool reloadsWatchdog;
};

TEST_F(RecvDispatchTest, EachTypeDrawsItsAnswerAndReloadsTheWatchdogOrNot) {
    // The data acknowledgements name sequence 4 while nothing is queued, so their rows also show
    // that the reload does not depend on finding a segment. FIN and FIN_ACK are the two types here
    // that leave the watchdog alone.
    const TypeCase cases[] = {
        {"heartbeat", ControlPacket(ZORV_MSG_HEARTBIT), ZORV_MSG_HEARTBIT_ACK, true},
        {"data", DataPacket(ZORV_MSG_DATA, 0, Bytes(3)), ZORV_MSG_DATA_ACK, true},
        {"urgent data", DataPacket(ZORV_MSG_URGENT_DATA, 0, Bytes(3)), ZORV_MSG_URGENT_DATA_ACK,
         true},
        {"fin", Fin(), ZORV_MSG_FIN_ACK, false},
        {"heartbeat ack", ControlPacket(ZORV_MSG_HEARTBIT_ACK), -1, true},
        {"data ack", ControlPacket(ZORV_MSG_DATA_ACK, 4), -1, true},
        {"urgent data ack", ControlPacket(ZORV_MSG_URGENT_DATA_ACK, 4), -1, true},
        {"fin ack", FinAck(), -1, false},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // A value other than 0 and 10, so that a reload, a reset and no change can be told apart.
        slot().bWdtHeartBit = 3;
        EXPECT_FALSE(Feed(c.packet));
        const std::vector<WireFields> answers = Answers();
        if (c.answer < 0) {
            EXPECT_TRUE(answers.empty());
        } else {
            // Must stop the test here if it fails, because answers[0] is read below.
            ASSERT_EQ(answers.size(), 1u);
            // The answer echoes the header with the acknowledging type and no payload.
            WireFields expected = ParsePacket(c.packet);
            expected.type = static_cast<uint8_t>(c.answer);
            expected.dataLen = 0;
            // Comparing the rebuilt packets checks the header fields in one step, including those
            // a test might forget to name.
            EXPECT_EQ(BuildPacket(answers[0]), BuildPacket(expected));
        }
        EXPECT_EQ(slot().bWdtHeartBit, c.reloadsWatchdog ? 10 : 3);
    }
}

TEST_F(RecvDispatchTest, HeartbeatOfAnyVersionIsAnsweredWithThatVersion) {
    WireFields f;
    f.type = ZORV_MSG_HEARTBIT;
    // Version, tick and a reserved byte get unusual values, so an answer built from defaults
    // instead of from the received header would fail.
    f.version = 7;
    f.tick = 5;
    f.reserved[1] = 0x42;
    EXPECT_FALSE(Feed(BuildPacket(f)));
    const std::vector<WireFields> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, ZORV_MSG_HEARTBIT_ACK);
    EXPECT_EQ(answers[0].version, 7);
    EXPECT_EQ(answers[0].tick, 5);
    EXPECT_EQ(answers[0].reserved[1], 0x42);
    EXPECT_EQ(slot().bWdtHeartBit, 10);
    EXPECT_TRUE(HasTrace(2, Msg("ZORV_MSG_HEARTBIT!")));
}

// ---------------------------------------------------------------- data segments

TEST_F(RecvDispatchTest, DataIsAcknowledgedAndStoredWithItsPayload) {
    // 300 does not fit in one byte, so a length cut to 8 bits would be noticed: it would come out
    // as 44.
    const ByteVec payload = Bytes(300, 8);
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 5, payload)));
    const std::vector<WireFields> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, ZORV_MSG_DATA_ACK);
    EXPECT_EQ(answers[0].seqLow, 5u);
    EXPECT_EQ(answers[0].dataLen, 0);
    // Also guards the pointer below, which would be null if nothing had been stored.
    ASSERT_EQ(RecvLows(), (std::vector<uint32_t>{5}));
    const SegmentNode *n = slot().recvList;
    EXPECT_EQ(n->Header.DataLen, 300);
    EXPECT_EQ(ByteVec(n->pData, n->pData + 300), payload);
    // The counter holds payload bytes without the 20-byte header.
    EXPECT_EQ(slot().nRecvQueueBytes, 300u);
    EXPECT_TRUE(HasTrace(3, Msg("ZORV_MSG_DATA[5]!")));
}

// A repeat can mean that the first answer got lost, so it has to be answered again or the peer
// would go on resending. The byte counter must stay at 40 and not grow to 80.
TEST_F(RecvDispatchTest, DuplicateDataIsAcknowledgedAgainAndHeldOnce) {
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 0, Bytes(40))));
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 0, Bytes(40))));
    EXPECT_EQ(AnswerTypes(), (std::vector<uint8_t>{ZORV_MSG_DATA_ACK, ZORV_MSG_DATA_ACK}));
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(slot().nRecvQueueBytes, 40u);
}

struct RecvSeqCase {
    const char *name;
    SeqNo recvSeq;
    SeqNo seq;
    // Whether the segment ends up on the received list. The acknowledgement is expected in either
    // case.
    bool stored;
};

TEST_F(RecvDispatchTest, SegmentsBelowRecvSeqAreAcknowledgedButNotStored) {
    // The high word decides first, and the low word counts when the high words are equal. {0, 1}
    // is therefore above {0xEFFFFFF0, 0} although its low word is smaller, and {0xF0000000, 0} is
    // below {0, 1}. Comparing low words alone would get both of the last rows wrong.
    const RecvSeqCase cases[] = {
        {"below", {3, 0}, {2, 0}, false},
        {"equal", {3, 0}, {3, 0}, true},
        {"above", {3, 0}, {9, 0}, true},
        {"higher high with lower low", {0xEFFFFFF0u, 0}, {0, 1}, true},
        {"lower high with higher low", {0, 1}, {0xF0000000u, 0}, false},
    };
    for (const RecvSeqCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        slot().RecvSeq = c.recvSeq;
        EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, c.seq.Low, Bytes(10), c.seq.High)));
        // A segment below RecvSeq has been read already, so the peer must still hear that it
        // arrived.
        EXPECT_EQ(AnswerTypes(), (std::vector<uint8_t>{ZORV_MSG_DATA_ACK}));
        EXPECT_EQ(slot().recvList != nullptr, c.stored);
        EXPECT_EQ(slot().nRecvQueueBytes, c.stored ? 10u : 0u);
    }
}

// The segments arrive as 0, 2, 1 and must be held as 0, 1, 2. Urgency changes the type of the
// answer but gives no place at the front of the list.
TEST_F(RecvDispatchTest, UrgentDataIsQueuedBySeqAmongOrdinaryData) {
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 0, Bytes(5))));
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 2, Bytes(5))));
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_URGENT_DATA, 1, Bytes(5))));
    EXPECT_EQ(AnswerTypes(), (std::vector<uint8_t>{ZORV_MSG_DATA_ACK, ZORV_MSG_DATA_ACK,
                                                   ZORV_MSG_URGENT_DATA_ACK}));
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(slot().recvList->pNext->Header.MsgType, ZORV_MSG_URGENT_DATA);
}

TEST_F(RecvDispatchTest, SegmentThatCannotBeStoredIsNotAcknowledgedSoThePeerResendsIt) {
    // Allocations fail from here until the call with (0, 0). Both data types are tried, since each
    // draws its own kind of answer.
    MemoryFailAfter(0, 100);
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 0, Bytes(20))));
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_URGENT_DATA, 1, Bytes(20))));
    MemoryFailAfter(0, 0);
    // This holds because the answer depends on the insert having succeeded. Acknowledging first
    // would let the peer drop a segment that was never kept.
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(slot().recvList, nullptr);
    EXPECT_EQ(slot().nRecvQueueBytes, 0u);

    // The resent copy is stored and acknowledged.
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 0, Bytes(20))));
    EXPECT_EQ(AnswerTypes(), (std::vector<uint8_t>{ZORV_MSG_DATA_ACK}));
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{0}));
}

// Neither case needs a new node, so a failing allocator must not hold back the answer. Treating
// "nothing inserted" as "out of memory" would break this.
TEST_F(RecvDispatchTest, DuplicatesAndOldSegmentsAreAcknowledgedEvenWithoutMemory) {
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 4, Bytes(20))));
    slot().RecvSeq = {2, 0};
    // Discards the answer to the set-up segment, so that the check below sees the two later ones
    // alone.
    session_.TakeWritten();
    MemoryFailAfter(0, 100);
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 4, Bytes(20))));  // held already
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 1, Bytes(20))));  // read already
    MemoryFailAfter(0, 0);
    EXPECT_EQ(AnswerTypes(), (std::vector<uint8_t>{ZORV_MSG_DATA_ACK, ZORV_MSG_DATA_ACK}));
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{4}));
}

// ---------------------------------------------------------------- acknowledgements

TEST_F(RecvDispatchTest, DataAcknowledgementsTakeTheirSegmentOffTheSendList) {
    // The queue starts with 100 + 200 + 300 = 600 bytes. Acknowledging 1 leaves 400, and
    // acknowledging 0 then leaves 300. Taking the middle segment first shows that the match is by
    // sequence and not by position.
    QueueSend(0, 100);
    QueueSend(1, 200, ZORV_MSG_URGENT_DATA);
    QueueSend(2, 300);
    slot().bWdtHeartBit = 1;
    EXPECT_FALSE(Feed(ControlPacket(ZORV_MSG_URGENT_DATA_ACK, 1)));
    EXPECT_EQ(slot().ListCount, 2u);
    EXPECT_EQ(slot().nSendQueueBytes, 400u);
    EXPECT_EQ(slot().nAckCount, 1);
    EXPECT_EQ(slot().bWdtHeartBit, 10);
    // The acknowledgement for urgent data is traced under the same name as the one for ordinary
    // data.
    EXPECT_TRUE(HasTrace(3, Msg("ZORV_MSG_DATA_ACK[1]!")));
    EXPECT_FALSE(Feed(ControlPacket(ZORV_MSG_DATA_ACK, 0)));
    EXPECT_EQ(slot().ListCount, 1u);
    EXPECT_EQ(slot().nSendQueueBytes, 300u);
    EXPECT_EQ(slot().nAckCount, 2);
    EXPECT_EQ(slot().sendList->Header.Seq.Low, 2u);
    EXPECT_TRUE(Answers().empty()) << "acknowledgements are never answered";
}

// A late or repeated acknowledgement finds no segment, yet it still proves that the peer is alive.
// The queue stays as it was, while the count and the watchdog move.
TEST_F(RecvDispatchTest, AcknowledgementForAnAbsentSegmentStillCountsAndReloads) {
    QueueSend(0, 100);
    slot().bWdtHeartBit = 2;
    EXPECT_FALSE(Feed(ControlPacket(ZORV_MSG_DATA_ACK, 7)));
    EXPECT_EQ(slot().ListCount, 1u);
    EXPECT_EQ(slot().nSendQueueBytes, 100u);
    EXPECT_EQ(slot().nAckCount, 1);
    EXPECT_EQ(slot().bWdtHeartBit, 10);
}

TEST_F(RecvDispatchTest, AckCountStopsAtItsLargestValue) {
    // One below the 16-bit limit: the first acknowledgement reaches 65535, and the second would
    // wrap to 0 if the count did not stop there.
    slot().nAckCount = 65534;
    EXPECT_FALSE(Feed(ControlPacket(ZORV_MSG_DATA_ACK, 0)));
    EXPECT_EQ(slot().nAckCount, 65535);
    EXPECT_FALSE(Feed(ControlPacket(ZORV_MSG_URGENT_DATA_ACK, 1)));
    EXPECT_EQ(slot().nAckCount, 65535);
}

// ---------------------------------------------------------------- close handshake

struct CloseOrderCase {
    const char *name;
    bool finFirst;
};

// Runs the same handshake in both orders, since FIN and FIN_ACK can arrive either way round.
class RecvCloseTest : public RecvDispatchTest,
                      public ::testing::WithParamInterface<CloseOrderCase> {};

TEST_P(RecvCloseTest, BothFinBitsSendExactlyOneQuitAndEndTheWorker) {
    const bool finFirst = GetParam().finFirst;
    // Our own FIN is queued, all data before it acknowledged.
    slot().sendList = Locked([&] { return __Queue_FIN(id_, slot().sendList); });
    ASSERT_EQ(slot().ListCount, 1u);

    // One half of the pair sets one flag bit and keeps the worker going. FIN also sets bRemoteFin
    // and leaves our own FIN queued; FIN_ACK takes our FIN off the list, so ListCount falls from 1
    // to 0.
    EXPECT_FALSE(Feed(finFirst ? Fin() : FinAck()));
    EXPECT_EQ(slot().bRecvStop, 0);
    EXPECT_EQ(slot().bFinFlags, finFirst ? ZORV_FIN_RECEIVED : ZORV_FIN_ACKED);
    EXPECT_EQ(slot().bRemoteFin, finFirst ? 1 : 0);
    EXPECT_EQ(slot().ListCount, finFirst ? 1u : 0u);

    // The second half completes both bits, so this same pass sends the QUIT, sets bRecvStop and
    // returns true.
    EXPECT_TRUE(Feed(finFirst ? FinAck() : Fin()));
    EXPECT_EQ(slot().bRecvStop, 1);
    EXPECT_EQ(slot().bRemoteFin, 1);
    EXPECT_EQ(slot().bFinFlags, ZORV_FIN_RECEIVED | ZORV_FIN_ACKED);
    EXPECT_EQ(slot().sendList, nullptr);
    EXPECT_EQ(slot().ListCount, 0u);

    const std::vector<RecordedPacket> written = session_.TakeWritten();
    std::vector<ByteVec> quits;
    std::vector<uint8_t> types;
    for (const RecordedPacket &p : written) {
        // Byte 4 is the type, right after the four bytes of the magic. The raw packets are read
        // here because Answers() would fold all of them into parsed fields.
        types.push_back(p.bytes.at(4));
        if (p.bytes.at(4) == ZORV_MSG_QUIT) quits.push_back(p.bytes);
    }
    // In both orders: FIN is answered at once, FIN_ACK never; the QUIT follows
    // the answer of the packet that completes the pair.
    EXPECT_EQ(types, (std::vector<uint8_t>{ZORV_MSG_FIN_ACK, ZORV_MSG_QUIT}));
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_EQ(quits[0], ControlPacket(ZORV_MSG_QUIT));
    EXPECT_TRUE(HasTrace(2, Msg("ZORV_MSG_FIN!")));
    EXPECT_TRUE(HasTrace(2, Msg("ZORV_MSG_FIN_ACK!")));
    // The worker ends at the close of that pass, not through the stop-request test.
    EXPECT_FALSE(HasTrace(2, Msg("Force Stop flag is set!")));
}

INSTANTIATE_TEST_SUITE_P(Orders, RecvCloseTest,
                         ::testing::Values(CloseOrderCase{"FinThenFinAck", true},
                                           CloseOrderCase{"FinAckThenFin", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The second FIN sets a bit that is set already, so it must not pass for the missing FIN_ACK. Our
// FIN stays queued and no QUIT goes out.
TEST_F(RecvDispatchTest, RepeatedFinBeforeOurFinIsAckedOnlyDrawsAnotherFinAck) {
    slot().sendList = Locked([&] { return __Queue_FIN(id_, slot().sendList); });
    EXPECT_FALSE(Feed(Fin()));
    EXPECT_FALSE(Feed(Fin()));
    EXPECT_EQ(AnswerTypes(), (std::vector<uint8_t>{ZORV_MSG_FIN_ACK, ZORV_MSG_FIN_ACK}));
    EXPECT_EQ(slot().bFinFlags, ZORV_FIN_RECEIVED);
    EXPECT_EQ(slot().bRecvStop, 0);
    EXPECT_EQ(slot().ListCount, 1u);
}

TEST_F(RecvDispatchTest, FailedQuitStillEndsTheWorkerAndIsTracedOnlyAfterFinAck) {
    for (bool finFirst : {true, false}) {
        SCOPED_TRACE(finFirst ? "FIN then FIN_ACK" : "FIN_ACK then FIN");
        Restart();
        slot().sendList = Locked([&] { return __Queue_FIN(id_, slot().sendList); });
        EXPECT_FALSE(Feed(finFirst ? Fin() : FinAck()));
        // The failure is switched on after the first half, so it hits the writes of the completing
        // pass. When FIN comes second, that includes its FIN_ACK answer as well as the QUIT.
        session_.SetWriteResult(-5);
        EXPECT_TRUE(Feed(finFirst ? FinAck() : Fin()));
        session_.SetWriteResult(0);
        EXPECT_EQ(slot().bRecvStop, 1);
        // The two orders differ in the trace alone: the error line appears when FIN_ACK completes
        // the pair and is absent when FIN does. The return value and bRecvStop are the same for
        // both.
        EXPECT_EQ(HasTrace(0, "__Send_QUIT error!!!\n"), finFirst);
    }
}

struct QuitCase {
    const char *name;
    uint32_t magic;
    bool stopRequested;
    bool watchdogExpired;
};

// QUIT takes effect ahead of the magic check, and neither a pending stop request nor an expired
// watchdog hides it. Each row sets up one of these conditions, and all must end with the same slot
// state and the QUIT trace.
TEST_F(RecvDispatchTest, QuitEndsTheWorkerUnansweredWhateverItsMagic) {
    const QuitCase cases[] = {
        {"right magic", ZORV_MAGIC, false, false},
        {"wrong magic", 0x12345678u, false, false},
        {"stop already requested", ZORV_MAGIC, true, false},
        {"watchdog already expired", ZORV_MAGIC, false, true},
    };
    for (const QuitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        QueueSend(0, 10);
        slot().sendList = Locked([&] { return __Queue_FIN(id_, slot().sendList); });
        if (c.stopRequested) slot().bRecvStop = 1;
        if (c.watchdogExpired) {
            // An expired watchdog matters on an established channel, so setting the counter to 0
            // without this would not create the condition.
            Establish(2);
            slot().bWdtHeartBit = 0;
        }
        WireFields f;
        f.magic = c.magic;
        f.type = ZORV_MSG_QUIT;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Feed(BuildPacket(f)));
        // Empty even in the row with the wrong magic, where another type would have printed the
        // invalid-packet line.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(slot().bForceStop, 1);
        EXPECT_TRUE(session_.Written().empty());
        // Only our FIN goes; the data segment stays.
        EXPECT_EQ(SendTypes(), (std::vector<uint8_t>{ZORV_MSG_DATA}));
        EXPECT_EQ(slot().ListCount, 1u);
        EXPECT_TRUE(HasTrace(2, Msg("ZORV_MSG_QUIT!")));
    }
}

// ---------------------------------------------------------------- validation

TEST_F(RecvDispatchTest, WrongMagicPrintsTheLineOnceAndChangesNothing) {
    ByteVec bad = DataPacket(ZORV_MSG_DATA, 0, Bytes(10));
    // Spoils one byte of an otherwise valid packet, so the magic is the sole reason for the drop.
    bad[0] = 0x5B;
    slot().bWdtHeartBit = 4;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Feed(bad));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kInvalidLine);
    EXPECT_TRUE(session_.Written().empty());
    EXPECT_EQ(slot().recvList, nullptr);
    EXPECT_EQ(slot().nRecvQueueBytes, 0u);
    EXPECT_EQ(slot().bWdtHeartBit, 4);

    // The next packet is handled as usual.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Feed(DataPacket(ZORV_MSG_DATA, 0, Bytes(10))));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(AnswerTypes(), (std::vector<uint8_t>{ZORV_MSG_DATA_ACK}));
    EXPECT_EQ(RecvLows(), (std::vector<uint32_t>{0}));
}

// Both the magic and the length are wrong here. A bad length alone is dropped without output, so
// seeing the line shows which check ran first.
TEST_F(RecvDispatchTest, TheMagicIsCheckedBeforeTheLengths) {
    WireFields f;
    f.magic = 0;
    f.type = ZORV_MSG_DATA;
    f.dataLen = 2000;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Feed(BuildPacket(f)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kInvalidLine);
}

TEST_F(RecvDispatchTest, TypesWithoutAHandlerAreTracedAndDropped) {
    // The values of the nine types that have a handler. A type that gains a handler must be added
    // here, or the loop will expect it to be dropped.
    const uint8_t handled[] = {1, 2, 3, 4, 16, 65, 66, 67, 80};
    QueueSend(0, 10);
    slot().bWdtHeartBit = 4;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int t = 0; t <= 255; ++t) {
        const auto type = static_cast<uint8_t>(t);
        if (std::find(std::begin(handled), std::end(handled), type) != std::end(handled)) continue;
        SCOPED_TRACE(t);
        // Without this, the trace left by the previous type would satisfy the check for the
        // current one. The slot itself is not restarted, so changes would add up and show.
        Traces().clear();
        EXPECT_FALSE(Feed(DataPacket(type, 0, Bytes(4))));
        EXPECT_TRUE(HasTrace(2, Msg("MsgType Unknown!!")));
        EXPECT_TRUE(session_.Written().empty());
        EXPECT_EQ(slot().recvList, nullptr);
        EXPECT_EQ(slot().ListCount, 1u);
        EXPECT_EQ(slot().bWdtHeartBit, 4);
        EXPECT_EQ(slot().bFinFlags, 0);
        EXPECT_EQ(slot().bForceStop, 0);
    }
}

struct LengthCase {
    const char *name;
    ByteVec packet;
    int readLength;  // what the read returned
    // True if the packet must be stored and answered once, false if it must leave no mark on the
    // slot.
    bool accepted;
};

TEST_F(RecvDispatchTest, PacketsWhoseLengthsDoNotHoldAreDroppedUnanswered) {
    WireFields longHeartbeat;
    longHeartbeat.type = ZORV_MSG_HEARTBIT;
    longHeartbeat.dataLen = 5;
    const ByteVec full = DataPacket(ZORV_MSG_DATA, 0, Bytes(1280));
    const ByteVec tooLong = DataPacket(ZORV_MSG_DATA, 0, Bytes(1281));
    // A packet holds when DataLen is at most 1280 and 20 + DataLen is at most the bytes read. With
    // DataLen 10 the limit is 30: a read of 25 is dropped, a read of 40 is accepted with the
    // surplus ignored. The header must be complete before its type counts, so a QUIT cut to 19
    // bytes does not end the worker.
    const LengthCase cases[] = {
        {"largest segment", full, 1300, true},
        {"DataLen above 1280", tooLong, 1301, false},
        {"DataLen above the bytes read", DataPacket(ZORV_MSG_DATA, 0, Bytes(10)), 25, false},
        {"read one byte short of the payload", full, 1299, false},
        {"bytes beyond DataLen", DataPacket(ZORV_MSG_DATA, 0, Bytes(10)), 40, true},
        {"control packet claiming a payload it lacks", BuildPacket(longHeartbeat), 20, false},
        {"heartbeat cut below a header", ControlPacket(ZORV_MSG_HEARTBIT), 19, false},
        {"quit cut below a header", ControlPacket(ZORV_MSG_QUIT), 19, false},
        {"one byte", ControlPacket(ZORV_MSG_QUIT), 1, false},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(FeedN(c.packet, c.readLength));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(slot().bForceStop, 0);
        if (c.accepted) {
            EXPECT_EQ(session_.TakeWritten().size(), 1u);
            ASSERT_NE(slot().recvList, nullptr);
            // Taken from the stored header, so for the read of 40 bytes the comparison covers the
            // 10 payload bytes and not the 20 read.
            const uint16_t len = slot().recvList->Header.DataLen;
            EXPECT_EQ(slot().nRecvQueueBytes, len);
            EXPECT_EQ(ByteVec(slot().recvList->pData, slot().recvList->pData + len),
                      ByteVec(c.packet.begin() + 20, c.packet.begin() + 20 + len));
        } else {
            EXPECT_TRUE(session_.TakeWritten().empty());
            EXPECT_EQ(slot().recvList, nullptr);
            EXPECT_EQ(slot().bWdtHeartBit, 0);
        }
    }
}

// ---------------------------------------------------------------- read results and exits

struct ReadResultCase {
    int n;
    bool fatal;
    const char *trace;
};

TEST_F(RecvDispatchTest, FatalReadErrorsEndTheWorkerAndOthersDeliverNothing) {
    // Three codes end the worker and are kept in nLastError. Zero and the other negative results
    // mean that nothing was delivered in this pass, so the worker goes on and nLastError stays 0.
    const ReadResultCase cases[] = {
        {-22, true, "PELU_ER_SESSION_CLOSE_BY_REMOTE!"},
        {-23, true, "PELU_ER_REMOTE_TIMEOUT_DISCONNECT!"},
        {-14, true, "PELU_ER_CH_NOT_ON!"},
        {0, false, nullptr},
        {-1, false, nullptr},
        {-2, false, nullptr},
        {-15, false, nullptr},
        {-10000, false, nullptr},
    };
    for (const ReadResultCase &c : cases) {
        SCOPED_TRACE(c.n);
        Restart();
        // A buffer that holds a heartbeat from an earlier read must not be used.
        EXPECT_EQ(FeedN(ControlPacket(ZORV_MSG_HEARTBIT), c.n), c.fatal);
        EXPECT_EQ(slot().nLastError, c.fatal ? c.n : 0);
        EXPECT_TRUE(session_.Written().empty());
        EXPECT_EQ(slot().bWdtHeartBit, 0);
        if (c.fatal) {
            EXPECT_TRUE(HasTrace(2, Msg(c.trace)));
        }
    }
}

// The stop request is honoured before a data packet is looked at, so there is no answer, no stored
// segment and no watchdog reload.
TEST_F(RecvDispatchTest, StopRequestDropsThePacketUnanswered) {
    slot().bRecvStop = 1;
    EXPECT_TRUE(Feed(DataPacket(ZORV_MSG_DATA, 0, Bytes(10))));
    EXPECT_TRUE(session_.Written().empty());
    EXPECT_EQ(slot().recvList, nullptr);
    EXPECT_EQ(slot().bWdtHeartBit, 0);
    EXPECT_TRUE(HasTrace(2, Msg("Force Stop flag is set!")));
}

struct WatchdogCase {
    const char *name;
    bool established;
    // Signed, because a counter that has gone below zero must count as expired too.
    int8_t watchdog;
    int n;  // read result: a heartbeat's length, or "nothing arrived"
    bool exits;
};

TEST_F(RecvDispatchTest, ExpiredWatchdogEndsAnEstablishedChannelOnly) {
    // While the channel is opening, a watchdog of 0 means nothing. Once it is established, 0 or
    // less ends the worker even with a heartbeat in hand, because the test comes before the
    // reload. At 1 the heartbeat is still in time: it is answered and the counter goes back to 10.
    const WatchdogCase cases[] = {
        {"opening, watchdog 0, heartbeat", false, 0, 20, false},
        {"opening, watchdog 0, nothing read", false, 0, -1, false},
        {"established, watchdog 0, heartbeat", true, 0, 20, true},
        {"established, watchdog negative, heartbeat", true, -3, 20, true},
        {"established, watchdog 0, nothing read", true, 0, -1, true},
        {"established, watchdog 1, heartbeat", true, 1, 20, false},
    };
    for (const WatchdogCase &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        if (c.established) Establish(2);
        slot().bWdtHeartBit = c.watchdog;
        EXPECT_EQ(FeedN(ControlPacket(ZORV_MSG_HEARTBIT), c.n), c.exits);
        EXPECT_EQ(HasTrace(2, Msg("bWdtHeartBit timeout!")), c.exits);
        // An answer needs both a worker that goes on and a packet that arrived. The opening row
        // with a read result of -1 therefore expects neither an exit nor an answer.
        const bool answered = !c.exits && c.n > 0;
        EXPECT_EQ(session_.TakeWritten().size(), answered ? 1u : 0u);
        if (answered) {
            EXPECT_EQ(slot().bWdtHeartBit, 10);
        }
    }
}

}  // namespace
