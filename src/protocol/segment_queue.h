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
// Stores a copy of a received data segment in Seq order; a duplicate or an
// allocation failure leaves the list as it was. Returns the new head.
SegmentNode *RecvList_Insert(const PacketHeader &header, int32_t id, SegmentNode *head,
                             const uint8_t *source);
// What happened to a segment offered to the recvList.
enum class InsertOutcome { Stored, Duplicate, NoMemory };
// RecvList_Insert that also tells the caller what happened.
SegmentNode *RecvList_InsertReporting(const PacketHeader &header, int32_t id, SegmentNode *head,
                                      const uint8_t *source, InsertOutcome *outcome);
// Copies the head's payload to dest and its header to *header, frees it and
// returns the rest of the list.
SegmentNode *RecvList_Pop(SegmentNode *node, uint8_t *dest, PacketHeader *header);
// Appends the FIN segment. Returns the new head (the old one on failure).
SegmentNode *__Queue_FIN(int32_t id, SegmentNode *head);
