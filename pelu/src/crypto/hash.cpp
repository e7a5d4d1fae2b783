// BLAKE2s, HMAC-BLAKE2s and the Noise HKDF, on libgcrypt's message digests.
#include "crypto/hash.h"

#include <gcrypt.h>

#include "crypto/crypto_init.h"

namespace pelu::crypto {

namespace {

// Hashes and MACs byte strings through libgcrypt for callers that pass plain pointers and lengths.
// The public functions check their pointers first; most then describe their input as a list of
// pieces, which Digest hands to a single libgcrypt call, so inputs to be joined are never copied
// into one buffer. NoiseHkdf chains such calls, each round taking the result of the one before.
// CookieMac needs keyed BLAKE2s, which is not HMAC, so it works on a digest handle of its own.
gcry_buffer_t Buffer(const void *data, std::size_t len) {
    gcry_buffer_t b{};
    b.size = len;
    b.len = len;
    b.data = const_cast<void *>(data);  // libgcrypt only reads it
    return b;
}

// One digest over up to three pieces; with hmac set, the first piece is the
// key (libgcrypt's convention for gcry_md_hash_buffers).
int Digest(int algo, bool hmac, const gcry_buffer_t *pieces, int count, std::uint8_t *out) {
    if (int rc = Crypto_Init(); rc != 0) {
        return rc;
    }
    gcry_error_t err = gcry_md_hash_buffers(algo, hmac ? GCRY_MD_FLAG_HMAC : 0, out, pieces, count);
    return err == 0 ? 0 : CRYPTO_ER_LIBRARY;
}

}  // namespace

int Blake2s(const std::uint8_t *a, std::size_t aLen, const std::uint8_t *b, std::size_t bLen,
            std::uint8_t out[kHashSize]) {
    if ((a == nullptr && aLen > 0) || (b == nullptr && bLen > 0) || out == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    // The pieces are hashed as one message with no boundary marked: 32 bytes and 5 bytes give the
    // hash of the 37 joined bytes.
    const gcry_buffer_t pieces[2] = {Buffer(a, aLen), Buffer(b, bLen)};
    return Digest(GCRY_MD_BLAKE2S_256, false, pieces, 2, out);
}

int HmacBlake2s(const std::uint8_t key[kHashSize], const std::uint8_t *data, std::size_t len,
                std::uint8_t out[kHashSize]) {
    if (key == nullptr || (data == nullptr && len > 0) || out == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    const gcry_buffer_t pieces[2] = {Buffer(key, kHashSize), Buffer(data, len)};
    return Digest(GCRY_MD_BLAKE2S_256, true, pieces, 2, out);
}

int NoiseHkdf(const std::uint8_t ck[kHashSize], const std::uint8_t *ikm, std::size_t ikmLen,
              int outputs, std::uint8_t out1[kHashSize], std::uint8_t out2[kHashSize],
              std::uint8_t *out3) {
    if (ck == nullptr || (ikm == nullptr && ikmLen > 0) || out1 == nullptr || out2 == nullptr ||
        (outputs != 2 && outputs != 3) || (outputs == 3 && out3 == nullptr)) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    // temp = HMAC(ck, ikm); out_i = HMAC(temp, out_{i-1} || byte(i)).
    std::uint8_t temp[kHashSize];
    std::uint8_t prev[kHashSize];
    int rc = HmacBlake2s(ck, ikm, ikmLen, temp);
    std::uint8_t *outs[3] = {out1, out2, out3};
    for (int i = 0; rc == 0 && i < outputs; ++i) {
        const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
        // In the first round the middle piece has length 0, so the still unset prev is not read.
        // With two outputs the HMAC inputs are 1 byte (01), then 33 bytes (out1 and 02).
        const gcry_buffer_t pieces[3] = {Buffer(temp, kHashSize),
                                         Buffer(prev, i == 0 ? 0 : kHashSize), Buffer(&counter, 1)};
        rc = Digest(GCRY_MD_BLAKE2S_256, true, pieces, 3, prev);
        if (rc == 0) {
            // If a later round fails, earlier outputs are already written; on a nonzero return the
            // caller must discard them.
            for (std::size_t j = 0; j < kHashSize; ++j) {
                outs[i][j] = prev[j];
            }
        }
    }
    Crypto_Wipe(temp, sizeof temp);
    Crypto_Wipe(prev, sizeof prev);
    return rc;
}

int CookieMac(const std::uint8_t key[32], const std::uint8_t *data, std::size_t len,
              std::uint8_t mac[kCookieMacSize]) {
    if (key == nullptr || (data == nullptr && len > 0) || mac == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    if (int rc = Crypto_Init(); rc != 0) {
        return rc;
    }
    // Keyed BLAKE2s is libgcrypt's gcry_md_setkey on a BLAKE2 digest without
    // the HMAC flag.
    gcry_md_hd_t hd = nullptr;
    if (gcry_md_open(&hd, GCRY_MD_BLAKE2S_128, 0) != 0) {
        return CRYPTO_ER_LIBRARY;
    }
    // Stays the result unless both the key set-up and the read of the digest succeed.
    int rc = CRYPTO_ER_LIBRARY;
    if (gcry_md_setkey(hd, key, 32) == 0) {
        if (len > 0) {
            gcry_md_write(hd, data, len);
        }
        // The read also finalises the digest. The pointer leads into the handle, so the bytes must
        // be copied out before the close.
        if (const unsigned char *digest = gcry_md_read(hd, GCRY_MD_BLAKE2S_128)) {
            for (std::size_t i = 0; i < kCookieMacSize; ++i) {
                mac[i] = digest[i];
            }
            rc = 0;
        }
    }
    gcry_md_close(hd);  // libgcrypt wipes the context
    return rc;
}

}  // namespace pelu::crypto
