// ChaCha20-Poly1305 records on libgcrypt (GCRY_CIPHER_CHACHA20 in
// GCRY_CIPHER_MODE_POLY1305), with the nonce layout of the Noise
// ChaChaPoly cipher.
#include "crypto/aead.h"

#include <gcrypt.h>

#include "crypto/crypto_init.h"

namespace pelu::crypto {

namespace {

constexpr std::size_t kNonceSize = 12;

// Counter 0x0102 gives 00 00 00 00 02 01 00 00 00 00 00 00. Different counters give different
// nonces, which is what keeps records under one key apart.
void NoiseNonce(std::uint64_t counter, std::uint8_t nonce[kNonceSize]) {
    for (std::size_t i = 0; i < 4; ++i) {
        nonce[i] = 0;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
}

// On success the caller owns the handle and must close it. If opening or keying fails, *hd is
// null, so no half-made handle escapes.
int OpenHandle(const std::uint8_t key[kAeadKeySize], gcry_cipher_hd_t *hd) {
    if (int rc = Crypto_Init(); rc != 0) {
        return rc;
    }
    if (gcry_cipher_open(hd, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
        *hd = nullptr;
        return CRYPTO_ER_LIBRARY;
    }
    if (gcry_cipher_setkey(*hd, key, kAeadKeySize) != 0) {
        gcry_cipher_close(*hd);
        *hd = nullptr;
        return CRYPTO_ER_LIBRARY;
    }
    return 0;
}

// Starts one record: fresh state, nonce, associated data.
int StartRecord(gcry_cipher_hd_t hd, std::uint64_t counter, const std::uint8_t *ad,
                std::size_t adLen) {
    // Checked before the handle is touched, so a refused counter leaves the cipher state as it
    // was.
    if (counter > kAeadMaxCounter) {
        return CRYPTO_ER_NONCE_EXHAUSTED;
    }
    std::uint8_t nonce[kNonceSize];
    NoiseNonce(counter, nonce);
    // Clears what the previous record left, even one that failed midway, but keeps the key. This
    // is what lets an AeadContext reuse one handle.
    gcry_cipher_reset(hd);
    if (gcry_cipher_setiv(hd, nonce, kNonceSize) != 0) {
        return CRYPTO_ER_LIBRARY;
    }
    // Associated data has to go in before any text is processed. With adLen 0 the call is skipped,
    // so ad may be null.
    if (adLen > 0 && gcry_cipher_authenticate(hd, ad, adLen) != 0) {
        return CRYPTO_ER_LIBRARY;
    }
    return 0;
}

// Shared by the one-shot and context calls. An empty plaintext is valid and yields just the
// 16-byte tag.
int Seal(gcry_cipher_hd_t hd, std::uint64_t counter, const std::uint8_t *ad, std::size_t adLen,
         const std::uint8_t *pt, std::size_t ptLen, std::uint8_t *out) {
    if ((ad == nullptr && adLen > 0) || (pt == nullptr && ptLen > 0) || out == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    int rc = StartRecord(hd, counter, ad, adLen);
    if (rc != 0) {
        return rc;
    }
    gcry_error_t err = 0;
    if (ptLen > 0) {
        // libgcrypt takes a null input of length zero to mean that the output buffer is
        // transformed in place.
        err = out == pt ? gcry_cipher_encrypt(hd, out, ptLen, nullptr, 0)
                        : gcry_cipher_encrypt(hd, out, ptLen, pt, ptLen);
    }
    if (err == 0) {
        err = gcry_cipher_gettag(hd, out + ptLen, kAeadTagSize);
    }
    return err == 0 ? 0 : CRYPTO_ER_LIBRARY;
}

// Decrypts first and verifies afterwards, so out holds unverified bytes until the tag check has
// passed. Unlike pt in Seal, ct may never be null, because even an empty record carries a tag.
int Open(gcry_cipher_hd_t hd, std::uint64_t counter, const std::uint8_t *ad, std::size_t adLen,
         const std::uint8_t *ct, std::size_t ctLen, std::uint8_t *out) {
    if ((ad == nullptr && adLen > 0) || ct == nullptr || out == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    // Keeps the subtraction below from wrapping: 15 bytes are refused here, while 16 bytes give
    // ptLen 0 and only the tag is checked.
    if (ctLen < kAeadTagSize) {
        return CRYPTO_ER_FORMAT;
    }
    const std::size_t ptLen = ctLen - kAeadTagSize;
    int rc = StartRecord(hd, counter, ad, adLen);
    if (rc != 0) {
        return rc;
    }
    gcry_error_t err = 0;
    if (ptLen > 0) {
        err = out == ct ? gcry_cipher_decrypt(hd, out, ptLen, nullptr, 0)
                        : gcry_cipher_decrypt(hd, out, ptLen, ct, ptLen);
    }
    if (err == 0) {
        // In-place decryption overwrites only the first ptLen bytes, so the received tag behind
        // them is still intact here.
        err = gcry_cipher_checktag(hd, ct + ptLen, kAeadTagSize);
        // A tag mismatch is kept apart from other library errors, so callers can tell a forged or
        // damaged record from a failing cipher.
        rc = err == 0
                 ? 0
                 : (gcry_err_code(err) == GPG_ERR_CHECKSUM ? CRYPTO_ER_AUTH : CRYPTO_ER_LIBRARY);
    } else {
        rc = CRYPTO_ER_LIBRARY;
    }
    // Unauthenticated plaintext never reaches the caller.
    if (rc != 0) {
        // When out is ct, this also destroys the ciphertext, so the record cannot be tried again
        // from the same buffer.
        Crypto_Wipe(out, ptLen);
    }
    return rc;
}

}  // namespace

// Sets up and closes a handle for each call. Only the key is checked here; Seal checks the other
// pointers, and the handle is closed whatever it returns.
int Aead_Seal(const std::uint8_t key[kAeadKeySize], std::uint64_t counter, const std::uint8_t *ad,
              std::size_t adLen, const std::uint8_t *pt, std::size_t ptLen, std::uint8_t *out) {
    if (key == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    gcry_cipher_hd_t hd = nullptr;
    int rc = OpenHandle(key, &hd);
    if (rc == 0) {
        rc = Seal(hd, counter, ad, adLen, pt, ptLen, out);
        gcry_cipher_close(hd);
    }
    return rc;
}

int Aead_Open(const std::uint8_t key[kAeadKeySize], std::uint64_t counter, const std::uint8_t *ad,
              std::size_t adLen, const std::uint8_t *ct, std::size_t ctLen, std::uint8_t *out) {
    if (key == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    gcry_cipher_hd_t hd = nullptr;
    int rc = OpenHandle(key, &hd);
    if (rc == 0) {
        rc = Open(hd, counter, ad, adLen, ct, ctLen, out);
        gcry_cipher_close(hd);
    }
    return rc;
}

// Closing first lets a context be rekeyed without leaking its old handle, but it also means ctx
// must be initialised, if only to null. After a failure the context stays closed, and sealing or
// opening with it returns CRYPTO_ER_INVALID_ARGUMENT.
int AeadContext_Init(AeadContext *ctx, const std::uint8_t key[kAeadKeySize]) {
    if (ctx == nullptr || key == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    AeadContext_Close(ctx);
    return OpenHandle(key, &ctx->handle);
}

// The context does not track counters: the caller must never seal two records with the same
// counter under one key.
int AeadContext_Seal(AeadContext *ctx, std::uint64_t counter, const std::uint8_t *ad,
                     std::size_t adLen, const std::uint8_t *pt, std::size_t ptLen,
                     std::uint8_t *out) {
    if (ctx == nullptr || ctx->handle == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    return Seal(ctx->handle, counter, ad, adLen, pt, ptLen, out);
}

// Counters may arrive in any order, and no record is kept of those seen; refusing repeats is up to
// the caller.
int AeadContext_Open(AeadContext *ctx, std::uint64_t counter, const std::uint8_t *ad,
                     std::size_t adLen, const std::uint8_t *ct, std::size_t ctLen,
                     std::uint8_t *out) {
    if (ctx == nullptr || ctx->handle == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    return Open(ctx->handle, counter, ad, adLen, ct, ctLen, out);
}

// Nulling the handle makes a second close do nothing and lets the seal and open calls detect a
// closed context.
void AeadContext_Close(AeadContext *ctx) {
    if (ctx != nullptr && ctx->handle != nullptr) {
        gcry_cipher_close(ctx->handle);
        ctx->handle = nullptr;
    }
}

}  // namespace pelu::crypto
