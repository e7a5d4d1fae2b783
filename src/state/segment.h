// What a channel record holds of segments: sequence numbers with their
// order, the packet header as a record, and the list node that carries a
// queued or received segment. The wire encoding of the header lives with the
// codec (protocol/packet.h).
#pragma once

#include <cstdint>

// Most payload bytes in one segment (and the size of a slot's buffers).
constexpr int ZORV_MAX_DATA = 1280;

// A 64-bit sequence number counted as (High, Low); Low runs 0..0xF0000000.
struct SeqNo {
    uint32_t Low;
    uint32_t High;
};

constexpr uint32_t ZORV_SEQ_LOW_MAX = 0xF0000000u;
// The FIN segment's number: never reached by counting, above every other.
constexpr SeqNo ZORV_FIN_SEQ = {0xFFFFFFFFu, 0xFFFFFFFFu};

// Returns 1 when a > b, 0 when equal, -1 when a < b (plain (High, Low) order).
int SeqCompare(const SeqNo &a, const SeqNo &b);
// Advances s by one, carrying from Low into High after 0xF0000000.
void SeqIncrement(SeqNo *s);
// True when s is base or one of the `window` - 1 numbers that counting
// reaches after it.
bool SeqInWindow(const SeqNo &s, const SeqNo &base, uint32_t window);

struct PacketHeader {
    uint32_t Magic;
    uint8_t MsgType;
    uint8_t Version;
    uint16_t DataLen;
    SeqNo Seq;
    uint8_t Tick;
    uint8_t Reserved[3];
};

// One queued or received segment. pData points at Header.DataLen payload
// bytes (nullptr when DataLen is 0) in the same heap block as the node, which
// has room for ZORV_MAX_DATA (state/segment_pool.h). pPrev and pIndexNext
// serve the sendList only: the node before this one, and the next node in
// the same bucket of the acknowledgement index. nChannel is the channel
// whose node cache takes the block back.
struct SegmentNode {
    PacketHeader Header;
    uint8_t *pData;
    SegmentNode *pNext;
    SegmentNode *pPrev;
    SegmentNode *pIndexNext;
    int32_t nChannel;
};

// Buckets of a channel's acknowledgement index (a power of two). Data
// segments are numbered one after another, so up to this many queued
// segments share no bucket.
constexpr uint32_t ZORV_SEND_INDEX_BUCKETS = 1024;
