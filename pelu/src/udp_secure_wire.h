// The datagrams of the secure wire (version 2): the handshake messages and
// the records that carry everything after it. docs/session-wire-format.md
// draws them; this file only frames bytes; udp_handshake.h and
// udp_record.h give them meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "udp_wire.h"

namespace pelu::udp {

enum class SecureType : std::uint8_t {
    kInit = 1,
    kRetry = 2,
    kData = 3,
    kKeepalive = 4,
    kKeepaliveAck = 5,
    kBye = 6,
    kResponse = 7,
    kFinish = 8,
    kConfirm = 9,
    kReject = 10,
    kBundle = 11,  // records of the same types as the plain wire's
    kFeatures = 12,
};

inline constexpr std::size_t kCookieSize = 16;
// An INIT is padded to this size, so that no answer to it (RETRY, RESPONSE,
// REJECT, VERSION) is larger: the listener cannot amplify a forged source.
inline constexpr std::size_t kInitSize = 256;
inline constexpr std::size_t kInitFixed = kHeaderSize + kCookieSize + 2;
inline constexpr std::size_t kRetrySize = kHeaderSize + kCookieSize;
// Noise XX messages 2 and 3 with empty payloads (the same with psk3).
inline constexpr std::size_t kResponseMessageSize = 96;
inline constexpr std::size_t kFinishMessageSize = 64;
inline constexpr std::size_t kCounterSize = 8;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRecordHeaderSize = kHeaderSize + kCounterSize;  // the AEAD's AD
inline constexpr std::size_t kRecordOverhead = kRecordHeaderSize + kTagSize;
inline constexpr std::size_t kMaxSecureDatagram = kRecordOverhead + kMaxPayload;

struct SecureMessage {
    SecureType type = SecureType::kData;
    std::uint8_t channel = 0;
    std::uint32_t token = 0;
    const std::uint8_t *cookie = nullptr;  // INIT, RETRY
    const std::uint8_t *body = nullptr;    // INIT: Noise message 1; RESPONSE, FINISH: the message
    std::size_t bodySize = 0;              // records: the ciphertext with its tag
    std::uint64_t counter = 0;             // records
    bool IsRecord() const;
};

// Checks magic, version 2, type, token and the exact size each type has. A
// datagram that fails yields nothing.
std::optional<SecureMessage> ParseSecure(const std::uint8_t *data, std::size_t size);

// INIT: kInitSize bytes into out. cookie null: all zero. message is Noise
// message 1 (at most kInitSize - kInitFixed bytes).
std::size_t EncodeInit(std::uint32_t token, const std::uint8_t *cookie, const std::uint8_t *message,
                       std::size_t messageSize, std::uint8_t *out);
// RETRY, RESPONSE, FINISH, REJECT: the header and body (bodySize may be 0).
std::size_t EncodeHandshake(SecureType type, std::uint32_t token, const std::uint8_t *body,
                            std::size_t bodySize, std::uint8_t *out);
// The record header and counter (the AD); the caller appends ciphertext and tag.
std::size_t EncodeRecordHeader(SecureType type, std::uint8_t channel, std::uint32_t token,
                               std::uint64_t counter, std::uint8_t *out);

// The plaintext body size a record type must have; nullopt for DATA (0 to
// kMaxPayload), for BUNDLE and FEATURES (checked once opened) and for types
// that are not records.
std::optional<std::size_t> RecordBodySize(SecureType type);

}  // namespace pelu::udp
