// libgcrypt start-up and the small helpers every crypto file uses.
//
// Secure memory stays off: libgcrypt's pool needs mlock, which fails under
// the sanitizers and Wine and in small containers. Secrets live in plain
// records instead, which their owners wipe with Crypto_Wipe.
#include "crypto/crypto_init.h"

#include <gcrypt.h>

#include <cstdint>

namespace pelu::crypto {

namespace {

// X25519 by gcry_ecc_mul_point (1.9) and Argon2 (1.10).
constexpr char kNeededVersion[] = "1.10.0";

// libgcrypt builds its Curve25519 constants on the first multiplication,
// without a lock: two threads doing their first handshakes at once both
// build them and one copy is lost. One multiplication here, made once,
// builds them before any thread can race. Neither input is a secret.
void BuildCurveTables() {
    const std::uint8_t scalar[32] = {0x40};
    const std::uint8_t basePoint[32] = {9};
    std::uint8_t out[32];
    (void)gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, scalar, basePoint);
}

int StartLibgcrypt() {
    // The application may have set libgcrypt up itself; then only the
    // version is ours to check.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        if (!gcry_check_version(kNeededVersion)) {
            return CRYPTO_ER_LIBRARY;
        }
        BuildCurveTables();
        return 0;
    }
    if (!gcry_check_version(kNeededVersion)) {
        return CRYPTO_ER_LIBRARY;
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    BuildCurveTables();
    return 0;
}

}  // namespace

int Crypto_Init() {
    // A function-local static is initialised exactly once, also when
    // several threads get here first at the same time.
    static const int result = StartLibgcrypt();
    return result;
}

void Crypto_Wipe(void *p, std::size_t n) {
    if (p == nullptr) {
        return;
    }
    // Stores through a volatile pointer count as observable, so they stay.
    volatile std::uint8_t *v = static_cast<volatile std::uint8_t *>(p);
    while (n-- > 0) {
        *v++ = 0;
    }
}

int Crypto_Random(void *p, std::size_t n) {
    if (p == nullptr && n > 0) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    if (int rc = Crypto_Init(); rc != 0) {
        return rc;
    }
    if (n > 0) {
        gcry_randomize(p, n, GCRY_STRONG_RANDOM);
    }
    return 0;
}

bool Crypto_Equal(const void *a, const void *b, std::size_t n) {
    const auto *x = static_cast<const volatile std::uint8_t *>(a);
    const auto *y = static_cast<const volatile std::uint8_t *>(b);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        diff = static_cast<std::uint8_t>(diff | (x[i] ^ y[i]));
    }
    return diff == 0;
}

}  // namespace pelu::crypto
