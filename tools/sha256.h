// SHA-256 of a stream fed in pieces (OpenSSL's EVP interface), for zorvcat,
// the benchmarks and the soak test alike.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void Add(const void *data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }

    // The digest in hex; the object is spent afterwards.
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += kHex[digest[i] >> 4];
            out += kHex[digest[i] & 15];
        }
        return out;
    }

  private:
    EVP_MD_CTX *ctx_;
};
