// The wire format: sequence number order and counting, the header codec, and
// the exact bytes that each sender hands to the session library.
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/packet_senders.h"
#include "protocol/segment_queue.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// Checks the packet layer from the bottom up: ordering and counting of sequence numbers, then the
// twenty-byte header in both directions, then the complete packets that the senders write.
// Expected packets are mostly literal bytes, or come from BuildPacket, so an error shared by
// encoder and decoder cannot cancel itself out. The sender tests run on a prepared slot whose
// session records each write. A test calls a sender under the lock, then takes the recorded packet
// and compares it.
ByteVec Zeros(size_t n) {
    return ByteVec(n, 0);
}

// The head is taken by value and extended, so the caller's vector stays unchanged and a braced
// list can be passed directly.
ByteVec Concat(ByteVec head, const ByteVec &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// ---------------------------------------------------------------- SeqNo

struct CompareCase {
    const char *name;
    SeqNo a;
    SeqNo b;
    int expected;
};

// High decides first and Low only breaks ties, both unsigned: {0, 1} ranks above {0xF0000000, 0},
// and a Low of 0x80000000 ranks above 1, where a signed comparison would say the opposite. The FIN
// number has all bits set in both halves, so it sorts behind every number that counting produces.
TEST(SeqCompareTest, OrdersByHighThenLowAsUnsigned) {
    // SeqNo is {Low, High}.
    const CompareCase cases[] = {
        {"equal", {5, 7}, {5, 7}, 0},
        {"zero equals zero", {0, 0}, {0, 0}, 0},
        {"low decides when high is equal", {6, 7}, {5, 7}, 1},
        {"high beats a larger low", {0, 1}, {0xF0000000u, 0}, 1},
        {"low compares unsigned", {0x80000000u, 0}, {1, 0}, 1},
        {"high compares unsigned", {0, 0x80000000u}, {0, 1}, 1},
        {"a low above the counted range still loses to a higher high",
         {0xFFFFFFFFu, 0},
         {0, 1},
         -1},
        {"FIN above the largest counted number", ZORV_FIN_SEQ, {0xF0000000u, 0xFFFFFFFFu}, 1},
        {"FIN above a number with a lower high", ZORV_FIN_SEQ, {0xFFFFFFFFu, 0xFFFFFFFEu}, 1},
        {"FIN equals itself", ZORV_FIN_SEQ, ZORV_FIN_SEQ, 0},
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SeqCompare(c.a, c.b), c.expected);
        // The comparison is a total order: swapping the operands flips it.
        EXPECT_EQ(SeqCompare(c.b, c.a), -c.expected);
    }
}

struct IncrementCase {
    const char *name;
    SeqNo before;
    SeqNo after;
};

// Low counts from 0 up to and including 0xF0000000, and the next step sets it to 0 and raises
// High: {0xF0000000, 41} becomes {0, 42}. Counting therefore never gives a Low of 0xFFFFFFFF,
// which keeps the FIN number apart from data. After the very last number both halves start again
// at zero.
TEST(SeqIncrementTest, CarriesIntoHighAfterTheLastLowValue) {
    const IncrementCase cases[] = {
        {"first step", {0, 0}, {1, 0}},
        {"plain step keeps high", {7, 3}, {8, 3}},
        {"reaches the last low value", {0xEFFFFFFFu, 0}, {0xF0000000u, 0}},
        {"carries after the last low value", {0xF0000000u, 0}, {0, 1}},
        {"carry keeps counting high", {0xF0000000u, 41}, {0, 42}},
        {"high wraps to zero", {0xF0000000u, 0xFFFFFFFFu}, {0, 0}},
    };
    for (const IncrementCase &c : cases) {
        SCOPED_TRACE(c.name);
        SeqNo s = c.before;
        SeqIncrement(&s);
        EXPECT_EQ(s.Low, c.after.Low);
        EXPECT_EQ(s.High, c.after.High);
    }
}

// ---------------------------------------------------------------- header codec

TEST(HeaderCodecTest, EncodesEveryFieldLittleEndianAtItsOffset) {
    // The bytes inside each wide field differ, so a swapped byte order shows: DataLen 0x0504 must
    // come out as 04 05 and Low 0x0C0B0A09 as 09 0A 0B 0C. Low precedes High on the wire.
    PacketHeader h{};
    h.Magic = ZORV_MAGIC;
    h.MsgType = 0x10;
    h.Version = 0x07;
    h.DataLen = 0x0504;
    h.Seq = {0x0C0B0A09u, 0x100F0E0Du};
    h.Tick = 0x11;
    h.Reserved[0] = 0x12;
    h.Reserved[1] = 0x13;
    h.Reserved[2] = 0x14;
    uint8_t out[ZORV_HEADER_SIZE];
    EncodeHeader(h, out);
    const ByteVec expected = {0x5A, 0x97, 0xC2, 0xF1, 0x10, 0x07, 0x04, 0x05, 0x09, 0x0A,
                              0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
    EXPECT_EQ(ByteVec(out, out + ZORV_HEADER_SIZE), expected);
}

TEST(HeaderCodecTest, DecodesWhatTheIndependentBuilderWrites) {
    // The magic, type and version are arbitrary here and decoding must still succeed. DecodeHeader
    // only splits the bytes into fields, so judging the magic is left to its callers.
    WireFields f;
    f.magic = 0x01020304u;
    f.type = 66;
    f.version = 9;
    f.dataLen = 1280;
    f.seqLow = 0xF0000000u;
    f.seqHigh = 0xDEADBEEFu;
    f.tick = 200;
    f.reserved[0] = 1;
    f.reserved[1] = 2;
    f.reserved[2] = 3;
    const ByteVec wire = BuildPacket(f);
    PacketHeader h{};
    ASSERT_TRUE(DecodeHeader(wire.data(), wire.size(), &h));
    EXPECT_EQ(h.Magic, f.magic);
    EXPECT_EQ(h.MsgType, f.type);
    EXPECT_EQ(h.Version, f.version);
    EXPECT_EQ(h.DataLen, f.dataLen);
    EXPECT_EQ(h.Seq.Low, f.seqLow);
    EXPECT_EQ(h.Seq.High, f.seqHigh);
    EXPECT_EQ(h.Tick, f.tick);
    EXPECT_EQ(h.Reserved[0], 1);
    EXPECT_EQ(h.Reserved[1], 2);
    EXPECT_EQ(h.Reserved[2], 3);
    // And back: the round trip reproduces the wire bytes.
    uint8_t again[ZORV_HEADER_SIZE];
    EncodeHeader(h, again);
    EXPECT_EQ(ByteVec(again, again + ZORV_HEADER_SIZE), wire);
}

TEST(HeaderCodecTest, RefusesFewerThanTwentyBytes) {
    const ByteVec wire = ControlPacket(ZORV_MSG_HEARTBIT);
    PacketHeader h{};
    // The buffer holds a full packet in every call and only the stated size changes. This shows
    // that the size argument decides: 19 is refused and 20 is enough.
    EXPECT_FALSE(DecodeHeader(wire.data(), ZORV_HEADER_SIZE - 1, &h));
    EXPECT_FALSE(DecodeHeader(wire.data(), 0, &h));
    EXPECT_TRUE(DecodeHeader(wire.data(), ZORV_HEADER_SIZE, &h));
}

// ---------------------------------------------------------------- senders

class PacketSenderTest : public PreparedSlotTest {
  protected:
    // The one packet written since the last call.
    ByteVec OnlyWritten() {
        // Taking the packets also empties the record, so the next call sees only later writes.
        std::vector<RecordedPacket> w = session_.TakeWritten();
        EXPECT_EQ(w.size(), 1u);
        // With no packet or several, an empty vector is returned, so w[0] is not touched and the
        // caller's comparison fails too.
        if (w.size() != 1) return {};
        EXPECT_EQ(w[0].chid, chid_);
        return w[0].bytes;
    }

    // The node borrows the payload's memory instead of copying it, so the vector must outlive the
    // node and must not be resized meanwhile. An empty payload gives a null pData with DataLen 0.
    // Lengths above 65535 would not fit the 16-bit field.
    static SegmentNode DataNode(uint8_t type, SeqNo seq, uint8_t tick, ByteVec &payload) {
        SegmentNode node{};
        node.Header = MakeHeader(type);
        node.Header.DataLen = static_cast<uint16_t>(payload.size());
        node.Header.Seq = seq;
        node.Header.Tick = tick;
        node.pData = payload.empty() ? nullptr : payload.data();
        return node;
    }
};

TEST_F(PacketSenderTest, HeartbeatAndQuitAreTwentyBytesWithTheirTypeAndVersion2) {
    ASSERT_GE(Locked([&] { return __Send_HEARTBIT(session_.sid(), chid_); }), 0);
    // Magic, type, version 2 and a zero length fill the first eight bytes. The twelve zeros behind
    // them are the sequence number, the tick and the reserved bytes.
    EXPECT_EQ(OnlyWritten(), Concat({0x5A, 0x97, 0xC2, 0xF1, 0x01, 0x02, 0x00, 0x00}, Zeros(12)));
    ASSERT_GE(Locked([&] { return __Send_QUIT(session_.sid(), chid_); }), 0);
    EXPECT_EQ(OnlyWritten(), Concat({0x5A, 0x97, 0xC2, 0xF1, 0x04, 0x02, 0x00, 0x00}, Zeros(12)));
}

TEST_F(PacketSenderTest, FinSegmentGoesOutAsQueuedWithItsTick) {
    ChannelSlot &s = slot();
    s.sendList = Locked([&] { return __Queue_FIN(id_, s.sendList); });
    ASSERT_NE(s.sendList, nullptr);
    s.sendList->Header.Tick = 1;  // as the send worker has it when the FIN is due
    ASSERT_GE(Locked([&] { return __Send_Data(s.SID, s.ChID, s.sendList); }), 0);
    // The eight FF bytes are the FIN's sequence number, Low and High both at their maximum, and
    // the 01 behind them is the tick set above.
    EXPECT_EQ(OnlyWritten(), (ByteVec{0x5A, 0x97, 0xC2, 0xF1, 0x03, 0x02, 0x00, 0x00, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(PacketSenderTest, DataSegmentAndItsAcknowledgement) {
    ByteVec payload = {0xA1, 0xB2, 0xC3};
    const SegmentNode node = DataNode(ZORV_MSG_DATA, {5, 0}, 1, payload);
    const ByteVec header = {0x5A, 0x97, 0xC2, 0xF1, 0x02, 0x02, 0x03, 0x00, 0x05, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    // The node lives on the stack and is in no list, so the sender works from the node it is given
    // alone.
    ASSERT_GE(Locked([&] { return __Send_Data(session_.sid(), chid_, &node); }), 0);
    const ByteVec sent = OnlyWritten();
    EXPECT_EQ(sent, Concat(header, payload));

    // The receiver acknowledges the header exactly as it was read.
    PacketHeader received{};
    // The whole 23-byte packet is passed, and decoding takes the header from its first twenty
    // bytes and ignores the payload behind them.
    ASSERT_TRUE(DecodeHeader(sent.data(), sent.size(), &received));
    ASSERT_GE(Locked([&] { return __Send_ACK(session_.sid(), chid_, received); }), 0);
    // The type goes from 0x02 to 0x42 and the length from 3 to 0, while the number 5 and the tick
    // 1 come back unchanged.
    EXPECT_EQ(OnlyWritten(), (ByteVec{0x5A, 0x97, 0xC2, 0xF1, 0x42, 0x02, 0x00, 0x00, 0x05, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(PacketSenderTest, DataPacketIsHeaderPlusPayloadAndLeavesTheSegmentAlone) {
    for (size_t len : {size_t{1}, size_t{1280}}) {
        SCOPED_TRACE(len);
        ByteVec payload = Bytes(len, 3);
        const SegmentNode node = DataNode(ZORV_MSG_URGENT_DATA, {9, 2}, 4, payload);
        // A copy of the header is kept and compared byte by byte after the send, because sending
        // must not alter the segment, not even its tick.
        const PacketHeader before = node.Header;
        ASSERT_GE(Locked([&] { return __Send_Data(session_.sid(), chid_, &node); }), 0);
        const ByteVec sent = OnlyWritten();
        // This has to stop the test on a mismatch, since the next line steps twenty bytes into the
        // packet.
        ASSERT_EQ(sent.size(), len + 20);
        EXPECT_EQ(ByteVec(sent.begin() + 20, sent.end()), payload);
        const WireFields f = ParsePacket(sent);
        EXPECT_EQ(f.type, ZORV_MSG_URGENT_DATA);
        EXPECT_EQ(f.dataLen, len);
        EXPECT_EQ(f.seqLow, 9u);
        EXPECT_EQ(f.seqHigh, 2u);
        EXPECT_EQ(f.tick, 4);
        EXPECT_EQ(std::memcmp(&node.Header, &before, sizeof before), 0);
    }
}

struct AckCase {
    uint8_t type;
    uint8_t answer;
};

// Adding 64 turns types 1, 2, 3 and 16 into 65, 66, 67 and 80. Any other type in the table comes
// back as it is, so a type that is already an acknowledgement, such as 66, is not raised again to
// 130.
TEST_F(PacketSenderTest, AckAddsSixtyFourToTheFourAcknowledgedTypesAndEchoesTheRest) {
    const AckCase cases[] = {
        {ZORV_MSG_HEARTBIT, 65},
        {ZORV_MSG_DATA, 66},
        {ZORV_MSG_FIN, 67},
        {ZORV_MSG_URGENT_DATA, 80},
        {ZORV_MSG_QUIT, 4},
        {0, 0},
        {66, 66},
        {80, 80},
        {200, 200},
    };
    for (const AckCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Version, tick and reserved bytes get values a normal packet would not carry, so the test
        // shows that they are copied from the received header and not filled in afresh. The
        // sequence number is the largest that counting reaches.
        WireFields f;
        f.type = c.type;
        f.version = 7;
        f.dataLen = 3;
        f.seqLow = 0xF0000000u;
        f.seqHigh = 0xFFFFFFFFu;
        f.tick = 9;
        f.reserved[0] = 0xAA;
        f.reserved[1] = 0xBB;
        f.reserved[2] = 0xCC;
        const ByteVec in = BuildPacket(f, {1, 2, 3});
        PacketHeader h{};
        ASSERT_TRUE(DecodeHeader(in.data(), in.size(), &h));
        ASSERT_GE(Locked([&] { return __Send_ACK(session_.sid(), chid_, h); }), 0);
        const ByteVec out = OnlyWritten();
        // Only the type and the length may differ from the received header, and the payload must
        // not come back.
        WireFields expected = f;
        expected.type = c.answer;
        expected.dataLen = 0;
        EXPECT_EQ(out, BuildPacket(expected));
    }
}

TEST_F(PacketSenderTest, SendersReturnTheSessionWriteResultUnchanged) {
    ByteVec payload = Bytes(3);
    const SegmentNode node = DataNode(ZORV_MSG_DATA, {0, 0}, 1, payload);
    const PacketHeader hb = MakeHeader(ZORV_MSG_HEARTBIT);
    struct SenderCase {
        const char *name;
        // The lambdas capture nothing and so convert to this plain function pointer. The shared
        // signature lets one loop drive four senders, each ignoring the arguments it has no use
        // for.
        int (*send)(int32_t, uint8_t, const SegmentNode &, const PacketHeader &);
        // The expected result of a successful write: the twenty-byte header, plus three bytes of
        // payload for the data sender.
        int length;
    };
    const SenderCase senders[] = {
        {"heartbeat",
         [](int32_t sid, uint8_t ch, const SegmentNode &, const PacketHeader &) {
             return Locked([&] { return __Send_HEARTBIT(sid, ch); });
         },
         20},
        {"quit",
         [](int32_t sid, uint8_t ch, const SegmentNode &, const PacketHeader &) {
             return Locked([&] { return __Send_QUIT(sid, ch); });
         },
         20},
        {"ack",
         [](int32_t sid, uint8_t ch, const SegmentNode &, const PacketHeader &h) {
             return Locked([&] { return __Send_ACK(sid, ch, h); });
         },
         20},
        {"data",
         [](int32_t sid, uint8_t ch, const SegmentNode &n, const PacketHeader &) {
             return Locked([&] { return __Send_Data(sid, ch, &n); });
         },
         23},
    };
    for (const SenderCase &c : senders) {
        SCOPED_TRACE(c.name);
        // The previous sender's round left the result at -5, so it is set back before the
        // successful call.
        session_.SetWriteResult(0);
        // The recording session answers a successful write with its length.
        EXPECT_EQ(c.send(session_.sid(), chid_, node, hb), c.length);
        session_.SetWriteResult(-5);
        const int before = session_.writeCalls();
        EXPECT_EQ(c.send(session_.sid(), chid_, node, hb), -5);
        // One attempt only: no sender retries.
        EXPECT_EQ(session_.writeCalls(), before + 1);
    }
}

}  // namespace
