// Puts segments on a prepared slot's sendList the way the write and close
// paths do, and reads back what the recording session was given. The tests
// run single-threaded, so nothing here takes ghDataMutex.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/packet.h"
#include "protocol/segment_queue.h"
#include "state/library_state.h"
#include "support/packet_builder.h"
#include "support/recording_session.h"

// Appends one segment of `type` (DATA, URGENT_DATA or FIN) and returns its
// node. Urgent segments take the immediate transmission of the queue, as
// they do when ZORV_Write_UrgentData queues them.
inline SegmentNode *QueueSegment(int32_t id, uint8_t type, uint16_t length = 16) {
    ChannelSlot &s = Slot(id);
    if (type == ZORV_MSG_FIN) {
        s.sendList = Locked([&] { return __Queue_FIN(id, s.sendList); });
    } else {
        PacketHeader header = MakeHeader(type);
        header.DataLen = length;
        header.Seq = s.SendSeq;
        const std::vector<uint8_t> payload = Bytes(length, static_cast<uint8_t>(s.SendSeq.Low));
        gbUrgentMode = type == ZORV_MSG_URGENT_DATA ? 1 : 0;
        SegmentNode *head =
            Locked([&] { return SendList_Append(header, id, s.sendList, payload.data()); });
        gbUrgentMode = 0;
        if (head == nullptr) return nullptr;
        s.sendList = head;
        SeqIncrement(&s.SendSeq);
    }
    SegmentNode *last = s.sendList;
    while (last != nullptr && last->pNext != nullptr) last = last->pNext;
    return last;
}

// What the peer's acknowledgement does to the segment: it leaves the list.
inline void AckSegment(int32_t id, const SegmentNode *node) {
    ChannelSlot &s = Slot(id);
    if (node->Header.MsgType == ZORV_MSG_FIN) {
        s.sendList = Locked([&] { return SendList_RemoveType(s.sendList, ZORV_MSG_FIN, id); });
        return;
    }
    const SeqNo seq = node->Header.Seq;
    s.sendList = Locked([&] { return SendList_RemoveSeq(s.sendList, id, seq); });
}

// Headers of the recorded packets of one message type, in order.
inline std::vector<WireFields> WrittenOfType(RecordingSession &session, uint8_t type) {
    std::vector<WireFields> out;
    for (const RecordedPacket &p : session.Written()) {
        if (p.bytes.size() < static_cast<size_t>(ZORV_HEADER_SIZE)) continue;
        const WireFields f = ParsePacket(p.bytes);
        if (f.type == type) out.push_back(f);
    }
    return out;
}
