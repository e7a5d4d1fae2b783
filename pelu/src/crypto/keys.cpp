// X25519 on libgcrypt's Curve25519 (gcry_ecc_mul_point: the RFC 7748
// function, scalar clamping included).
#include "crypto/keys.h"

#include <gcrypt.h>

#include "crypto/crypto_init.h"

namespace pelu::crypto {

namespace {

// The u-coordinate of the base point.
constexpr std::uint8_t kBasePoint[kKeySize] = {9};

bool IsAllZero(const std::uint8_t *p, std::size_t n) {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc = static_cast<std::uint8_t>(acc | p[i]);
    }
    return acc == 0;
}

}  // namespace

int X25519(const std::uint8_t priv[kKeySize], const std::uint8_t pub[kKeySize],
           std::uint8_t out[kKeySize]) {
    if (priv == nullptr || pub == nullptr || out == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    if (int rc = Crypto_Init(); rc != 0) {
        return rc;
    }
    // libgcrypt refuses a result at infinity itself; either way a low-order
    // point gives no shared secret.
    std::uint8_t result[kKeySize];
    gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, result, priv, pub);
    if (err != 0 || IsAllZero(result, kKeySize)) {
        Crypto_Wipe(result, sizeof result);
        Crypto_Wipe(out, kKeySize);
        return gcry_err_code(err) == GPG_ERR_NO_ERROR || gcry_err_code(err) == GPG_ERR_INV_DATA
                   ? CRYPTO_ER_AUTH
                   : CRYPTO_ER_LIBRARY;
    }
    for (std::size_t i = 0; i < kKeySize; ++i) {
        out[i] = result[i];
    }
    Crypto_Wipe(result, sizeof result);
    return 0;
}

int KeyPair_FromPrivate(const std::uint8_t priv[kKeySize], KeyPair *kp) {
    if (priv == nullptr || kp == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    std::uint8_t pub[kKeySize];
    int rc = X25519(priv, kBasePoint, pub);
    if (rc != 0) {
        // The base point has no low order; only a library failure gets here.
        return rc == CRYPTO_ER_AUTH ? CRYPTO_ER_LIBRARY : rc;
    }
    for (std::size_t i = 0; i < kKeySize; ++i) {
        kp->priv[i] = priv[i];
        kp->pub[i] = pub[i];
    }
    return 0;
}

int KeyPair_Generate(KeyPair *kp) {
    if (kp == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    std::uint8_t priv[kKeySize];
    int rc = Crypto_Random(priv, sizeof priv);
    if (rc == 0) {
        rc = KeyPair_FromPrivate(priv, kp);
    }
    Crypto_Wipe(priv, sizeof priv);
    return rc;
}

}  // namespace pelu::crypto
