/*
 * Keeps outgoing segments until they are acknowledged and incoming ones until they are read, each
 * in a node with its own copy of the payload. Staged bytes pass from FlushWriteBuf to
 * SendList_Append, which also enters the node in the Seq index; SendList_RemoveSeq finds it there
 * and DropSendNode unlinks it from both. Received segments enter by RecvList_Insert and leave by
 * RecvList_Pop. Heads travel as arguments and results while tails are set in the slot, so a caller
 * must store the returned head before it gives up the lock.
 */
#include "protocol/segment_queue.h"

#include <cstring>

#include "protocol/packet_senders.h"
#include "protocol/send_index.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/segment_pool.h"
#include "state/trace.h"

namespace {

// A node of channel id with its own copy of the payload, or nullptr.
SegmentNode *MakeNode(int32_t id, const PacketHeader &header, const uint8_t *source) {
    SegmentNode *node = SegmentNodeTake(id);
    if (node == nullptr) return nullptr;
    node->Header = header;
    if (header.DataLen != 0) {
        node->pData = SegmentPayloadRoom(node);
        if (source != nullptr) std::memcpy(node->pData, source, header.DataLen);
    }
    return node;
}

void FreeNode(SegmentNode *node) {
    SegmentNodeGive(node);
}

// Takes node off the sendList and out of its index, keeping the tail and
// the back links right, and frees it. Returns the new head.
SegmentNode *DropSendNode(ChannelSlot &s, SegmentNode *head, SegmentNode *node) {
    // The index must let go of the node first: FreeNode below gives the block up, and a bucket
    // would still point to it.
    SendIndex_Remove(s, node);
    SegmentNode *prev = node->pPrev;
    if (prev == nullptr) {
        head = node->pNext;
    } else {
        prev->pNext = node->pNext;
    }
    if (node->pNext != nullptr) node->pNext->pPrev = prev;
    if (s.sendTail == node) s.sendTail = prev;
    FreeNode(node);
    // Only the node count is kept here. SendList_RemoveSeq takes DataLen off nSendQueueBytes
    // itself, before this call, because the node is gone afterwards.
    Store(s.ListCount, Load(s.ListCount) - 1);
    return head;
}

// The sum is signed and 64 bits wide so that a negative delta subtracts: 3000 with -1000 gives
// 2000. Load and Store are two steps, so writers rely on ghDataMutex to keep an update from being
// lost.
void AddTo(uint32_t &counter, int64_t delta) {
    Store(counter, static_cast<uint32_t>(static_cast<int64_t>(Load(counter)) + delta));
}

}  // namespace

SegmentNode *SendList_Append(const PacketHeader &header, int32_t id, SegmentNode *head,
                             const uint8_t *source) {
    AssertDataLocked();
    SegmentNode *node = MakeNode(id, header, source);
    if (node == nullptr) {
        TraceLog(0, "malloc error!!!!!!!!!!!!!!!!!!!!\n");
        return nullptr;
    }
    ChannelSlot &s = Slot(id);
    // This tests the mode and not the MsgType, so a FIN appended in urgent mode is sent at once
    // too. The node is queued afterwards in either case.
    if (gbUrgentMode != 0) __Send_Data(s.SID, s.ChID, node);
    // An empty list sets the counters instead of adding to them, and does not read sendTail, which
    // means nothing while the head is null.
    if (head == nullptr) {
        Store(s.ListCount, 1);
        Store(s.nSendQueueBytes, node->Header.DataLen);
        s.sendTail = node;
        SendIndex_Add(s, node);
        return node;
    }
    node->pPrev = s.sendTail;
    s.sendTail->pNext = node;
    s.sendTail = node;
    SendIndex_Add(s, node);
    Store(s.ListCount, Load(s.ListCount) + 1);
    AddTo(s.nSendQueueBytes, node->Header.DataLen);
    return head;
}

SegmentNode *SendList_RemoveType(SegmentNode *head, uint8_t msgType, int32_t id) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    for (SegmentNode *node = head; node != nullptr; node = node->pNext) {
        // Returning at once matters: the node is freed, so the loop could not step on through its
        // pNext.
        if (node->Header.MsgType == msgType) return DropSendNode(s, head, node);
    }
    return head;
}

SegmentNode *SendList_RemoveSeq(SegmentNode *head, int32_t id, const SeqNo &seq) {
    AssertDataLocked();
    // Data segments are queued in rising order and the FIN numbers above
    // them all, so nothing below the head can be on the list: the common
    // duplicate acknowledgement ends here.
    if (head == nullptr || SeqCompare(seq, head->Header.Seq) < 0) return head;
    ChannelSlot &s = Slot(id);
    // With 5, 6 and 8 queued, 4 has already returned above, 7 is looked up here and not found, and
    // 6 is unlinked from the middle through its pPrev.
    SegmentNode *node = SendIndex_Find(s, seq);
    if (node == nullptr) return head;
    AddTo(s.nSendQueueBytes, -static_cast<int64_t>(node->Header.DataLen));
    return DropSendNode(s, head, node);
}

SegmentNode *RecvList_Insert(const PacketHeader &header, int32_t id, SegmentNode *head,
                             const uint8_t *source, InsertOutcome *outcome) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    InsertOutcome ignored;
    if (outcome == nullptr) outcome = &ignored;
    *outcome = InsertOutcome::Duplicate;
    SegmentNode *prev = nullptr;
    SegmentNode *next = head;
    if (head != nullptr) {
        const int vsTail = SeqCompare(header.Seq, s.recvTail->Header.Seq);
        if (vsTail == 0) return head;
        if (vsTail > 0) {
            // The common case: the next segment in order goes behind the tail.
            prev = s.recvTail;
            next = nullptr;
        } else {
            // With 5, 7 and 9 stored, 8 is below the tail, so the walk passes 5 and 7 and stops at
            // 9, leaving prev at 7 and next at 9. Duplicates return before a node is allocated.
            for (; next != nullptr; prev = next, next = next->pNext) {
                const int order = SeqCompare(next->Header.Seq, header.Seq);
                if (order == 0) return head;
                if (order > 0) break;
            }
        }
    }
    SegmentNode *node = MakeNode(id, header, source);
    if (node == nullptr) {
        *outcome = InsertOutcome::NoMemory;
        return head;
    }
    *outcome = InsertOutcome::Stored;
    AddTo(s.nRecvQueueBytes, node->Header.DataLen);
    node->pNext = next;
    if (next == nullptr) s.recvTail = node;
    if (prev == nullptr) return node;
    prev->pNext = node;
    return head;
}

// The node must not be null and dest must have room for DataLen bytes. No slot is passed, so
// nRecvQueueBytes stays as it is, and recvTail goes stale when the last node leaves;
// RecvList_Insert reads it only when the head is not null.
SegmentNode *RecvList_Pop(SegmentNode *node, uint8_t *dest, PacketHeader *header) {
    AssertDataLocked();
    if (node->Header.DataLen != 0) std::memcpy(dest, node->pData, node->Header.DataLen);
    *header = node->Header;
    SegmentNode *next = node->pNext;
    FreeNode(node);
    return next;
}

SegmentNode *__Queue_FIN(int32_t id, SegmentNode *head) {
    AssertDataLocked();
    PacketHeader fin = MakeHeader(ZORV_MSG_FIN);
    fin.Seq = ZORV_FIN_SEQ;
    SegmentNode *result = SendList_Append(fin, id, head, nullptr);
    // Passing the nullptr on would make a caller that stores the result lose the whole list.
    return result != nullptr ? result : head;
}

bool FlushWriteBuf(int32_t id) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    if (s.nWritePending == 0) return true;
    PacketHeader header = MakeHeader(gbUrgentMode != 0 ? ZORV_MSG_URGENT_DATA : ZORV_MSG_DATA);
    header.DataLen = s.nWritePending;
    header.Seq = s.SendSeq;
    SegmentNode *head = SendList_Append(header, id, s.sendList, s.pWriteBuf);
    if (head == nullptr) return false;
    s.sendList = head;
    SeqIncrement(&s.SendSeq);
    s.nWritePending = 0;
    s.nWriteFill = 0;
    return true;
}
