#include "udp_wire.h"

#include <chrono>
#include <mutex>
#include <random>

#include "udp_bundle.h"

namespace pelu::udp {

void PutU32(std::uint32_t v, std::uint8_t *out) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetU32(const std::uint8_t *in) {
    // Each byte is widened before its shift: a plain byte promotes to int, where a first byte of
    // 0x80 or more would reach the sign bit.
    return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
           static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

namespace {

// The body size a control type must have; DATA is checked separately.
std::optional<std::size_t> ControlBodySize(Type t) {
    switch (t) {
        case Type::kHello:
        case Type::kHelloAck:
        case Type::kBye:
            return 0;
        case Type::kKeepalive:
        case Type::kKeepaliveAck:
            return kKeepaliveBodySize;
        case Type::kData:
        case Type::kBundle:
        case Type::kFeatures:
            break;
    }
    return std::nullopt;
}

bool IsKnownType(std::uint8_t t) {
    return (t >= static_cast<std::uint8_t>(Type::kHello) &&
            t <= static_cast<std::uint8_t>(Type::kBye)) ||
           t == static_cast<std::uint8_t>(Type::kBundle) ||
           t == static_cast<std::uint8_t>(Type::kFeatures);
}

}  // namespace

std::size_t EncodeHeader(const Header &h, std::uint8_t *out) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = kVersion;
    out[3] = static_cast<std::uint8_t>(h.type);
    out[4] = h.channel;
    PutU32(h.token, out + 5);
    return kHeaderSize;
}

std::size_t EncodeControl(Type type, std::uint32_t token, std::uint32_t sequence,
                          std::uint8_t *out) {
    std::size_t n = EncodeHeader(Header{type, 0, token}, out);
    // The sequence argument is ignored for other types. A keepalive comes to 9 + 4 = 13 bytes.
    if (type == Type::kKeepalive || type == Type::kKeepaliveAck) {
        PutU32(sequence, out + n);
        n += kKeepaliveBodySize;
    }
    return n;
}

std::optional<Message> Parse(const std::uint8_t *data, std::size_t size) {
    if (size < kHeaderSize || size > kMaxDatagram) {
        return std::nullopt;
    }
    if (data[0] != kMagic0 || data[1] != kMagic1 || data[2] != kVersion || !IsKnownType(data[3])) {
        return std::nullopt;
    }
    Message m;
    m.header.type = static_cast<Type>(data[3]);
    m.header.channel = data[4];
    m.header.token = GetU32(data + 5);
    m.body = data + kHeaderSize;
    m.bodySize = size - kHeaderSize;
    if (m.header.token == 0) {
        return std::nullopt;
    }
    if (m.header.type == Type::kBundle || m.header.type == Type::kFeatures) {
        if (m.header.channel != 0 || !WellFormedBody(m.header.type, m.body, m.bodySize)) {
            return std::nullopt;
        }
    } else if (m.header.type != Type::kData) {
        // Strict sizes and a zero channel make it unlikely that stray bytes
        // pass for a control message.
        if (m.header.channel != 0 || m.bodySize != ControlBodySize(m.header.type)) {
            return std::nullopt;
        }
        if (m.bodySize == kKeepaliveBodySize) {
            m.sequence = GetU32(m.body);
        }
    }
    return m;
}

std::optional<Envelope> ParseEnvelope(const std::uint8_t *data, std::size_t size) {
    if (size < kHeaderSize || data[0] != kMagic0 || data[1] != kMagic1) {
        return std::nullopt;
    }
    Envelope e;
    e.version = data[2];
    e.type = data[3];
    e.channel = data[4];
    e.token = GetU32(data + 5);
    e.body = data + kHeaderSize;
    e.bodySize = size - kHeaderSize;
    if (e.token == 0) {
        return std::nullopt;
    }
    return e;
}

namespace {

// Takes raw version and type bytes because EncodeHeader always writes kVersion and its Type has no
// notice values.
std::size_t EncodeNotice(std::uint8_t version, std::uint8_t type, std::uint32_t token,
                         std::uint8_t *out) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = version;
    out[3] = type;
    out[4] = 0;
    PutU32(token, out + 5);
    return kHeaderSize;
}

}  // namespace

std::size_t EncodeVersionNotice(std::uint8_t version, std::uint32_t token, std::uint8_t *out) {
    return EncodeNotice(version, kTypeVersion, token, out);
}

std::size_t EncodeFullNotice(std::uint8_t version, std::uint32_t token, std::uint8_t *out) {
    return EncodeNotice(version, kTypeFull, token, out);
}

bool IsFullNotice(const std::uint8_t *data, std::size_t size, std::uint8_t own,
                  std::uint32_t token) {
    const std::optional<Envelope> e = ParseEnvelope(data, size);
    return e && e->type == kTypeFull && e->version == own && e->channel == 0 && e->bodySize == 0 &&
           e->token == token;
}

bool IsVersionNotice(const std::uint8_t *data, std::size_t size, std::uint8_t own,
                     std::uint32_t token) {
    const std::optional<Envelope> e = ParseEnvelope(data, size);
    // The version must differ from own, the reverse of the FULL test. Matching the token ties the
    // notice to one greeting.
    return e && e->type == kTypeVersion && e->version != own && e->channel == 0 &&
           e->bodySize == 0 && e->token == token;
}

std::uint32_t NewToken() {
    static std::mutex mu;
    // Seeded once, on the first call. Static initialisation is already thread-safe, so the mutex
    // only has to cover the draws.
    static std::mt19937 engine = [] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::uint32_t entropy[2] = {static_cast<std::uint32_t>(now),
                                    static_cast<std::uint32_t>(now >> 32)};
        try {
            std::random_device device;
            entropy[0] ^= device();
            entropy[1] ^= device();
        } catch (...) {
            // No entropy source: the clock alone still differs between runs.
        }
        std::seed_seq seq{entropy[0], entropy[1]};
        return std::mt19937(seq);
    }();
    std::lock_guard lock(mu);
    std::uint32_t token = 0;
    // Draws again on 0, which both parsers reject as a token.
    while (token == 0) {
        token = static_cast<std::uint32_t>(engine());
    }
    return token;
}

}  // namespace pelu::udp
