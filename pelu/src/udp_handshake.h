// The secure handshake of both sides as plain logic: one datagram in,
// what to send and what happened out. No sockets and no clock (the
// listener is told the time), so tests drive it datagram by datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "udp_secure_wire.h"
#include "udp_security.h"
#include "udp_socket.h"

namespace pelu::udp {

using Bytes = std::vector<std::uint8_t>;

// The prologue both sides mix into the handshake: the wire and its version.
inline constexpr char kPrologue[] = "PELU-UDP/2";
// Handshakes a listener keeps between RESPONSE and FINISH by default; past
// the bound the oldest goes.
inline constexpr std::size_t kMaxPendingHandshakes = 256;
// The cookie secret's epoch: a cookie is good for this long, or twice.
inline constexpr std::uint64_t kCookieEpochMs = 60000;

// What a finished handshake hands to the session. Wiped when destroyed.
struct SecureState {
    SecureState() = default;
    SecureState(const SecureState &) = delete;
    SecureState &operator=(const SecureState &) = delete;
    ~SecureState();

    int mode = PELU_AUTH_NONE;
    TransportKeys keys{};
    PublicKey remoteStatic{};
    std::uint8_t hash[32] = {};
    // Listener: the FINISH this session came from; a repeat of it (the
    // CONFIRM was lost) is answered with another CONFIRM.
    Bytes finish;
    // Connecting side: the CONFIRM record's counter, already accepted.
    bool confirmed = false;
    std::uint64_t confirmCounter = 0;
};

// Datagrams a handshake looked at, carried into the session's counters.
struct GreetingCounts {
    unsigned long long received = 0;
    unsigned long long foreign = 0;
    unsigned long long malformed = 0;
};

// The connecting side of one handshake, towards one address. No lock of its
// own: the connecting (or rendezvous) thread is its only user.
class Initiator {
  public:
    enum class Event {
        kNone,     // dropped or nothing to do
        kSendNow,  // Current() changed: send it at once
        kDone,     // the session may start: TakeState()
        kFailed,   // FailCode(); Reply() holds a REJECT to send, when not empty
    };

    // Writes Noise message 1. 0, or a negative error.
    int Start(std::shared_ptr<const SecurityConfig> config, std::uint32_t token);
    // The datagram to send (again) now: INIT, then FINISH.
    const Bytes &Current() const { return current_; }
    // One datagram from the listener: what the caller does next.
    Event Handle(const std::uint8_t *data, std::size_t size);
    // The connect's time is up: kFailed when a RESPONSE came that did not
    // verify (a passphrase on this side only), with a REJECT to send.
    Event Expire();
    // After kFailed: the error to return, the reason for the log, and the
    // REJECT to send (empty: none).
    int FailCode() const { return failCode_; }
    const std::string &FailReason() const { return failReason_; }
    const Bytes &Reply() const { return reply_; }
    // After kDone: the finished handshake, for the session.
    std::unique_ptr<SecureState> TakeState() { return std::move(state_); }
    // What the greeting's datagrams counted, for the session's counters.
    const GreetingCounts &Counts() const { return counts_; }
    ~Initiator();

  private:
    // Records the failure (and a REJECT when reject) and returns kFailed.
    Event Fail(int code, std::string reason, bool reject);
    // The listener's RESPONSE: verified, it makes FINISH the datagram to send.
    Event OnResponse(const std::uint8_t *message, std::size_t size);
    // The CONFIRM that the listener took FINISH: kDone once it opens.
    Event OnConfirm(const std::uint8_t *data, std::size_t size);

    std::shared_ptr<const SecurityConfig> config_;
    std::uint32_t token_ = 0;
    std::unique_ptr<NoiseHandshake> handshake_;
    KeyPair static_{};
    Bytes message1_;
    Bytes current_;
    Bytes reply_;
    bool finishing_ = false;
    bool unverified_ = false;  // a RESPONSE came and failed to verify
    std::unique_ptr<SecureState> state_;
    int failCode_ = 0;
    std::string failReason_;
    GreetingCounts counts_;
};

// The listener's side of every handshake at once. No lock of its own: the
// listener calls it under its handshakeMu_, a rendezvous from its one thread.
class Responder {
  public:
    enum class Kind {
        kMalformed,     // not a datagram of this wire
        kForeign,       // well formed, nothing to do with it
        kAnswered,      // reply holds RETRY, RESPONSE or REJECT
        kOtherVersion,  // a plain greeting; reply holds VERSION
        kFailed,        // a handshake failed: failure says why; reply may hold REJECT
        kAccepted,      // state holds the finished handshake with `from`
        kFull,          // a proven sender, but no room for a session: reply holds FULL
    };
    struct Outcome {
        Kind kind = Kind::kMalformed;
        Bytes reply;
        std::string failure;
        std::unique_ptr<SecureState> state;
        std::uint32_t token = 0;
    };

    // 0, or a negative error (no random secret).
    int Init(std::shared_ptr<const SecurityConfig> config);
    // One datagram from `from` at nowMs: what it was, and what to answer.
    Outcome Handle(const std::uint8_t *data, std::size_t size, const Address &from,
                   std::uint64_t nowMs);
    // Handshakes held between RESPONSE and FINISH.
    std::size_t Pending() const { return pending_.size(); }
    // The bound on Pending() (at least 1); lowering it drops the oldest.
    void SetMaxPending(std::size_t max);
    // While full, a proven INIT gets FULL instead of a handshake.
    void SetFull(bool full) { full_ = full; }
    ~Responder();

  private:
    struct PendingHandshake {
        Address from;
        std::uint32_t token = 0;
        std::unique_ptr<NoiseHandshake> handshake;
        KeyPair staticKey{};
        Bytes message1;  // the INIT's Noise message this answers
        Bytes response;
        ~PendingHandshake();
    };

    // The cookie for (from, token) in the given epoch of the secret.
    void Cookie(const Address &from, std::uint32_t token, std::uint64_t epoch,
                std::uint8_t out[16]) const;
    // True when cookie is one Cookie made for (from, token) in the current
    // or the previous epoch at nowMs.
    bool CookieValid(const std::uint8_t *cookie, const Address &from, std::uint32_t token,
                     std::uint64_t nowMs) const;
    // The pending handshake of (from, token), or pending_.end().
    std::vector<std::unique_ptr<PendingHandshake>>::iterator Find(const Address &from,
                                                                  std::uint32_t token);
    // An INIT: RETRY without a valid cookie, else RESPONSE, FULL or a failure.
    Outcome OnInit(const SecureMessage &m, const Address &from, std::uint64_t nowMs);
    // A FINISH of a pending handshake: kAccepted once it verifies.
    Outcome OnFinish(const std::uint8_t *data, std::size_t size, const SecureMessage &m,
                     const Address &from);

    std::shared_ptr<const SecurityConfig> config_;
    std::uint8_t secret_[32] = {};
    std::uint64_t lastVersionNoticeMs_ = ~std::uint64_t{0};
    std::size_t maxPending_ = kMaxPendingHandshakes;
    bool full_ = false;
    std::vector<std::unique_ptr<PendingHandshake>> pending_;
};

// A public key as its key file writes it, for log lines.
std::string KeyText(const std::uint8_t *publicKey);

}  // namespace pelu::udp
