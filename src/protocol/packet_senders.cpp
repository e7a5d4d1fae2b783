/*
 * Builds each outgoing packet in a stack buffer and passes it to SessionWrite, whose result goes
 * back to the caller. Heartbeats and quits share one path that sends a fresh header, while data
 * and acknowledgements start from an existing one.
 */
#include "protocol/packet_senders.h"

#include <cstring>

#include "session/session_binding.h"
#include "state/data_lock.h"

namespace {

int SendControl(int32_t SID, uint8_t ChID, uint8_t msgType) {
    AssertDataLocked();
    uint8_t packet[ZORV_HEADER_SIZE];
    EncodeHeader(MakeHeader(msgType), packet);
    return SessionWrite(SID, packet, ZORV_HEADER_SIZE, ChID);
}

// The type that acknowledges msgType (1->65, 2->66, 3->67, 16->80); any other
// type is returned unchanged.
uint8_t AckTypeFor(uint8_t msgType) {
    switch (msgType) {
        case ZORV_MSG_HEARTBIT:
        case ZORV_MSG_DATA:
        case ZORV_MSG_FIN:
        case ZORV_MSG_URGENT_DATA:
            return static_cast<uint8_t>(msgType + ZORV_MSG_ACK_OFFSET);
        default:
            return msgType;
    }
}

}  // namespace

int __Send_Data(int32_t SID, uint8_t ChID, const SegmentNode *segment) {
    AssertDataLocked();
    // The largest segment needs 20 + 1280 = 1300 bytes, so it fits; nothing here checks DataLen
    // against the buffer.
    uint8_t packet[ZORV_PACKET_BUF];
    EncodeHeader(segment->Header, packet);
    const int dataLen = segment->Header.DataLen;
    if (dataLen != 0)
        std::memcpy(packet + ZORV_HEADER_SIZE, segment->pData, static_cast<size_t>(dataLen));
    return SessionWrite(SID, packet, ZORV_HEADER_SIZE + dataLen, ChID);
}

int __Send_ACK(int32_t SID, uint8_t ChID, const PacketHeader &header) {
    AssertDataLocked();
    // The echoed Seq is what lets the receiver of a data acknowledgement find the segment to drop
    // from its sendList.
    PacketHeader ack = header;
    ack.MsgType = AckTypeFor(header.MsgType);
    // No payload follows, and a leftover length would fail the receiver's check: 100 is more than
    // 20 - 20.
    ack.DataLen = 0;
    uint8_t packet[ZORV_HEADER_SIZE];
    EncodeHeader(ack, packet);
    return SessionWrite(SID, packet, ZORV_HEADER_SIZE, ChID);
}

int __Send_HEARTBIT(int32_t SID, uint8_t ChID) {
    return SendControl(SID, ChID, ZORV_MSG_HEARTBIT);
}

int __Send_QUIT(int32_t SID, uint8_t ChID) {
    return SendControl(SID, ChID, ZORV_MSG_QUIT);
}
