// The introducer's datagrams: a peer registers a rendezvous name (only its
// digest travels) from the socket it will meet its partner on, and the
// introducer answers with the endpoints it observed. docs/introducer.md
// draws them; this file only frames bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "udp_socket.h"

namespace pelu::udp {

inline constexpr std::uint8_t kIntroMagic0 = 0x50;  // 'P'
inline constexpr std::uint8_t kIntroMagic1 = 0x49;  // 'I'
inline constexpr std::uint8_t kIntroVersion = 1;

enum class IntroType : std::uint8_t {
    kRegister = 1,  // peer to introducer
    kWaiting = 2,   // the name is held; no partner yet
    kPeer = 3,      // both endpoints as observed
    kBusy = 4,      // the name has two other peers, or the table is full
};

inline constexpr std::size_t kIntroHeaderSize = 4;  // magic (2), version, type
inline constexpr std::size_t kNameDigestSize = 32;
// A REGISTER is padded to this size, so no answer is larger than what
// asked for it: a forged source gains nothing by sending one.
inline constexpr std::size_t kRegisterSize = 96;
inline constexpr std::size_t kIntroShortSize = kIntroHeaderSize + kNameDigestSize;
inline constexpr std::size_t kPeerSize = kIntroShortSize + 2 * Address::kCanonicalSize;

struct IntroMessage {
    IntroType type = IntroType::kRegister;
    std::uint8_t digest[kNameDigestSize] = {};
    // kRegister: the sender's attempt, random per rendezvous call, so a
    // peer that tries again from the same port is not paired with the
    // partner of its last attempt.
    std::uint64_t attempt = 0;
    Address self;  // kPeer: the receiver as the introducer saw it
    Address peer;  // kPeer: its partner
};

// Checks magic, version, type and the exact size of each type. Nothing for
// a datagram that fails.
std::optional<IntroMessage> ParseIntro(const std::uint8_t *data, std::size_t size);

// Writes the message into out (kRegisterSize bytes of room) and returns
// its size: kRegisterSize, kIntroShortSize or kPeerSize.
std::size_t EncodeIntro(const IntroMessage &m, std::uint8_t *out);

// The digest of a rendezvous name that travels instead of the name.
// 0, or PELU_ER_OUT_OF_MEMORY when the hash is unavailable.
int NameDigest(const char *name, std::size_t length, std::uint8_t out[kNameDigestSize]);

}  // namespace pelu::udp
