// Records of the secure wire: sealing one datagram, and the receive side's
// checks in the order that keeps forged datagrams cheap and harmless
// (window first, then the tag; only an authentic record moves the window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "udp_secure_wire.h"
#include "udp_security.h"

namespace pelu::udp {

// The sending half of a session's records: its key, kept open as a cipher
// context, and the next counter. Not for concurrent use.
struct RecordSender {
    AeadContext ctx{};
    std::uint64_t next = 0;

    // Sets the key: 0 or a negative error. Close frees the cipher.
    int Init(const std::uint8_t key[32]);
    void Close();
    // Seals body (bodySize bytes) as the next record of the given type into
    // out (kRecordOverhead + bodySize bytes). Returns the datagram size, 0
    // when it failed (the last counter was used).
    std::size_t Seal(SecureType type, std::uint8_t channel, std::uint32_t token,
                     const std::uint8_t *body, std::size_t bodySize, std::uint8_t *out);
};

// A session's sending half, shared by the session and the records it has
// queued in its endpoint's outbox, which seals them on the send thread just
// before they leave, so a writer only copies the body. Sealing takes the
// sealer's lock: records get their counters one at a time, in the order
// they are sealed. The cipher closes (libgcrypt wipes it) with the last
// reference, the session's or a queued record's.
class RecordSealer {
  public:
    explicit RecordSealer(std::uint32_t token) : token_(token) {}
    ~RecordSealer() { sender_.Close(); }
    RecordSealer(const RecordSealer &) = delete;
    RecordSealer &operator=(const RecordSealer &) = delete;

    // Sets the key: 0 or a negative error.
    int Init(const std::uint8_t key[32]);
    // Seals the body at buffer + kRecordHeaderSize (bodySize bytes) in place
    // as the next record: buffer then holds the datagram. Returns its size,
    // 0 when it failed (the last counter was used).
    std::size_t SealInPlace(SecureType type, std::uint8_t channel, std::uint8_t *buffer,
                            std::size_t bodySize);

  private:
    const std::uint32_t token_;
    std::mutex mu_;
    RecordSender sender_;  // guarded by mu_
};

enum class OpenResult { kOk, kAuthFailed, kReplay, kTooOld };

// The receiving half: its key and the window of accepted counters.
struct RecordReceiver {
    AeadContext ctx{};
    ReplayWindow window{};
    std::uint64_t highest = 0;  // the highest counter accepted
    bool any = false;           // whether one was accepted at all

    // Sets the key: 0 or a negative error. Close frees the cipher.
    int Init(const std::uint8_t key[32]);
    void Close();
    // Checks and opens record m of datagram data into plain (m.bodySize -
    // kTagSize bytes). Only on kOk is the counter taken into the window.
    OpenResult Open(const std::uint8_t *data, const SecureMessage &m, std::uint8_t *plain);
    // Takes a counter that was authenticated elsewhere (the CONFIRM that
    // ended the handshake).
    void Take(std::uint64_t counter);
};

}  // namespace pelu::udp
