// Records of the secure wire: sealing one datagram, and the receive side's
// checks in the order that keeps forged datagrams cheap and harmless
// (window first, then the tag; only an authentic record moves the window).
#ifndef PELU_SRC_UDP_RECORD_H
#define PELU_SRC_UDP_RECORD_H

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "udp_secure_wire.h"

namespace pelu::udp {

// Seals body (bodySize bytes) as a record of the given type into out
// (kRecordOverhead + bodySize bytes). Returns the datagram size, 0 on failure.
std::size_t SealRecord(const std::uint8_t key[32], SecureType type, std::uint8_t channel,
                       std::uint32_t token, std::uint64_t counter, const std::uint8_t *body,
                       std::size_t bodySize, std::uint8_t *out);

enum class OpenResult { kOk, kAuthFailed, kReplay, kTooOld };

// The receiving half of a session's records: its key and replay window.
struct RecordReceiver {
    std::uint8_t key[32] = {};
    ReplayWindow window{};
    std::uint64_t highest = 0;  // the highest counter accepted
    bool any = false;           // whether one was accepted at all

    void Reset(const std::uint8_t recvKey[32]);
    void Wipe();
    // Checks and opens record m of datagram data into plain (m.bodySize -
    // kTagSize bytes); on kOk the counter is taken into the window.
    OpenResult Open(const std::uint8_t *data, const SecureMessage &m, std::uint8_t *plain);
};

}  // namespace pelu::udp

#endif
