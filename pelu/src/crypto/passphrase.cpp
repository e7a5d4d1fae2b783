// Argon2id through libgcrypt's gcry_kdf_open/compute/final, run on the
// calling thread (the lanes are computed one after another).
#include "crypto/passphrase.h"

#include <gcrypt.h>

#include "crypto/crypto_init.h"

namespace pelu::crypto {

// A rejected argument or a failed open leaves out untouched, while a failure after the open hands
// it to Crypto_Wipe, so no partial key is left behind.
int Argon2id(const Argon2Params &params, const std::uint8_t *pass, std::size_t passLen,
             const std::uint8_t *salt, std::size_t saltLen, const std::uint8_t *secret,
             std::size_t secretLen, const std::uint8_t *ad, std::size_t adLen, std::uint8_t *out,
             std::size_t outLen) {
    // The minimums are 8 bytes of salt, 4 bytes of output, one pass, one lane and 8 KiB of memory
    // per lane, so 4 lanes need at least 32 KiB. Only pass, secret and ad may be null, and only
    // with length 0.
    if ((pass == nullptr && passLen > 0) || salt == nullptr || saltLen < 8 ||
        (secret == nullptr && secretLen > 0) || (ad == nullptr && adLen > 0) || out == nullptr ||
        outLen < 4 || params.passes == 0 || params.lanes == 0 ||
        params.memoryKiB < 8 * params.lanes) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    if (int rc = Crypto_Init(); rc != 0) {
        return rc;
    }
    // libgcrypt's order: tag length, passes, memory in KiB, lanes.
    const unsigned long values[4] = {outLen, params.passes, params.memoryKiB, params.lanes};
    gcry_kdf_hd_t hd = nullptr;
    if (gcry_kdf_open(&hd, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, values, 4, pass, passLen, salt,
                      saltLen, secretLen > 0 ? secret : nullptr, secretLen,
                      adLen > 0 ? ad : nullptr, adLen) != 0) {
        return CRYPTO_ER_LIBRARY;
    }
    // Starts as a failure so that a failed compute or final still falls through to the close,
    // which both outcomes need to release the handle.
    int rc = CRYPTO_ER_LIBRARY;
    if (gcry_kdf_compute(hd, nullptr) == 0 && gcry_kdf_final(hd, outLen, out) == 0) {
        rc = 0;
    }
    gcry_kdf_close(hd);  // wipes its memory blocks
    if (rc != 0) {
        Crypto_Wipe(out, outLen);
    }
    return rc;
}

int Passphrase_DeriveKey(const char *pass, std::size_t len, std::uint8_t psk[kPskSize]) {
    if (pass == nullptr || len == 0 || psk == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    const Argon2Params params{kPassphraseKdfPasses, kPassphraseKdfMemoryKiB, kPassphraseKdfLanes};
    // The minus one drops the literal's terminating NUL: sizeof gives 27, so 26 bytes are used as
    // salt. Counting the NUL would change every derived key.
    return Argon2id(params, reinterpret_cast<const std::uint8_t *>(pass), len,
                    reinterpret_cast<const std::uint8_t *>(kPassphraseKdfSalt),
                    sizeof kPassphraseKdfSalt - 1, nullptr, 0, nullptr, 0, psk, kPskSize);
}

}  // namespace pelu::crypto
