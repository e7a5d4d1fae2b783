// The two segment lists of a channel and their counters.
//
// sendList: segments not yet acknowledged, in queuing order (FIN last).
// recvList: received data segments not yet read, ascending by Seq, no
// duplicates. Each operation takes a list head and returns the head after
// the change, which the caller stores back in the slot. The slot also keeps a
// tail pointer per list so that appends and in-order inserts cost O(1).
// Every operation runs with ghDataMutex held by its caller.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

// Appends a new segment (header copied, DataLen payload bytes copied from
// source when it is not null). An urgent segment queued while gbUrgentMode is
// set is also transmitted at once. Returns the new head, or nullptr when an
// allocation failed (then nothing changed).
SegmentNode *SendList_Append(const PacketHeader &header, int32_t id, SegmentNode *head,
                             const uint8_t *source);
// Removes the first node of the given MsgType. Returns the new head.
SegmentNode *SendList_RemoveType(SegmentNode *head, uint8_t msgType, int32_t id);
// Removes the first node whose Seq equals seq. Returns the new head.
SegmentNode *SendList_RemoveSeq(SegmentNode *head, int32_t id, const SeqNo &seq);
// What happened to a segment offered to the recvList.
enum class InsertOutcome { Stored, Duplicate, NoMemory };
// Stores a copy of a received data segment in Seq order; a duplicate or an
// allocation failure leaves the list as it was, and *outcome (when given)
// says which. Returns the new head.
SegmentNode *RecvList_Insert(const PacketHeader &header, int32_t id, SegmentNode *head,
                             const uint8_t *source, InsertOutcome *outcome = nullptr);
// Copies the head's payload to dest and its header to *header, frees it and
// returns the rest of the list.
SegmentNode *RecvList_Pop(SegmentNode *node, uint8_t *dest, PacketHeader *header);
// Appends the FIN segment. Returns the new head (the old one on failure).
SegmentNode *__Queue_FIN(int32_t id, SegmentNode *head);

// Turns the staged bytes, if any, into one segment with the next SendSeq at
// the tail of sendList (ZORV_MSG_URGENT_DATA while gbUrgentMode is set).
// Returns false when the segment could not be allocated: the bytes then stay
// staged and SendSeq does not move, so nothing is lost and no gap appears.
// Caller holds ghDataMutex.
bool FlushWriteBuf(int32_t id);
