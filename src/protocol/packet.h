// The wire format: the 20-byte packet header and the message types.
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

#include "state/segment.h"

constexpr uint32_t ZORV_MAGIC = 0xF1C2975Au;
constexpr uint8_t ZORV_VERSION = 2;
constexpr int ZORV_HEADER_SIZE = 20;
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

// Writes the 20 wire bytes of header to out.
void EncodeHeader(const PacketHeader &header, uint8_t out[ZORV_HEADER_SIZE]);
// Reads a header from the first 20 bytes of in; false when length is short.
bool DecodeHeader(const uint8_t *in, size_t length, PacketHeader *header);
// A header of zeros with the magic number, the type and version 2.
PacketHeader MakeHeader(uint8_t msgType);
