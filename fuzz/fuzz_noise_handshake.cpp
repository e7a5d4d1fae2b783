// Feeds arbitrary handshake messages to both sides of Noise XX and XXpsk3,
// with the static and ephemeral keys and the prologue of the cacophony
// vectors, so that seeds made from those vectors reach the later messages.
// Input: one byte of flags (bit 0: with the vectors' psk; bit 1: as the
// initiator, reading the second message, else as the responder, reading the
// first), then the message. Checked: a refused message leaves the state
// exactly as it was, an accepted one yields at most its own length of
// payload, and a side that accepted can go on writing. Any breach traps.
#include <cstdint>
#include <cstring>

#include "crypto/crypto_init.h"
#include "crypto/noise_handshake.h"

namespace {

using namespace pelu::crypto;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

KeyPair Pair(const char *hex) {
    std::uint8_t priv[32];
    for (int i = 0; i < 32; ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        priv[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
    }
    KeyPair kp{};
    Check(KeyPair_FromPrivate(priv, &kp) == 0);
    return kp;
}

const std::uint8_t kPrologue[] = {'J', 'o', 'h', 'n', ' ', 'G', 'a', 'l', 't'};
const std::uint8_t kPsk[] = "This is my Austrian perspective!";
// The vectors' first payload: the second message authenticates the first.
const std::uint8_t kFirstPayload[] = {'L', 'u', 'd', 'w', 'i', 'g', ' ', 'v',
                                      'o', 'n', ' ', 'M', 'i', 's', 'e', 's'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const KeyPair initS =
        Pair("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
    static const KeyPair initE =
        Pair("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
    static const KeyPair respS =
        Pair("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
    static const KeyPair respE =
        Pair("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
    if (size < 1) {
        return 0;
    }
    const bool initiator = (data[0] & 2) != 0;
    NoiseConfig cfg;
    cfg.initiator = initiator;
    cfg.staticKey = initiator ? &initS : &respS;
    cfg.fixedEphemeral = initiator ? &initE : &respE;
    cfg.psk = (data[0] & 1) != 0 ? kPsk : nullptr;
    cfg.prologue = kPrologue;
    cfg.prologueLen = sizeof kPrologue;
    NoiseHandshake hs;
    Check(NoiseHandshake_Init(&hs, &cfg) == 0);

    std::uint8_t out[1024];
    std::size_t outLen = 0;
    if (initiator) {
        Check(NoiseHandshake_WriteMessage(&hs, kFirstPayload, sizeof kFirstPayload, out, sizeof out,
                                          &outLen) == 0);
    }
    NoiseHandshake before = hs;
    std::uint8_t payload[512];
    std::size_t payloadLen = 0;
    const int rc =
        NoiseHandshake_ReadMessage(&hs, data + 1, size - 1, payload, sizeof payload, &payloadLen);
    if (rc != 0) {
        Check(std::memcmp(&hs, &before, sizeof hs) == 0);
    } else {
        Check(payloadLen <= size - 1);
        Check(NoiseHandshake_IsMyTurn(&hs));
        // The responder may refuse a low-order ephemeral key here.
        const int wrc = NoiseHandshake_WriteMessage(&hs, payload, payloadLen > 64 ? 64 : payloadLen,
                                                    out, sizeof out, &outLen);
        Check(wrc == 0 || (wrc == CRYPTO_ER_AUTH && !initiator));
        if (wrc == 0 && initiator) {
            TransportKeys keys;
            Check(NoiseHandshake_IsComplete(&hs) && NoiseHandshake_Split(&hs, &keys) == 0);
        }
    }
    NoiseHandshake_Wipe(&hs);
    NoiseHandshake_Wipe(&before);
    return 0;
}
