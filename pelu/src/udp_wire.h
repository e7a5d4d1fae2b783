// The header that starts every datagram of a UDP session, and the bodies of
// the control messages. docs/session-wire-format.md draws the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelu::udp {

inline constexpr std::uint8_t kMagic0 = 0x50;  // 'P'
inline constexpr std::uint8_t kMagic1 = 0x55;  // 'U'
inline constexpr std::uint8_t kVersion = 1;    // the plain wire
inline constexpr std::uint8_t kVersionSecure = 2;
// The type of VERSION, the same in every version: "I speak the version in
// my version byte, not yours", sent for a greeting of the other version.
inline constexpr std::uint8_t kTypeVersion = 0xFF;
// The type of FULL, the same in every version: "no room for another session
// here", the answer to a greeting that a listener at its limit cannot take.
inline constexpr std::uint8_t kTypeFull = 0xFE;

// magic (2), version, type, channel, session token (4, big-endian).
inline constexpr std::size_t kHeaderSize = 9;
// Channel payloads are at most 1300 bytes in practice; the margin leaves room
// for other users while keeping a datagram inside a typical 1500-byte MTU.
inline constexpr std::size_t kMaxPayload = 1400;
inline constexpr std::size_t kMaxDatagram = kHeaderSize + kMaxPayload;
// Large enough for any UDP datagram, so an oversized one is seen whole (and
// dropped) instead of being cut and mistaken for a shorter one.
inline constexpr std::size_t kReceiveBufferSize = 65536;
inline constexpr std::size_t kKeepaliveBodySize = 4;

enum class Type : std::uint8_t {
    kHello = 1,
    kHelloAck = 2,
    kData = 3,
    kKeepalive = 4,
    kKeepaliveAck = 5,
    kBye = 6,
    // 7 to 10 are the secure wire's handshake types.
    kBundle = 11,    // several DATA bodies (udp_bundle.h)
    kFeatures = 12,  // what the sender can take (udp_bundle.h)
};

struct Header {
    Type type = Type::kData;
    std::uint8_t channel = 0;  // only DATA uses it; 0 otherwise
    std::uint32_t token = 0;   // never 0 on the wire
};

// A datagram that passed every check. body points into the parsed buffer.
struct Message {
    Header header;
    const std::uint8_t *body = nullptr;
    std::size_t bodySize = 0;
    std::uint32_t sequence = 0;  // KEEPALIVE and KEEPALIVE_ACK only
};

// Writes the header to out (kHeaderSize bytes) and returns kHeaderSize.
std::size_t EncodeHeader(const Header &h, std::uint8_t *out);

// A whole control datagram (HELLO, HELLO_ACK, BYE: header only; KEEPALIVE and
// KEEPALIVE_ACK: header and sequence; not BUNDLE or FEATURES). out must hold kHeaderSize + 4 bytes.
std::size_t EncodeControl(Type type, std::uint32_t token, std::uint32_t sequence,
                          std::uint8_t *out);

// Checks size, magic, version, type, token, channel and body size (and a
// BUNDLE's items). A datagram that fails any check is malformed and yields
// nothing.
std::optional<Message> Parse(const std::uint8_t *data, std::size_t size);

// What every version shares: magic, version, type, channel and a non-zero
// token. body points into the parsed buffer.
struct Envelope {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint8_t channel = 0;
    std::uint32_t token = 0;
    const std::uint8_t *body = nullptr;
    std::size_t bodySize = 0;
};
std::optional<Envelope> ParseEnvelope(const std::uint8_t *data, std::size_t size);

// A VERSION datagram (kHeaderSize bytes) answering token in `version`.
std::size_t EncodeVersionNotice(std::uint8_t version, std::uint32_t token, std::uint8_t *out);
// True for a VERSION datagram of another version than `own`, for token.
bool IsVersionNotice(const std::uint8_t *data, std::size_t size, std::uint8_t own,
                     std::uint32_t token);

// A FULL datagram (kHeaderSize bytes) answering token, in `version`.
std::size_t EncodeFullNotice(std::uint8_t version, std::uint32_t token, std::uint8_t *out);
// True for a FULL datagram of version `own` for token.
bool IsFullNotice(const std::uint8_t *data, std::size_t size, std::uint8_t own,
                  std::uint32_t token);

void PutU32(std::uint32_t v, std::uint8_t *out);
std::uint32_t GetU32(const std::uint8_t *in);

// A random non-zero token for a new greeting.
std::uint32_t NewToken();

}  // namespace pelu::udp
