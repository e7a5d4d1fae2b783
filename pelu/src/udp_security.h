// A PELU_UdpSecurity turned into what the handshake needs: keys read from
// their files, the passphrase stretched into the pre-shared key. Secrets
// live only here and in the handshake state, and are wiped with them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PELUAPIs.h"
#include "crypto/aead.h"
#include "crypto/crypto_init.h"
#include "crypto/fingerprint.h"
#include "crypto/hash.h"
#include "crypto/key_file.h"
#include "crypto/keys.h"
#include "crypto/noise_handshake.h"
#include "crypto/passphrase.h"
#include "crypto/replay_window.h"

namespace pelu::udp {

// The crypto module's names used across the secure sessions.
using crypto::Aead_Open;
using crypto::Aead_Seal;
using crypto::AeadContext;
using crypto::CookieMac;
using crypto::Crypto_Equal;
using crypto::Crypto_Init;
using crypto::Crypto_Random;
using crypto::Crypto_Wipe;
using crypto::Fingerprint_Format;
using crypto::KeyPair;
using crypto::NoiseConfig;
using crypto::NoiseHandshake;
using crypto::ReplayWindow;
using crypto::TransportKeys;

using PublicKey = std::array<std::uint8_t, 32>;

struct SecurityConfig {
    SecurityConfig() = default;
    SecurityConfig(const SecurityConfig &) = delete;
    SecurityConfig &operator=(const SecurityConfig &) = delete;
    ~SecurityConfig();

    bool secure = true;
    int mode = PELU_AUTH_NONE;
    bool hasStaticKey = false;  // false: a fresh key pair per handshake
    KeyPair staticKey{};
    bool hasPsk = false;
    std::uint8_t psk[32] = {};
    // Connecting: the listener's key must be one of these; listening: only
    // these may connect. Empty: any key.
    std::vector<PublicKey> peerKeys;
    PELU_LogFunction log = nullptr;
    void *logUser = nullptr;

    // The static key for one handshake: the configured one, or a fresh pair.
    int StaticKeyFor(KeyPair *out) const;
    // True when peerKeys is empty or holds the peer's static key.
    bool Allows(const std::uint8_t *remoteStatic) const;
    // Passes message to the caller's log function, when there is one.
    void Log(const std::string &message) const;
};

// Reads and checks security (null: PELU_AUTH_NONE) for the connecting side
// or the listener. Returns 0, PELU_ER_INVALID_ARGUMENT or PELU_ER_KEY_FILE.
int ResolveSecurity(const PELU_UdpSecurity *security, bool listener,
                    std::shared_ptr<const SecurityConfig> *out);

// PELU_Key_Generate: a fresh key pair into path and path.pub.
int GenerateKeyFiles(const char *path);

}  // namespace pelu::udp
