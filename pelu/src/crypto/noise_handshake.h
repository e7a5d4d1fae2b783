// The handshake: Noise_XX_25519_ChaChaPoly_BLAKE2s, or
// Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s when a pre-shared key is given
// (Noise Protocol Framework, revision 34).
//
//   XX:      -> e            XXpsk3:  -> e
//            <- e, ee, s, es          <- e, ee, s, es
//            -> s, se                 -> s, se, psk
//
// XX serves every mode: the responder need not know the initiator's key in
// advance, and the initiator's static key is sent encrypted. A peer that
// runs the other pattern hashes another protocol name, so its first
// encrypted field fails to authenticate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/keys.h"

namespace pelu::crypto {

// The largest Noise message; ciphertexts grow by a 16-byte tag.
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseHandshakeMessages = 3;

// The Noise CipherState and SymmetricState, as plain records.
struct NoiseCipherState {
    std::uint8_t k[32];
    std::uint64_t n;
    bool hasKey;
};
struct NoiseSymmetricState {
    NoiseCipherState cs;
    std::uint8_t ck[32];
    std::uint8_t h[32];
};

// Everything one side keeps during a handshake; secret. Copying it is
// allowed (it holds no pointers); wipe every copy with NoiseHandshake_Wipe.
struct NoiseHandshake {
    NoiseSymmetricState ss;
    KeyPair s;            // our static key
    KeyPair e;            // our ephemeral key
    std::uint8_t rs[32];  // the peer's static key, once received
    std::uint8_t re[32];  // the peer's ephemeral key, once received
    std::uint8_t psk[32];
    KeyPair fixedE;  // tests only: the ephemeral key to use
    bool hasFixedE;
    bool hasPsk;
    bool hasRs;
    bool initiator;
    std::uint8_t nextMessage;  // 0..3; 3: complete
    bool initialised;
};

struct NoiseConfig {
    bool initiator = false;
    const KeyPair *staticKey = nullptr;      // required: from a key file or fresh per session
    const std::uint8_t *psk = nullptr;       // 32 bytes; null: Noise_XX, else Noise_XXpsk3
    const std::uint8_t *prologue = nullptr;  // bound into the hash; both sides must agree
    std::size_t prologueLen = 0;
    const KeyPair *fixedEphemeral = nullptr;  // tests only (published vectors); null otherwise
};

// Starts a handshake; copies the keys and the psk out of cfg (the caller may
// wipe its own copies). Returns 0, CRYPTO_ER_INVALID_ARGUMENT or
// CRYPTO_ER_LIBRARY.
int NoiseHandshake_Init(NoiseHandshake *hs, const NoiseConfig *cfg);

// True when it is this side's turn to write the next handshake message.
bool NoiseHandshake_IsMyTurn(const NoiseHandshake *hs);

// Writes the next handshake message with payload (may be null when len is 0)
// into out. Returns 0, CRYPTO_ER_INVALID_ARGUMENT, CRYPTO_ER_STATE (not this
// side's turn, or complete), CRYPTO_ER_BUFFER (cap too small; nothing
// changed) or CRYPTO_ER_LIBRARY.
int NoiseHandshake_WriteMessage(NoiseHandshake *hs, const std::uint8_t *payload, std::size_t len,
                                std::uint8_t *out, std::size_t cap, std::size_t *outLen);

// Reads the peer's next handshake message; its payload goes to payload.
// All or nothing: on any failure hs is left exactly as it was, so a forged
// or corrupted datagram can be dropped and the real one still read. Returns
// 0, CRYPTO_ER_INVALID_ARGUMENT, CRYPTO_ER_STATE, CRYPTO_ER_FORMAT (wrong
// size), CRYPTO_ER_AUTH (a field did not authenticate, or a low-order key),
// CRYPTO_ER_BUFFER or CRYPTO_ER_LIBRARY.
int NoiseHandshake_ReadMessage(NoiseHandshake *hs, const std::uint8_t *msg, std::size_t len,
                               std::uint8_t *payload, std::size_t cap, std::size_t *payloadLen);

// True once all three messages were written or read.
bool NoiseHandshake_IsComplete(const NoiseHandshake *hs);

// The peer's static public key (32 bytes) once its message carrying it was
// read; null before. Compare it against pinned keys after completion.
const std::uint8_t *NoiseHandshake_RemoteStatic(const NoiseHandshake *hs);

// The handshake hash h: identical on both sides after completion, unique to
// this handshake (for fingerprints and channel binding).
void NoiseHandshake_Hash(const NoiseHandshake *hs, std::uint8_t h[32]);

// The two transport keys, already sorted for this side: send is the
// initiator's-to-responder key on the initiator and the other on the
// responder. Both start at counter 0. Returns 0, CRYPTO_ER_INVALID_ARGUMENT,
// CRYPTO_ER_STATE (not complete) or CRYPTO_ER_LIBRARY.
struct TransportKeys {
    std::uint8_t send[32];
    std::uint8_t recv[32];
};
int NoiseHandshake_Split(NoiseHandshake *hs, TransportKeys *keys);

// Zeroes the whole record (keys, chaining key, hash, psk).
void NoiseHandshake_Wipe(NoiseHandshake *hs);

}  // namespace pelu::crypto
