// The Noise handshake state machine for XX and XXpsk3: CipherState,
// SymmetricState and HandshakeState as the framework defines them, driven
// by the token lists of the two patterns.
//
// Every write and read works on a copy of the state and stores it back only
// when the whole message succeeded, so a failed message changes nothing.
#include "crypto/noise_handshake.h"

#include <cstring>

#include "crypto/aead.h"
#include "crypto/crypto_init.h"
#include "crypto/hash.h"

namespace pelu::crypto {

namespace {

// Runs a three-message handshake that ends in two transport keys. After NoiseHandshake_Init the
// two sides alternate WriteMessage and ReadMessage, the initiator first, and NoiseHandshake_Split
// works once all three have passed. Each message walks its token list: public keys are sent or
// taken in, and DH results and the psk are mixed into the chaining key ck, which yields the cipher
// keys. The hash h absorbs all that is sent and is the associated data of each encryption, so both
// sides must have seen the same bytes for a tag to verify.
constexpr char kProtocolXX[] = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
constexpr char kProtocolXXpsk3[] = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";

enum class Token : std::uint8_t { kE, kS, kEE, kES, kSE, kPsk, kEnd };

// XX, with psk appended to the last message for XXpsk3.
constexpr Token kMessage0[] = {Token::kE, Token::kEnd};
constexpr Token kMessage1[] = {Token::kE, Token::kEE, Token::kS, Token::kES, Token::kEnd};
// Both patterns share this list; without a psk MixSharedToken skips kPsk.
constexpr Token kMessage2[] = {Token::kS, Token::kSE, Token::kPsk, Token::kEnd};
constexpr const Token *kMessages[kNoiseHandshakeMessages] = {kMessage0, kMessage1, kMessage2};

// Wipes a local copy of the state or a secret on every way out of a scope.
template <typename T>
struct WipeOnExit {
    // Points to the object itself, arrays included, so that sizeof(T) covers all of it. It must be
    // declared after that object, to be destroyed before it.
    T *p;
    ~WipeOnExit() { Crypto_Wipe(p, sizeof(T)); }
};

// EncryptWithAd and DecryptWithAd: before the first key, text passes as it is.
int CipherWithAd(NoiseCipherState *cs, bool encrypt, const std::uint8_t *ad, const std::uint8_t *in,
                 std::size_t len, std::uint8_t *out) {
    // Holds for the first message without a psk: its payload travels in the clear, though MixHash
    // still binds it to the handshake.
    if (!cs->hasKey) {
        if (len > 0) {
            std::memmove(out, in, len);
        }
        return 0;
    }
    int rc = encrypt ? Aead_Seal(cs->k, cs->n, ad, kHashSize, in, len, out)
                     : Aead_Open(cs->k, cs->n, ad, kHashSize, in, len, out);
    if (rc == 0) {
        // Each success uses up one nonce. Message 1's payload takes n = 0 under the key from kES,
        // so the static key in message 2 takes n = 1 under the same key. A failure leaves n alone.
        ++cs->n;
    }
    return rc;
}

void InitializeKey(NoiseCipherState *cs, const std::uint8_t k[32]) {
    std::memcpy(cs->k, k, 32);
    // Counting may restart only because the key is new; the same key with n back at 0 would repeat
    // nonces.
    cs->n = 0;
    cs->hasKey = true;
}

int MixHash(NoiseSymmetricState *ss, const std::uint8_t *data, std::size_t len) {
    std::uint8_t h[kHashSize];
    int rc = Blake2s(ss->h, kHashSize, data, len, h);
    if (rc == 0) {
        std::memcpy(ss->h, h, kHashSize);
    }
    return rc;
}

// Replaces ck with the first HKDF output and the cipher key with the second, so each later key
// depends on all secrets mixed so far.
int MixKey(NoiseSymmetricState *ss, const std::uint8_t *ikm, std::size_t len) {
    std::uint8_t out[2][kHashSize];
    WipeOnExit<decltype(out)> wipe{&out};
    int rc = NoiseHkdf(ss->ck, ikm, len, 2, out[0], out[1], nullptr);
    if (rc == 0) {
        std::memcpy(ss->ck, out[0], kHashSize);
        InitializeKey(&ss->cs, out[1]);
    }
    return rc;
}

int MixKeyAndHash(NoiseSymmetricState *ss, const std::uint8_t *ikm, std::size_t len) {
    std::uint8_t out[3][kHashSize];
    WipeOnExit<decltype(out)> wipe{&out};
    int rc = NoiseHkdf(ss->ck, ikm, len, 3, out[0], out[1], out[2]);
    if (rc == 0) {
        std::memcpy(ss->ck, out[0], kHashSize);
        // The middle output goes into h, which makes later tags depend on the psk through the
        // associated data as well as the key.
        rc = MixHash(ss, out[1], kHashSize);
    }
    if (rc == 0) {
        InitializeKey(&ss->cs, out[2]);
    }
    return rc;
}

// The bytes EncryptAndHash adds to a plaintext with the current key.
std::size_t Overhead(const NoiseSymmetricState &ss) {
    return ss.cs.hasKey ? kAeadTagSize : 0;
}

int EncryptAndHash(NoiseSymmetricState *ss, const std::uint8_t *pt, std::size_t len,
                   std::uint8_t *out) {
    int rc = CipherWithAd(&ss->cs, true, ss->h, pt, len, out);
    // The hash takes the ciphertext with its tag, as the reader hashes what it received. It must
    // come after the encryption, which uses the old h as associated data.
    return rc != 0 ? rc : MixHash(ss, out, len + Overhead(*ss));
}

int DecryptAndHash(NoiseSymmetricState *ss, const std::uint8_t *ct, std::size_t len,
                   std::uint8_t *out) {
    int rc = CipherWithAd(&ss->cs, false, ss->h, ct, len, out);
    // Only reached when the tag verified; len includes the tag, so h matches the writer's.
    return rc != 0 ? rc : MixHash(ss, ct, len);
}

// The DH of a two-letter token, seen from this side.
int MixDh(NoiseHandshake *hs, Token t) {
    const std::uint8_t *priv = nullptr;
    const std::uint8_t *pub = nullptr;
    switch (t) {
        case Token::kEE:
            priv = hs->e.priv;
            pub = hs->re;
            break;
        case Token::kES:
            priv = hs->initiator ? hs->e.priv : hs->s.priv;
            pub = hs->initiator ? hs->rs : hs->re;
            break;
        case Token::kSE:
            priv = hs->initiator ? hs->s.priv : hs->e.priv;
            pub = hs->initiator ? hs->re : hs->rs;
            break;
        default:
            return CRYPTO_ER_STATE;
    }
    std::uint8_t shared[kKeySize];
    WipeOnExit<decltype(shared)> wipe{&shared};
    // A low-order public key from the peer fails here with CRYPTO_ER_AUTH and ends the message.
    int rc = X25519(priv, pub, shared);
    return rc != 0 ? rc : MixKey(&hs->ss, shared, sizeof shared);
}

// The "e" token after the key is in place: it is hashed, and with a psk it
// also feeds the chaining key.
int MixEphemeral(NoiseHandshake *hs, const std::uint8_t pub[kKeySize]) {
    int rc = MixHash(&hs->ss, pub, kKeySize);
    if (rc == 0 && hs->hasPsk) {
        // With a psk this sets a cipher key as early as message 0, so even that payload is
        // encrypted: an empty one makes 32 + 16 = 48 bytes instead of 32.
        rc = MixKey(&hs->ss, pub, kKeySize);
    }
    return rc;
}

// The tokens that read and write alike: the DHs and the psk.
int MixSharedToken(NoiseHandshake *hs, Token t) {
    if (t != Token::kPsk) {
        return MixDh(hs, t);
    }
    return hs->hasPsk ? MixKeyAndHash(&hs->ss, hs->psk, sizeof hs->psk) : 0;
}

// True when n more bytes fit after pos, in the buffer and in a Noise message.
bool Fits(std::size_t pos, std::size_t n, std::size_t cap) {
    // Relies on pos <= cap, which holds as pos only grows after a successful check; testing n
    // against cap - pos avoids an overflowing sum.
    return n <= cap - pos && pos + n <= kNoiseMaxMessage;
}

// Builds one message: the tokens in order, then the payload. The overhead is asked for anew at
// each step because a token may set the first key. Without a psk, message 1 with an empty payload
// is 32 (e) + 48 (s with tag) + 16 (tag) = 96 bytes.
int WriteTokens(NoiseHandshake *hs, const std::uint8_t *payload, std::size_t len, std::uint8_t *out,
                std::size_t cap, std::size_t *outLen) {
    std::size_t pos = 0;
    int rc = 0;
    for (const Token *t = kMessages[hs->nextMessage]; rc == 0 && *t != Token::kEnd; ++t) {
        switch (*t) {
            case Token::kE:
                if (!Fits(pos, kKeySize, cap)) {
                    return CRYPTO_ER_BUFFER;
                }
                // The ephemeral is set when its token comes up, in the working copy; a retry after
                // an error therefore generates a new one unless a fixed one was given.
                if (hs->hasFixedE) {
                    hs->e = hs->fixedE;
                } else if ((rc = KeyPair_Generate(&hs->e)) != 0) {
                    return rc;
                }
                std::memcpy(out + pos, hs->e.pub, kKeySize);
                pos += kKeySize;
                rc = MixEphemeral(hs, hs->e.pub);
                break;
            case Token::kS: {
                const std::size_t n = kKeySize + Overhead(hs->ss);
                if (!Fits(pos, n, cap)) {
                    return CRYPTO_ER_BUFFER;
                }
                rc = EncryptAndHash(&hs->ss, hs->s.pub, kKeySize, out + pos);
                pos += n;
                break;
            }
            default:
                rc = MixSharedToken(hs, *t);
                break;
        }
    }
    if (rc != 0) {
        return rc;
    }
    const std::size_t n = len + Overhead(hs->ss);
    // len is tested first because len + overhead could wrap for a huge len.
    if (len > kNoiseMaxMessage || !Fits(pos, n, cap)) {
        return CRYPTO_ER_BUFFER;
    }
    rc = EncryptAndHash(&hs->ss, payload, len, out + pos);
    *outLen = pos + n;
    return rc;
}

// Mirrors WriteTokens step by step. The message carries no lengths: field sizes follow from the
// token and from whether a key is set, and what remains is the payload with its tag.
int ReadTokens(NoiseHandshake *hs, const std::uint8_t *msg, std::size_t len, std::uint8_t *payload,
               std::size_t cap, std::size_t *payloadLen) {
    std::size_t pos = 0;
    int rc = 0;
    for (const Token *t = kMessages[hs->nextMessage]; rc == 0 && *t != Token::kEnd; ++t) {
        switch (*t) {
            case Token::kE:
                // pos never passes len, so the subtraction cannot wrap.
                if (len - pos < kKeySize) {
                    return CRYPTO_ER_FORMAT;
                }
                std::memcpy(hs->re, msg + pos, kKeySize);
                pos += kKeySize;
                rc = MixEphemeral(hs, hs->re);
                break;
            case Token::kS: {
                const std::size_t n = kKeySize + Overhead(hs->ss);
                if (len - pos < n) {
                    return CRYPTO_ER_FORMAT;
                }
                rc = DecryptAndHash(&hs->ss, msg + pos, n, hs->rs);
                // Set in the working copy, so the key becomes visible to callers only if the rest
                // of the message verifies too.
                hs->hasRs = rc == 0;
                pos += n;
                break;
            }
            default:
                rc = MixSharedToken(hs, *t);
                break;
        }
    }
    if (rc != 0) {
        return rc;
    }
    const std::size_t rest = len - pos;
    const std::size_t overhead = Overhead(hs->ss);
    if (rest < overhead) {
        return CRYPTO_ER_FORMAT;
    }
    // A null payload is accepted when the message carries none. Otherwise the size is checked
    // before decryption, which would write past the buffer.
    if (rest - overhead > cap || (payload == nullptr && rest > overhead)) {
        return CRYPTO_ER_BUFFER;
    }
    // Gives the decryption a valid pointer when there is no payload to store; nothing is written
    // to it, as the plaintext is empty.
    std::uint8_t none[1];
    rc = DecryptAndHash(&hs->ss, msg + pos, rest, payload != nullptr ? payload : none);
    if (rc == 0) {
        *payloadLen = rest - overhead;
    }
    return rc;
}

}  // namespace

int NoiseHandshake_Init(NoiseHandshake *hs, const NoiseConfig *cfg) {
    if (hs == nullptr || cfg == nullptr || cfg->staticKey == nullptr ||
        (cfg->prologue == nullptr && cfg->prologueLen > 0)) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    if (int rc = Crypto_Init(); rc != 0) {
        return rc;
    }
    // Zeroing also sets the starting values: message 0, no cipher key, no remote static key and
    // not initialised.
    NoiseHandshake_Wipe(hs);
    hs->initiator = cfg->initiator;
    hs->s = *cfg->staticKey;
    hs->hasPsk = cfg->psk != nullptr;
    if (hs->hasPsk) {
        std::memcpy(hs->psk, cfg->psk, sizeof hs->psk);
    }
    hs->hasFixedE = cfg->fixedEphemeral != nullptr;
    if (hs->hasFixedE) {
        hs->fixedE = *cfg->fixedEphemeral;
    }
    // InitializeSymmetric: a name longer than the hash is hashed, a shorter
    // one padded with zeros.
    const char *name = hs->hasPsk ? kProtocolXXpsk3 : kProtocolXX;
    // XX has 33 characters and XXpsk3 has 37, so both exceed the 32-byte hash and take the Blake2s
    // branch.
    const std::size_t nameLen = std::strlen(name);
    int rc = 0;
    if (nameLen <= kHashSize) {
        std::memcpy(hs->ss.h, name, nameLen);
    } else {
        rc = Blake2s(reinterpret_cast<const std::uint8_t *>(name), nameLen, nullptr, 0, hs->ss.h);
    }
    std::memcpy(hs->ss.ck, hs->ss.h, kHashSize);
    if (rc == 0) {
        // Runs for an empty prologue too, since h changes even then. Peers with different
        // prologues hold different h and fail at the first tag checked.
        rc = MixHash(&hs->ss, cfg->prologue, cfg->prologueLen);
    }
    if (rc != 0) {
        NoiseHandshake_Wipe(hs);
        return rc;
    }
    hs->initialised = true;
    return 0;
}

// Even messages (0 and 2) are the initiator's to write, message 1 the responder's.
bool NoiseHandshake_IsMyTurn(const NoiseHandshake *hs) {
    return hs != nullptr && hs->initialised && hs->nextMessage < kNoiseHandshakeMessages &&
           (hs->nextMessage % 2 == 0) == hs->initiator;
}

int NoiseHandshake_WriteMessage(NoiseHandshake *hs, const std::uint8_t *payload, std::size_t len,
                                std::uint8_t *out, std::size_t cap, std::size_t *outLen) {
    if (hs == nullptr || (payload == nullptr && len > 0) || out == nullptr || outLen == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    if (!NoiseHandshake_IsMyTurn(hs)) {
        return CRYPTO_ER_STATE;
    }
    NoiseHandshake work = *hs;
    WipeOnExit<NoiseHandshake> wipe{&work};
    std::size_t written = 0;
    int rc = WriteTokens(&work, payload, len, out, cap, &written);
    if (rc != 0) {
        return rc;
    }
    // Reached only on full success. On failure hs and *outLen keep their values, but out may hold
    // part of a message that must not be sent.
    ++work.nextMessage;
    *hs = work;
    *outLen = written;
    return 0;
}

int NoiseHandshake_ReadMessage(NoiseHandshake *hs, const std::uint8_t *msg, std::size_t len,
                               std::uint8_t *payload, std::size_t cap, std::size_t *payloadLen) {
    if (hs == nullptr || msg == nullptr || payloadLen == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    // IsMyTurn is also false before initialisation and after the last message, so both cases need
    // their own test here.
    if (!hs->initialised || hs->nextMessage >= kNoiseHandshakeMessages ||
        NoiseHandshake_IsMyTurn(hs)) {
        return CRYPTO_ER_STATE;
    }
    if (len > kNoiseMaxMessage) {
        return CRYPTO_ER_FORMAT;
    }
    NoiseHandshake work = *hs;
    WipeOnExit<NoiseHandshake> wipe{&work};
    std::size_t got = 0;
    int rc = ReadTokens(&work, msg, len, payload, cap, &got);
    if (rc != 0) {
        if (payload != nullptr) {
            // Wipes the whole buffer, not just the message's length, so that no plaintext of a
            // rejected message stays with the caller.
            Crypto_Wipe(payload, cap);
        }
        return rc;
    }
    ++work.nextMessage;
    *hs = work;
    *payloadLen = got;
    return 0;
}

bool NoiseHandshake_IsComplete(const NoiseHandshake *hs) {
    return hs != nullptr && hs->initialised && hs->nextMessage == kNoiseHandshakeMessages;
}

const std::uint8_t *NoiseHandshake_RemoteStatic(const NoiseHandshake *hs) {
    // The pointer leads into hs and is good only until hs is wiped or goes away. The initiator
    // gets the key from message 1, the responder from message 2; each payload tag depends on a DH
    // with that key, so its owner has proved to hold it. Whether that owner is the expected one is
    // for the caller to decide.
    return hs != nullptr && hs->hasRs ? hs->rs : nullptr;
}

void NoiseHandshake_Hash(const NoiseHandshake *hs, std::uint8_t h[32]) {
    if (hs != nullptr && h != nullptr) {
        // Copies the current h without checking for completion; the value is final, and equal on
        // both sides, only after the third message.
        std::memcpy(h, hs->ss.h, kHashSize);
    }
}

int NoiseHandshake_Split(NoiseHandshake *hs, TransportKeys *keys) {
    if (hs == nullptr || keys == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    if (!NoiseHandshake_IsComplete(hs)) {
        return CRYPTO_ER_STATE;
    }
    std::uint8_t out[2][kHashSize];
    WipeOnExit<decltype(out)> wipe{&out};
    // The keys come from ck alone, with empty input. hs is neither changed nor wiped: a second
    // call gives the same keys, and the caller still has to wipe it.
    int rc = NoiseHkdf(hs->ss.ck, nullptr, 0, 2, out[0], out[1], nullptr);
    if (rc != 0) {
        return rc;
    }
    // The first key encrypts what the initiator sends.
    std::memcpy(keys->send, out[hs->initiator ? 0 : 1], kHashSize);
    // The roles swap the two outputs, so one side's send key is the other's recv key.
    std::memcpy(keys->recv, out[hs->initiator ? 1 : 0], kHashSize);
    return 0;
}

void NoiseHandshake_Wipe(NoiseHandshake *hs) {
    if (hs != nullptr) {
        // A wiped state counts as uninitialised, so later writes, reads and splits return
        // CRYPTO_ER_STATE.
        Crypto_Wipe(hs, sizeof *hs);
    }
}

}  // namespace pelu::crypto
