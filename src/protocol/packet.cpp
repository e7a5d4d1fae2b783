/*
 * Converts packet headers between the struct and their 20 wire bytes, using shifts so that the
 * result depends on neither the host's byte order nor struct padding. Encoding and decoding must
 * use the same offsets, so a change to one needs the same change in the other.
 */
#include "protocol/packet.h"

namespace {

void PutU16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t GetU16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t GetU32(const uint8_t *p) {
    // Widened before shifting: a top byte of 0x80 or more, shifted by 24 as an int, would not fit
    // its positive range.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void EncodeHeader(const PacketHeader &header, uint8_t out[ZORV_HEADER_SIZE]) {
    PutU32(out + 0, header.Magic);
    out[4] = header.MsgType;
    out[5] = header.Version;
    PutU16(out + 6, header.DataLen);
    PutU32(out + 8, header.Seq.Low);
    PutU32(out + 12, header.Seq.High);
    out[16] = header.Tick;
    out[17] = header.Reserved[0];
    out[18] = header.Reserved[1];
    out[19] = header.Reserved[2];
}

bool DecodeHeader(const uint8_t *in, size_t length, PacketHeader *header) {
    // Checks only the length and leaves header untouched on failure; magic, type and DataLen are
    // the caller's to check.
    if (length < static_cast<size_t>(ZORV_HEADER_SIZE)) return false;
    header->Magic = GetU32(in + 0);
    header->MsgType = in[4];
    header->Version = in[5];
    header->DataLen = GetU16(in + 6);
    header->Seq.Low = GetU32(in + 8);
    header->Seq.High = GetU32(in + 12);
    header->Tick = in[16];
    header->Reserved[0] = in[17];
    header->Reserved[1] = in[18];
    header->Reserved[2] = in[19];
    return true;
}

PacketHeader MakeHeader(uint8_t msgType) {
    PacketHeader header{};
    header.Magic = ZORV_MAGIC;
    header.MsgType = msgType;
    header.Version = ZORV_VERSION;
    return header;
}
