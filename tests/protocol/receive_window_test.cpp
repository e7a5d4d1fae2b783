// The receive window: data segments are stored only up to a fixed distance
// ahead of the reader, so no sequence of packets grows recvList without bound.
#include "protocol/packet.h"
#include "protocol/recv_worker.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

// Tests the window check on bare numbers first and then its effect on the receive path. The table
// covers distance across the carry of Low and the wrap of High. The fixture tests push data
// packets through RecvHandleRead and look at what was answered, how many segments recvList holds
// and what the byte counter says, so a segment beyond the window must leave neither a node nor an
// acknowledgement.
struct WindowCase {
    const char *name;
    SeqNo s;
    SeqNo base;
    uint32_t window;
    bool inside;
};

// A number is inside when its distance from the base is smaller than the window: from base 7 with
// window 4, 10 is three steps on and fits, while 11 is four steps on and does not. Numbers below
// the base are outside however wide the window is.
TEST(SeqInWindowTest, CountsDistanceInCountingOrder) {
    const WindowCase cases[] = {
        {"base itself", {7, 0}, {7, 0}, 1, true},
        {"last inside", {10, 0}, {7, 0}, 4, true},
        {"first outside", {11, 0}, {7, 0}, 4, false},
        {"below base", {6, 0}, {7, 0}, 100, false},
        // 0xEFFFFFFE, 0xEFFFFFFF, 0xF0000000, then (0, 4), (1, 4), (2, 4).
        {"across the Low carry", {2, 4}, {0xEFFFFFFEu, 3}, 6, true},
        {"across the carry, outside", {2, 4}, {0xEFFFFFFEu, 3}, 5, false},
        {"two High steps ahead", {0, 5}, {0, 3}, 0xFFFFFFFFu, false},
        {"a Low no counting reaches", {0xF0000001u, 0}, {0xF0000000u, 0}, 100, false},
        {"the FIN number", {0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 0}, 0xFFFFFFFFu, false},
        {"High wraps with the carry", {0, 0}, {0xF0000000u, 0xFFFFFFFFu}, 2, true},
    };
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SeqInWindow(c.s, c.base, c.window), c.inside);
    }
}

class ReceiveWindowTest : public PreparedSlotTest {
  protected:
    void Feed(uint32_t low, uint32_t high = 0) {
        const std::vector<uint8_t> packet = DataPacket(ZORV_MSG_DATA, low, Bytes(8), high);
        // The packet is handed over in a buffer of full receive size, as after a real read, and
        // only the size argument tells how much of it is valid.
        std::vector<uint8_t> buffer(ZORV_PACKET_BUF, 0);
        std::copy(packet.begin(), packet.end(), buffer.begin());
        RecvHandleRead(id_, static_cast<int>(packet.size()), buffer.data());
    }
    size_t Stored() {
        size_t n = 0;
        for (SegmentNode *node = slot().recvList; node != nullptr; node = node->pNext) ++n;
        return n;
    }
};

TEST_F(ReceiveWindowTest, StoresAndAcknowledgesOnlyInsideTheWindow) {
    Establish(2);
    slot().RecvSeq = SeqNo{100, 0};
    // The first packet is at distance window - 1, the last one that fits, and the second is
    // exactly one too far.
    Feed(100 + ZORV_RECV_WINDOW - 1);
    Feed(100 + ZORV_RECV_WINDOW);
    const std::vector<RecordedPacket> answers = session_.TakeWritten();
    ASSERT_EQ(answers.size(), 1u) << "the segment beyond the window is not acknowledged";
    EXPECT_EQ(ParsePacket(answers[0].bytes).seqLow, 100 + ZORV_RECV_WINDOW - 1);
    EXPECT_EQ(Stored(), 1u);
    EXPECT_EQ(slot().nRecvQueueBytes, 8u);
    EXPECT_EQ(slot().bWdtHeartBit, ZORV_WATCHDOG_RELOAD) << "it is still a packet from the peer";
}

TEST_F(ReceiveWindowTest, FarAheadNumbersCannotGrowTheListBeyondTheWindow) {
    Establish(2);
    // Number 0 is left out, so the reader's position cannot advance and nothing stored can be
    // delivered. The flood runs 5000 numbers past the window, and those must be dropped.
    for (uint32_t k = 0; k < ZORV_RECV_WINDOW + 5000; k += 1) Feed(1 + k);
    EXPECT_EQ(Stored(), ZORV_RECV_WINDOW - 1) << "numbers 1 .. window-1 fit, 0 never came";
    EXPECT_EQ(slot().nRecvQueueBytes, 8u * (ZORV_RECV_WINDOW - 1));
}

}  // namespace
