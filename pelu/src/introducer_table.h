// What an introducer remembers: rendezvous names waiting for their second
// peer, and how much each source has asked lately. One REGISTER in, at most
// one reply out, to its sender; time is passed in, so tests drive it
// datagram by datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "introducer_wire.h"
#include "udp_socket.h"

namespace pelu::udp {

// Names held at once; a REGISTER for a new name beyond this gets BUSY.
inline constexpr std::size_t kMaxIntroNames = 4096;
// A name is forgotten this long after its first REGISTER: the peers have
// met or given up by then.
inline constexpr std::uint64_t kIntroNameLifetimeMs = 30000;
// Sources (host addresses, any port) whose request rate is tracked.
inline constexpr std::size_t kMaxIntroSources = 1024;
// Each source may send a burst of this many REGISTERs, refilled at
// kIntroRefillPerSecond; beyond that it is not answered.
inline constexpr unsigned kIntroBurst = 20;
inline constexpr unsigned kIntroRefillPerSecond = 10;

// Plain logic with no lock of its own: the introducer's thread is its only
// user.
class IntroducerTable {
  public:
    // The reply to one datagram from `from` (empty: none), at nowMs.
    std::vector<std::uint8_t> Handle(const std::uint8_t *data, std::size_t size,
                                     const Address &from, std::uint64_t nowMs);
    // Names and sources held now.
    std::size_t Names() const { return names_.size(); }
    std::size_t Sources() const { return sources_.size(); }

  private:
    struct Name {
        std::uint8_t digest[kNameDigestSize] = {};
        Address first;
        Address second;
        std::uint64_t firstAttempt = 0;
        std::uint64_t secondAttempt = 0;
        bool paired = false;
        std::uint64_t createdMs = 0;
    };
    struct Source {
        std::uint8_t host[Address::kCanonicalSize] = {};  // the port zeroed
        double tokens = 0;
        std::uint64_t lastMs = 0;
    };

    // False when `from` has used up its allowance.
    bool Admit(const Address &from, std::uint64_t nowMs);
    // Forgets the names older than kIntroNameLifetimeMs at nowMs.
    void Expire(std::uint64_t nowMs);
    // The answer to an admitted REGISTER: WAITING, PEER or BUSY.
    IntroMessage Answer(const IntroMessage &request, const Address &from, std::uint64_t nowMs);

    std::vector<Name> names_;
    std::vector<Source> sources_;
};

}  // namespace pelu::udp
