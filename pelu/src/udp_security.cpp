/*
 * Turns the caller's security options into one shared configuration, read-only once handed out,
 * and writes new key files. ResolveSecurity fills a private object step by step and stores it in
 * the output only on success, so a failed call leaves the caller's pointer as it was. StaticKeyFor
 * and Allows then work from the loaded keys without touching the files again.
 */
#include "udp_security.h"

#include <cstring>
#include <new>

namespace pelu::udp {

// Also runs when ResolveSecurity gives up halfway, so its early returns need no cleanup of a key
// already read or derived.
SecurityConfig::~SecurityConfig() {
    Crypto_Wipe(&staticKey, sizeof staticKey);
    Crypto_Wipe(psk, sizeof psk);
}

// The caller gets its own copy of the private key, which the destructor here does not reach.
int SecurityConfig::StaticKeyFor(KeyPair *out) const {
    if (hasStaticKey) {
        *out = staticKey;
        return 0;
    }
    return crypto::KeyPair_Generate(out) == 0 ? 0 : PELU_ER_OUT_OF_MEMORY;
}

bool SecurityConfig::Allows(const std::uint8_t *remoteStatic) const {
    if (peerKeys.empty()) {
        return true;
    }
    for (const PublicKey &k : peerKeys) {
        if (std::memcmp(k.data(), remoteStatic, k.size()) == 0) {
            return true;
        }
    }
    return false;
}

// The text passed to the callback lives only as long as message does, so a callback that keeps it
// must copy it.
void SecurityConfig::Log(const std::string &message) const {
    if (log != nullptr) {
        log(logUser, message.c_str());
    }
}

int ResolveSecurity(const PELU_UdpSecurity *security, bool listener,
                    std::shared_ptr<const SecurityConfig> *out) {
    std::shared_ptr<SecurityConfig> c;
    try {
        c = std::make_shared<SecurityConfig>();
    } catch (const std::bad_alloc &) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    // Decided before anything else: mode, passphrase and key files are then neither checked nor
    // read, and Crypto_Init is not called.
    if (security != nullptr && security->insecure != 0) {
        c->secure = false;
        c->log = security->log;
        c->logUser = security->logUser;
        *out = std::move(c);
        return 0;
    }
    if (Crypto_Init() != 0) {
        return PELU_ER_OUT_OF_MEMORY;
    }
    if (security == nullptr) {
        *out = std::move(c);
        return 0;
    }
    c->mode = security->mode;
    c->log = security->log;
    c->logUser = security->logUser;
    // Passphrase mode takes key files too, as an optional addition to the pre-shared key; with
    // PELU_AUTH_NONE they are ignored.
    const bool keysUsed = c->mode == PELU_AUTH_PASSPHRASE || c->mode == PELU_AUTH_PUBLIC_KEY;
    switch (c->mode) {
        case PELU_AUTH_NONE:
            break;
        case PELU_AUTH_PASSPHRASE:
            if (security->passphrase == nullptr || security->passphraseLength == 0) {
                return PELU_ER_INVALID_ARGUMENT;
            }
            if (crypto::Passphrase_DeriveKey(security->passphrase, security->passphraseLength,
                                             c->psk) != 0) {
                return PELU_ER_OUT_OF_MEMORY;
            }
            c->hasPsk = true;
            break;
        case PELU_AUTH_PUBLIC_KEY:
            // The connecting side must know whom it talks to; the listener
            // must have a key for connecting sides to pin.
            if (listener ? security->privateKeyFile == nullptr : security->peerKeyFileCount != 1) {
                return PELU_ER_INVALID_ARGUMENT;
            }
            break;
        default:
            return PELU_ER_INVALID_ARGUMENT;
    }
    if (!keysUsed) {
        *out = std::move(c);
        return 0;
    }
    if (security->peerKeyFileCount > 0 && security->peerKeyFiles == nullptr) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    // Matters for passphrase mode, since public-key mode has already insisted on exactly one: a
    // connecting side naming 2 peer keys is refused, a listener is not.
    if (!listener && security->peerKeyFileCount > 1) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    if (security->privateKeyFile != nullptr) {
        if (crypto::KeyFile_ReadPrivate(security->privateKeyFile, &c->staticKey) != 0) {
            return PELU_ER_KEY_FILE;
        }
        c->hasStaticKey = true;
    }
    // One unreadable file fails the whole call rather than shortening the list. A count of 0
    // leaves peerKeys empty, which Allows takes as any key.
    for (unsigned int i = 0; i < security->peerKeyFileCount; ++i) {
        PublicKey k{};
        if (security->peerKeyFiles[i] == nullptr ||
            crypto::KeyFile_ReadPublic(security->peerKeyFiles[i], k.data()) != 0) {
            return PELU_ER_KEY_FILE;
        }
        c->peerKeys.push_back(k);
    }
    *out = std::move(c);
    return 0;
}

int GenerateKeyFiles(const char *path) {
    if (path == nullptr || *path == '\0') {
        return PELU_ER_INVALID_ARGUMENT;
    }
    KeyPair kp{};
    int rc = crypto::KeyPair_Generate(&kp);
    if (rc == 0) {
        rc = crypto::KeyFile_Write(path, &kp);
    }
    // Wiped before rc is examined, so success and failure both pass through it.
    Crypto_Wipe(&kp, sizeof kp);
    if (rc == crypto::CRYPTO_ER_INVALID_ARGUMENT) {
        return PELU_ER_INVALID_ARGUMENT;
    }
    return rc == 0 ? 0 : PELU_ER_KEY_FILE;
}

}  // namespace pelu::udp
