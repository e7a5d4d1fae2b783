/*
 * Converts introducer datagrams between raw bytes and IntroMessage, and hashes a rendezvous name
 * into the digest they carry. Parser and encoder both take a type's exact length from SizeOf, so
 * they cannot disagree on it. Both put the digest right behind the header, followed by the attempt
 * or the two addresses. No state is kept between calls.
 */
#include "introducer_wire.h"

#include <cstring>

#include "PELUAPIs.h"
#include "crypto/hash.h"

namespace pelu::udp {

namespace {

// The key of the name's digest: fixed, so both peers get the same digest,
// and distinct from every other use of the hash.
constexpr char kNameLabel[] = "PELU rendezvous name v1";

// Empty for a value outside the enum, which a cast can produce.
std::optional<std::size_t> SizeOf(IntroType type) {
    switch (type) {
        case IntroType::kRegister:
            return kRegisterSize;
        case IntroType::kWaiting:
        case IntroType::kBusy:
            return kIntroShortSize;
        case IntroType::kPeer:
            return kPeerSize;
    }
    return std::nullopt;
}

}  // namespace

std::optional<IntroMessage> ParseIntro(const std::uint8_t *data, std::size_t size) {
    // The size test must come first: it is what makes data[0] to data[3] readable.
    if (size < kIntroHeaderSize || data[0] != kIntroMagic0 || data[1] != kIntroMagic1 ||
        data[2] != kIntroVersion || data[3] < 1 || data[3] > 4) {
        return std::nullopt;
    }
    IntroMessage m;
    m.type = static_cast<IntroType>(data[3]);
    // An empty optional compares unequal to every size. Past this check the fixed offsets below
    // lie inside the datagram.
    if (SizeOf(m.type) != size) {
        return std::nullopt;
    }
    std::memcpy(m.digest, data + kIntroHeaderSize, kNameDigestSize);
    if (m.type == IntroType::kRegister) {
        // Big-endian, first byte most significant: bytes ending in 01 02 give 0x0102.
        for (std::size_t i = 0; i < 8; ++i) {
            m.attempt = m.attempt << 8 | data[kIntroShortSize + i];
        }
    }
    if (m.type == IntroType::kPeer) {
        const std::uint8_t *at = data + kIntroShortSize;
        if (!Address::FromCanonical(at, &m.self) ||
            !Address::FromCanonical(at + Address::kCanonicalSize, &m.peer)) {
            return std::nullopt;
        }
    }
    return m;
}

std::size_t EncodeIntro(const IntroMessage &m, std::uint8_t *out) {
    // Precondition: m.type is one of the four enum values, otherwise this dereferences an empty
    // optional.
    const std::size_t size = *SizeOf(m.type);
    // Also writes the padding of a REGISTER: its fields end at byte 44 (4 + 32 + 8), the rest up
    // to 96 stays zero.
    std::memset(out, 0, size);
    out[0] = kIntroMagic0;
    out[1] = kIntroMagic1;
    out[2] = kIntroVersion;
    out[3] = static_cast<std::uint8_t>(m.type);
    std::memcpy(out + kIntroHeaderSize, m.digest, kNameDigestSize);
    if (m.type == IntroType::kRegister) {
        for (std::size_t i = 0; i < 8; ++i) {
            out[kIntroShortSize + i] = static_cast<std::uint8_t>(m.attempt >> (56 - 8 * i));
        }
    }
    if (m.type == IntroType::kPeer) {
        m.self.Unmapped().Canonical(out + kIntroShortSize);
        m.peer.Unmapped().Canonical(out + kIntroShortSize + Address::kCanonicalSize);
    }
    return size;
}

int NameDigest(const char *name, std::size_t length, std::uint8_t out[kNameDigestSize]) {
    std::uint8_t key[crypto::kHashSize];
    // The label, without its terminating zero, is hashed into a key first, and the name is then
    // authenticated under that key.
    if (crypto::Blake2s(reinterpret_cast<const std::uint8_t *>(kNameLabel), sizeof kNameLabel - 1,
                        nullptr, 0, key) != 0 ||
        crypto::HmacBlake2s(key, reinterpret_cast<const std::uint8_t *>(name), length, out) != 0) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    return 0;
}

}  // namespace pelu::udp
