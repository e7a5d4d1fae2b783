// The wire format: the 20-byte packet header, sequence numbers, message
// types and the segment record that the queues hold.
//
//   0       4    5    6       8               16   17        20
//   +-------+----+----+-------+---------------+----+---------+---------
//   | Magic |Type|Ver |DataLen| Seq Low | High|Tick|Reserved | payload
//   +-------+----+----+-------+---------------+----+---------+---------
//
// Every multi-byte field is little-endian. Headers are encoded and decoded
// field by field; no struct is ever laid over received bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t ZORV_MAGIC = 0xF1C2975Au;
constexpr uint8_t ZORV_VERSION = 2;
constexpr int ZORV_HEADER_SIZE = 20;
constexpr int ZORV_MAX_DATA = 1280;
constexpr int ZORV_PACKET_BUF = 1400;

// An acknowledgement's type is the acknowledged type plus 64.
constexpr uint8_t ZORV_MSG_HEARTBIT = 1;
constexpr uint8_t ZORV_MSG_DATA = 2;
constexpr uint8_t ZORV_MSG_FIN = 3;
constexpr uint8_t ZORV_MSG_QUIT = 4;
constexpr uint8_t ZORV_MSG_URGENT_DATA = 16;
constexpr uint8_t ZORV_MSG_ACK_OFFSET = 64;
constexpr uint8_t ZORV_MSG_HEARTBIT_ACK = 65;
constexpr uint8_t ZORV_MSG_DATA_ACK = 66;
constexpr uint8_t ZORV_MSG_FIN_ACK = 67;
constexpr uint8_t ZORV_MSG_URGENT_DATA_ACK = 80;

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

// Writes the 20 wire bytes of header to out.
void EncodeHeader(const PacketHeader &header, uint8_t out[ZORV_HEADER_SIZE]);
// Reads a header from the first 20 bytes of in; false when length is short.
bool DecodeHeader(const uint8_t *in, size_t length, PacketHeader *header);
// A header of zeros with the magic number, the type and version 2.
PacketHeader MakeHeader(uint8_t msgType);

// One queued or received segment. pData holds exactly Header.DataLen bytes
// (nullptr when DataLen is 0); node and payload are separate heap blocks.
struct SegmentNode {
    PacketHeader Header;
    uint8_t *pData;
    SegmentNode *pNext;
};
