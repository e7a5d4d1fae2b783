/*
 * Frames and unframes secure-wire datagrams without doing any cryptography. On the way in, the
 * envelope is read first, then the type selects one of two paths: records get a counter and
 * ciphertext, handshake messages an exact size and, for some, a cookie. The result points into the
 * datagram rather than owning a copy, so the buffer must outlive it. On the way out, one header
 * writer serves the handshake encoders and the record header alike.
 */
#include "udp_secure_wire.h"

#include <cstring>

namespace pelu::udp {

namespace {

// Fills from the last byte backwards, so the lowest byte lands at out[7]: 0x0102 gives six zero
// bytes, then 1, 2.
void PutU64(std::uint64_t v, std::uint8_t *out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

std::uint64_t GetU64(const std::uint8_t *in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = v << 8 | in[i];
    }
    return v;
}

// The type may be cast straight from a received byte, so values outside the enum reach the default
// and count as no record.
bool IsRecordType(SecureType t) {
    switch (t) {
        case SecureType::kData:
        case SecureType::kBundle:
        case SecureType::kFeatures:
        case SecureType::kKeepalive:
        case SecureType::kKeepaliveAck:
        case SecureType::kBye:
        case SecureType::kConfirm:
            return true;
        default:
            return false;
    }
}

// The whole datagram size of a handshake type; nullopt for records and
// unknown types.
std::optional<std::size_t> HandshakeSize(std::uint8_t t) {
    switch (static_cast<SecureType>(t)) {
        case SecureType::kInit:
            return kInitSize;
        case SecureType::kRetry:
            return kRetrySize;
        case SecureType::kResponse:
            return kHeaderSize + kResponseMessageSize;
        case SecureType::kFinish:
            return kHeaderSize + kFinishMessageSize;
        case SecureType::kReject:
            return kHeaderSize;
        default:
            return std::nullopt;
    }
}

}  // namespace

bool SecureMessage::IsRecord() const {
    return IsRecordType(type);
}

std::optional<std::size_t> RecordBodySize(SecureType type) {
    switch (type) {
        case SecureType::kKeepalive:
        case SecureType::kKeepaliveAck:
            return kKeepaliveBodySize;
        case SecureType::kBye:
        case SecureType::kConfirm:
            return 0;
        // Without a fixed size, ParseSecure applies only the upper limit.
        default:
            return std::nullopt;
    }
}

std::optional<SecureMessage> ParseSecure(const std::uint8_t *data, std::size_t size) {
    const std::optional<Envelope> e = ParseEnvelope(data, size);
    if (!e || e->version != kVersionSecure || size > kMaxSecureDatagram) {
        return std::nullopt;
    }
    SecureMessage m;
    m.type = static_cast<SecureType>(e->type);
    m.channel = e->channel;
    m.token = e->token;
    // Only DATA names a channel in the header; a bundle carries one per item inside its body.
    if (m.type != SecureType::kData && m.channel != 0) {
        return std::nullopt;
    }
    if (IsRecordType(m.type)) {
        // Must precede the subtraction, which would wrap to a huge size for a short datagram.
        if (size < kRecordOverhead) {
            return std::nullopt;
        }
        const std::size_t plain = size - kRecordOverhead;
        const std::optional<std::size_t> expected = RecordBodySize(m.type);
        if ((expected && plain != *expected) || plain > kMaxPayload) {
            return std::nullopt;
        }
        // Still unauthenticated here: the counter means nothing until the record has been opened.
        m.counter = GetU64(data + kHeaderSize);
        m.body = data + kRecordHeaderSize;
        // The tag stays counted: 100 bytes of plaintext give a bodySize of 116.
        m.bodySize = size - kRecordHeaderSize;
        return m;
    }
    const std::optional<std::size_t> expected = HandshakeSize(e->type);
    // The exact size keeps the cookie and length reads below within the datagram.
    if (!expected || size != *expected) {
        return std::nullopt;
    }
    m.body = e->body;
    m.bodySize = e->bodySize;
    // Both start with the cookie; stepping over its 16 bytes leaves a RETRY with an empty body.
    if (m.type == SecureType::kInit || m.type == SecureType::kRetry) {
        m.cookie = e->body;
        m.body += kCookieSize;
        m.bodySize -= kCookieSize;
    }
    if (m.type == SecureType::kInit) {
        const std::size_t length = static_cast<std::size_t>(m.body[0]) << 8 | m.body[1];
        // The sender chooses this length, so it is bounded before use: bytes 1, 0 mean 256, more
        // than an INIT can hold after its fixed part.
        if (length > kInitSize - kInitFixed) {
            return std::nullopt;
        }
        m.body += 2;
        // From here the body is the Noise message alone, without the padding.
        m.bodySize = length;
    }
    return m;
}

std::size_t EncodeInit(std::uint32_t token, const std::uint8_t *cookie, const std::uint8_t *message,
                       std::size_t messageSize, std::uint8_t *out) {
    // Clears the padding too, so no old contents of out are sent.
    std::memset(out, 0, kInitSize);
    EncodeHandshake(SecureType::kInit, token, nullptr, 0, out);
    if (cookie != nullptr) {
        std::memcpy(out + kHeaderSize, cookie, kCookieSize);
    } else {
        std::memset(out + kHeaderSize, 0, kCookieSize);
    }
    out[kHeaderSize + kCookieSize] = static_cast<std::uint8_t>(messageSize >> 8);
    out[kHeaderSize + kCookieSize + 1] = static_cast<std::uint8_t>(messageSize);
    std::memcpy(out + kInitFixed, message, messageSize);
    return kInitSize;
}

std::size_t EncodeHandshake(SecureType type, std::uint32_t token, const std::uint8_t *body,
                            std::size_t bodySize, std::uint8_t *out) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = kVersionSecure;
    out[3] = static_cast<std::uint8_t>(type);
    out[4] = 0;
    PutU32(token, out + 5);
    // body may be null when the size is 0, and memcpy must not be given a null pointer even then.
    if (bodySize > 0) {
        std::memcpy(out + kHeaderSize, body, bodySize);
    }
    return kHeaderSize + bodySize;
}

std::size_t EncodeRecordHeader(SecureType type, std::uint8_t channel, std::uint32_t token,
                               std::uint64_t counter, std::uint8_t *out) {
    EncodeHandshake(type, token, nullptr, 0, out);
    // Has to follow EncodeHandshake, which writes channel 0 into this byte.
    out[4] = channel;
    PutU64(counter, out + kHeaderSize);
    return kRecordHeaderSize;
}

}  // namespace pelu::udp
