// A PELU_UdpSecurity turned into what the handshake needs: keys read from
// their files, the passphrase stretched into the pre-shared key. Secrets
// live only here and in the handshake state, and are wiped with them.
#ifndef PELU_SRC_UDP_SECURITY_H
#define PELU_SRC_UDP_SECURITY_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PELUAPIs.h"
#include "crypto/crypto.h"

namespace pelu::udp {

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
    bool Allows(const std::uint8_t *remoteStatic) const;
    void Log(const std::string &message) const;
};

// Reads and checks security (null: PELU_AUTH_NONE) for the connecting side
// or the listener. Returns 0, PELU_ER_INVALID_ARGUMENT or PELU_ER_KEY_FILE.
int ResolveSecurity(const PELU_UdpSecurity *security, bool listener,
                    std::shared_ptr<const SecurityConfig> *out);

}  // namespace pelu::udp

#endif
