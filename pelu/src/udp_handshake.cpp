/*
 * Carries a Noise handshake from a first INIT to transport keys, on both ends. The Initiator
 * repeats INIT until RESPONSE, then FINISH until CONFIRM; RETRY only makes it send INIT again with
 * a cookie. The Responder stores nothing for a sender until its cookie checks out, then holds one
 * pending entry per address and token between RESPONSE and FINISH. Both ends turn the Noise state
 * into a SecureState through Finish, which the caller takes over for the session. Initiator::Start
 * and Responder::Init must succeed before the first Handle, since they set the config and secrets
 * it uses.
 */
#include "udp_handshake.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "udp_record.h"

namespace pelu::udp {

namespace {

// The largest Noise message of this handshake, with room to spare.
constexpr std::size_t kNoiseBufferSize = 256;

// Both callers pass a staticKey that lives in the same object as the handshake in *out, so the
// address stored in the config outlives this call.
int NewHandshake(const SecurityConfig &config, bool initiator, const KeyPair &staticKey,
                 std::unique_ptr<NoiseHandshake> *out) {
    try {
        *out = std::make_unique<NoiseHandshake>();
    } catch (const std::bad_alloc &) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    NoiseConfig nc{};
    nc.initiator = initiator;
    nc.staticKey = &staticKey;
    nc.psk = config.hasPsk ? config.psk : nullptr;
    nc.prologue = reinterpret_cast<const std::uint8_t *>(kPrologue);
    // The terminating NUL is left out: kPrologue is an 11-byte array, so 10 bytes are mixed in.
    // Both sides must use the same bytes and length, or their handshakes do not verify.
    nc.prologueLen = sizeof kPrologue - 1;
    nc.fixedEphemeral = nullptr;
    return crypto::NoiseHandshake_Init(out->get(), &nc) == 0 ? 0 : PELU_ER_OUT_OF_MEMORY;
}

// Does nothing on null, so it may run twice: OnResponse wipes the handshake and may then call
// Fail, which wipes again.
void WipeHandshake(std::unique_ptr<NoiseHandshake> &handshake) {
    if (handshake) {
        crypto::NoiseHandshake_Wipe(handshake.get());
        handshake.reset();
    }
}

// Moves the finished handshake's results into a new SecureState.
std::unique_ptr<SecureState> Finish(NoiseHandshake *handshake, int mode) {
    auto state = std::make_unique<SecureState>();
    state->mode = mode;
    // The peer's key and the hash are copied out here because the callers destroy the handshake
    // soon afterwards.
    std::memcpy(state->remoteStatic.data(), crypto::NoiseHandshake_RemoteStatic(handshake), 32);
    crypto::NoiseHandshake_Hash(handshake, state->hash);
    // When the split fails, the half-filled state is destroyed on return and its destructor wipes
    // whatever keys were written.
    if (crypto::NoiseHandshake_Split(handshake, &state->keys) != 0) {
        return nullptr;
    }
    return state;
}

// A REJECT is a bare header: the token alone tells the other side which handshake ended.
Bytes Reject(std::uint32_t token) {
    Bytes b(kHeaderSize);
    EncodeHandshake(SecureType::kReject, token, nullptr, 0, b.data());
    return b;
}

}  // namespace

// Only the keys and the hash are wiped: remoteStatic is a public key, and finish is a datagram
// that already crossed the network.
SecureState::~SecureState() {
    Crypto_Wipe(&keys, sizeof keys);
    Crypto_Wipe(hash, sizeof hash);
}

std::string KeyText(const std::uint8_t *publicKey) {
    char text[crypto::kKeyTextSize];
    crypto::Key_ToBase64(publicKey, text);
    return text;
}

Initiator::~Initiator() {
    WipeHandshake(handshake_);
    Crypto_Wipe(&static_, sizeof static_);
}

// The static key has to be loaded before NewHandshake, which takes its address. Message 1 is
// written once and kept, because a RETRY needs the same bytes again.
int Initiator::Start(std::shared_ptr<const SecurityConfig> config, std::uint32_t token) {
    config_ = std::move(config);
    token_ = token;
    if (const int rc = config_->StaticKeyFor(&static_); rc != 0) {
        return rc;
    }
    if (const int rc = NewHandshake(*config_, true, static_, &handshake_); rc != 0) {
        return rc;
    }
    std::uint8_t message[kNoiseBufferSize];
    std::size_t size = 0;
    // INIT has a fixed size, so the message must fit into what kInitFixed leaves of kInitSize;
    // EncodeInit is not reached otherwise.
    if (crypto::NoiseHandshake_WriteMessage(handshake_.get(), nullptr, 0, message, sizeof message,
                                            &size) != 0 ||
        size > kInitSize - kInitFixed) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    message1_.assign(message, message + size);
    current_.resize(kInitSize);
    // The null cookie marks a first INIT, which the listener answers with RETRY.
    EncodeInit(token_, nullptr, message1_.data(), message1_.size(), current_.data());
    return 0;
}

// A failure is final: code must not be 0, since Handle and Expire recognise a failed handshake by
// failCode_. Keys already derived go with state_.
Initiator::Event Initiator::Fail(int code, std::string reason, bool reject) {
    failCode_ = code;
    failReason_ = std::move(reason);
    reply_ = reject ? Reject(token_) : Bytes{};
    WipeHandshake(handshake_);
    state_.reset();
    return Event::kFailed;
}

Initiator::Event Initiator::Handle(const std::uint8_t *data, std::size_t size) {
    // Fail has released handshake_ and state_, so no later datagram may reach the code below that
    // uses them.
    if (failCode_ != 0) {
        return Event::kNone;
    }
    // Checked before ParseSecure, because a notice about versions is not a message of the secure
    // handshake.
    if (IsVersionNotice(data, size, kVersionSecure, token_)) {
        ++counts_.received;
        return Fail(PELU_ER_VERSION_MISMATCH, "the listener speaks the plain wire", false);
    }
    if (IsFullNotice(data, size, kVersionSecure, token_) && !finishing_) {
        // Like REJECT, only who saw the greeting can send it.
        ++counts_.received;
        return Fail(PELU_ER_LISTENER_FULL, "the listener has no room for another session", false);
    }
    const std::optional<SecureMessage> m = ParseSecure(data, size);
    if (!m) {
        ++counts_.malformed;
        return Event::kNone;
    }
    // Readable but meant for another handshake, hence foreign and not malformed; it must not
    // change this one.
    if (m->token != token_) {
        ++counts_.foreign;
        return Event::kNone;
    }
    switch (m->type) {
        case SecureType::kRetry:
            // Once FINISH is being sent, current_ no longer holds an INIT, and a late RETRY must
            // not overwrite it.
            if (finishing_) {
                break;
            }
            ++counts_.received;
            // Only the cookie changes. The Noise state stays as it was, so a RESPONSE to this INIT
            // still fits it, and a further RETRY with a newer cookie is handled the same way.
            EncodeInit(token_, m->cookie, message1_.data(), message1_.size(), current_.data());
            return Event::kSendNow;
        case SecureType::kResponse:
            // OnResponse has already released handshake_, so a second RESPONSE must not get there.
            if (finishing_) {
                ++counts_.received;  // a repeat: FINISH keeps being sent
                return Event::kNone;
            }
            return OnResponse(m->body, m->bodySize);
        case SecureType::kConfirm:
            // OnConfirm needs the keys in state_, which exist only after a verified RESPONSE; an
            // earlier CONFIRM counts as foreign.
            if (finishing_) {
                return OnConfirm(data, size);
            }
            break;
        case SecureType::kReject:
            // Only who saw the greeting knows its random token, and such an
            // attacker could as well drop the answers: taking REJECT at its
            // word costs nothing and ends a refused connect at once.
            ++counts_.received;
            return Fail(PELU_ER_AUTH_FAILED,
                        "the listener refused the handshake: a wrong passphrase, or this side's "
                        "key is not allowed there",
                        false);
        default:
            break;
    }
    // Reached by messages that are well formed and carry our token but do not fit the current
    // step, such as a RETRY after RESPONSE.
    ++counts_.foreign;
    return Event::kNone;
}

Initiator::Event Initiator::OnResponse(const std::uint8_t *message, std::size_t size) {
    std::uint8_t payload[kNoiseBufferSize];
    std::size_t payloadSize = 0;
    if (crypto::NoiseHandshake_ReadMessage(handshake_.get(), message, size, payload, sizeof payload,
                                           &payloadSize) != 0) {
        // Reading changed nothing, so a forged or damaged RESPONSE is simply
        // dropped and the real one can still come; if none does, Expire
        // reports it.
        unverified_ = true;
        ++counts_.malformed;
        return Event::kNone;
    }
    // The listener's key is known only after RESPONSE has been read. Checking it before
    // WriteMessage means that a listener with an unexpected key gets a REJECT and never a FINISH.
    if (!config_->Allows(crypto::NoiseHandshake_RemoteStatic(handshake_.get()))) {
        return Fail(PELU_ER_AUTH_FAILED,
                    "the listener's key " +
                        KeyText(crypto::NoiseHandshake_RemoteStatic(handshake_.get())) +
                        " is not the expected one",
                    true);
    }
    std::uint8_t out[kNoiseBufferSize];
    std::size_t outSize = 0;
    if (crypto::NoiseHandshake_WriteMessage(handshake_.get(), nullptr, 0, out, sizeof out,
                                            &outSize) != 0 ||
        outSize != kFinishMessageSize) {
        return Fail(PELU_ER_AUTH_FAILED, "the handshake could not be finished", true);
    }
    ++counts_.received;
    // The order matters: Finish reads the key, the hash and the split from the handshake, which
    // the next line destroys.
    state_ = Finish(handshake_.get(), config_->mode);
    WipeHandshake(handshake_);
    if (!state_) {
        return Fail(PELU_ER_OUT_OF_MEMORY, "no memory", false);
    }
    // Shrinks the buffer from the fixed INIT size to the exact FINISH, as the caller sends all of
    // Current().
    current_.resize(kHeaderSize + outSize);
    EncodeHandshake(SecureType::kFinish, token_, out, outSize, current_.data());
    // From here on RETRY, FULL and further RESPONSEs no longer change anything, and CONFIRM is
    // accepted.
    finishing_ = true;
    return Event::kSendNow;
}

// The REJECT makes the listener drop its pending entry at once. If a good RESPONSE followed the
// bad one, finishing_ is set and this reports nothing.
Initiator::Event Initiator::Expire() {
    if (failCode_ == 0 && unverified_ && !finishing_) {
        return Fail(PELU_ER_AUTH_FAILED,
                    "the listener's answer did not verify: a passphrase on one side only", true);
    }
    return Event::kNone;
}

// Handle has already parsed this datagram successfully, so m holds a value; it is parsed again for
// the counter and body. A CONFIRM that fails to open leaves state_ untouched.
Initiator::Event Initiator::OnConfirm(const std::uint8_t *data, std::size_t size) {
    const std::optional<SecureMessage> m = ParseSecure(data, size);
    std::uint8_t plain[16];
    if (Aead_Open(state_->keys.recv, m->counter, data, kRecordHeaderSize, m->body, m->bodySize,
                  plain) != 0) {
        ++counts_.malformed;  // forged: the listener's CONFIRM may still come
        return Event::kNone;
    }
    ++counts_.received;
    state_->confirmed = true;
    state_->confirmCounter = m->counter;
    return Event::kDone;
}

// Every way out of the table, be it eviction, REJECT, replacement or completion, ends here, so
// erasing an entry is enough to wipe its secrets.
Responder::PendingHandshake::~PendingHandshake() {
    WipeHandshake(handshake);
    Crypto_Wipe(&staticKey, sizeof staticKey);
}

Responder::~Responder() {
    Crypto_Wipe(secret_, sizeof secret_);
}

void Responder::SetMaxPending(std::size_t max) {
    // A bound of 0 becomes 1: with 0, the eviction loop in OnInit would go on erasing from an
    // empty vector.
    maxPending_ = std::max<std::size_t>(max, 1);
    while (pending_.size() > maxPending_) {
        // New entries are appended, so the front is the oldest.
        pending_.erase(pending_.begin());
    }
}

int Responder::Init(std::shared_ptr<const SecurityConfig> config) {
    config_ = std::move(config);
    return Crypto_Random(secret_, sizeof secret_) == 0 ? 0 : PELU_ER_OUT_OF_MEMORY;
}

// The cookie can be recomputed from the datagram, the secret and the clock, which is why nothing
// is stored per sender. The MAC covers the address, then the token, then the epoch with its low
// byte first: epoch 258 is written as 2, 1 and six zeros.
void Responder::Cookie(const Address &from, std::uint32_t token, std::uint64_t epoch,
                       std::uint8_t out[16]) const {
    std::uint8_t data[Address::kCanonicalSize + 4 + 8];
    from.Canonical(data);
    PutU32(token, data + Address::kCanonicalSize);
    for (std::size_t i = 0; i < 8; ++i) {
        data[Address::kCanonicalSize + 4 + i] = static_cast<std::uint8_t>(epoch >> (8 * i));
    }
    CookieMac(secret_, data, sizeof data, out);
}

bool Responder::CookieValid(const std::uint8_t *cookie, const Address &from, std::uint32_t token,
                            std::uint64_t nowMs) const {
    const std::uint64_t epoch = nowMs / kCookieEpochMs;
    // Tries the previous epoch, then the current one. At nowMs 130000 the epoch is 2, so cookies
    // of epochs 1 and 2 pass, and one made at 60000 holds through 179999. In epoch 0 there is no
    // previous one; subtracting would wrap to a huge start value and the loop would not run at
    // all.
    for (std::uint64_t e = epoch == 0 ? 0 : epoch - 1; e <= epoch; ++e) {
        std::uint8_t expected[kCookieSize];
        Cookie(from, token, e, expected);
        // Constant time, so the answer's timing tells nothing of the cookie.
        if (Crypto_Equal(expected, cookie, kCookieSize)) {
            return true;
        }
    }
    return false;
}

// At most one entry can match, because OnInit removes an entry with the same address and token
// before it adds another.
std::vector<std::unique_ptr<Responder::PendingHandshake>>::iterator Responder::Find(
    const Address &from, std::uint32_t token) {
    return std::find_if(pending_.begin(), pending_.end(), [&](const auto &p) {
        return p->token == token && p->from.SameEndpoint(from);
    });
}

Responder::Outcome Responder::Handle(const std::uint8_t *data, std::size_t size,
                                     const Address &from, std::uint64_t nowMs) {
    Outcome out;
    const std::optional<Envelope> e = ParseEnvelope(data, size);
    if (!e) {
        return out;
    }
    out.token = e->token;
    // Other versions get an answer only for an exact plain greeting; anything else keeps the
    // default kMalformed.
    if (e->version != kVersionSecure) {
        // A plain greeting (a version-1 HELLO, 9 bytes): say which version
        // is spoken here, in as many bytes.
        if (e->version == kVersion && e->type == 1 && e->channel == 0 && e->bodySize == 0) {
            out.kind = Kind::kOtherVersion;
            // At most one a millisecond: a plain peer greets every 200 ms,
            // and a flood of HELLOs should not cost a send each.
            if (nowMs == lastVersionNoticeMs_) {
                // The kind is still kOtherVersion but the reply is empty, so callers must check it
                // before sending. lastVersionNoticeMs_ starts with all bits set, so a notice at
                // time 0 still goes out.
                return out;
            }
            lastVersionNoticeMs_ = nowMs;
            out.reply.resize(kHeaderSize);
            EncodeVersionNotice(kVersionSecure, e->token, out.reply.data());
        }
        return out;
    }
    const std::optional<SecureMessage> m = ParseSecure(data, size);
    if (!m) {
        return out;
    }
    switch (m->type) {
        case SecureType::kInit:
            return OnInit(*m, from, nowMs);
        case SecureType::kFinish:
            return OnFinish(data, size, *m, from);
        case SecureType::kReject: {
            // A REJECT counts only from the address and with the token of a pending handshake; any
            // other is foreign.
            auto it = Find(from, m->token);
            if (it == pending_.end()) {
                break;
            }
            pending_.erase(it);
            out.kind = Kind::kFailed;
            out.failure = "the peer refused this side's key or passphrase";
            return out;
        }
        default:
            break;
    }
    out.kind = Kind::kForeign;
    return out;
}

// The checks run from cheap to costly: cookie, repeat, room, and only then key work. An INIT
// without a valid cookie therefore cannot touch pending_.
Responder::Outcome Responder::OnInit(const SecureMessage &m, const Address &from,
                                     std::uint64_t nowMs) {
    Outcome out;
    out.token = m.token;
    static constexpr std::uint8_t kNoCookie[kCookieSize] = {};
    // A first INIT carries no cookie: no MAC to check, only one to make.
    const bool none = std::memcmp(m.cookie, kNoCookie, kCookieSize) == 0;
    if (none || !CookieValid(m.cookie, from, m.token, nowMs)) {
        // Nothing is kept: the sender must first show it receives here.
        out.kind = Kind::kAnswered;
        out.reply.resize(kRetrySize);
        std::uint8_t cookie[kCookieSize];
        Cookie(from, m.token, nowMs / kCookieEpochMs, cookie);
        EncodeHandshake(SecureType::kRetry, m.token, cookie, sizeof cookie, out.reply.data());
        return out;
    }
    if (auto it = Find(from, m.token); it != pending_.end()) {
        // The stored RESPONSE is sent again unchanged. A fresh one would come from a new Noise
        // state, and a FINISH made for the first RESPONSE would then fail.
        if ((*it)->message1.size() == m.bodySize &&
            std::memcmp((*it)->message1.data(), m.body, m.bodySize) == 0) {
            out.kind = Kind::kAnswered;  // our RESPONSE was lost
            out.reply = (*it)->response;
            return out;
        }
        // Another first message under the same token and address: the
        // latest one counts, whoever sent the earlier.
        pending_.erase(it);
    }
    // Comes after the repeat check, so a handshake already under way still gets its RESPONSE while
    // the listener is full.
    if (full_) {
        // The sender proved its address, so the answer cannot be aimed at a
        // third party, and it is smaller than the INIT.
        out.kind = Kind::kFull;
        out.reply.resize(kHeaderSize);
        EncodeFullNotice(kVersionSecure, m.token, out.reply.data());
        return out;
    }
    // Stays local until everything has worked; each early return below destroys it and wipes its
    // keys.
    auto p = std::make_unique<PendingHandshake>();
    p->from = from;
    p->token = m.token;
    p->message1.assign(m.body, m.body + m.bodySize);
    // A failure on this side sends no REJECT, which would end the peer's connect; its next INIT
    // can try again.
    if (config_->StaticKeyFor(&p->staticKey) != 0 ||
        NewHandshake(*config_, false, p->staticKey, &p->handshake) != 0) {
        out.kind = Kind::kForeign;
        return out;
    }
    std::uint8_t payload[kNoiseBufferSize];
    std::size_t payloadSize = 0;
    std::uint8_t message[kNoiseBufferSize];
    std::size_t messageSize = 0;
    if (crypto::NoiseHandshake_ReadMessage(p->handshake.get(), m.body, m.bodySize, payload,
                                           sizeof payload, &payloadSize) != 0 ||
        crypto::NoiseHandshake_WriteMessage(p->handshake.get(), nullptr, 0, message, sizeof message,
                                            &messageSize) != 0 ||
        messageSize != kResponseMessageSize) {
        out.kind = Kind::kFailed;
        out.failure = "its first handshake message did not verify (a passphrase on one side only?)";
        out.reply = Reject(m.token);
        return out;
    }
    p->response.resize(kHeaderSize + messageSize);
    EncodeHandshake(SecureType::kResponse, m.token, message, messageSize, p->response.data());
    out.kind = Kind::kAnswered;
    // Copied, not moved: the entry keeps its RESPONSE for repeated INITs.
    out.reply = p->response;
    // Makes room only after the handshake has succeeded, so a failing INIT pushes no one out. With
    // a bound of 256 and 256 held, the oldest goes and the new entry makes 256 again.
    while (pending_.size() >= maxPending_) {
        pending_.erase(pending_.begin());
    }
    pending_.push_back(std::move(p));
    return out;
}

// A repeat of an accepted FINISH finds no entry here and would draw a REJECT, so it has to go to
// the session, which knows it by SecureState::finish.
Responder::Outcome Responder::OnFinish(const std::uint8_t *data, std::size_t size,
                                       const SecureMessage &m, const Address &from) {
    Outcome out;
    out.token = m.token;
    auto it = Find(from, m.token);
    if (it == pending_.end()) {
        // No handshake to finish (failed, or never begun): say so, in fewer
        // bytes than were sent, so the other side stops at once.
        out.kind = Kind::kAnswered;
        out.reply = Reject(m.token);
        return out;
    }
    // Taken out before verification, so each outcome below ends this handshake, and p wipes it on
    // return.
    std::unique_ptr<PendingHandshake> p = std::move(*it);
    pending_.erase(it);
    std::uint8_t payload[kNoiseBufferSize];
    std::size_t payloadSize = 0;
    if (crypto::NoiseHandshake_ReadMessage(p->handshake.get(), m.body, m.bodySize, payload,
                                           sizeof payload, &payloadSize) != 0) {
        out.kind = Kind::kFailed;
        out.failure =
            config_->hasPsk ? "a wrong passphrase" : "its last handshake message did not verify";
        out.reply = Reject(m.token);
        return out;
    }
    // The peer's static key is known only once FINISH has been read, so the allowed keys cannot be
    // checked at INIT.
    if (!config_->Allows(crypto::NoiseHandshake_RemoteStatic(p->handshake.get()))) {
        out.kind = Kind::kFailed;
        out.failure = "its key " +
                      KeyText(crypto::NoiseHandshake_RemoteStatic(p->handshake.get())) +
                      " is not among the allowed keys";
        out.reply = Reject(m.token);
        return out;
    }
    out.state = Finish(p->handshake.get(), config_->mode);
    if (!out.state) {
        out.kind = Kind::kForeign;
        return out;
    }
    // The whole datagram is kept, header included, so that a repeat can be compared byte for byte.
    out.state->finish.assign(data, data + size);
    out.kind = Kind::kAccepted;
    return out;
}

}  // namespace pelu::udp
