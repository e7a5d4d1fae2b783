// The text form of keys (standard base64 with padding, RFC 4648) and the
// key files built on it.
#include "crypto/key_file.h"

#include <cstdio>
#include <string>

#include "crypto/crypto_init.h"
#include "crypto/key_file_io.h"

namespace pelu::crypto {

namespace {

// Turns 32-byte keys into one line of base64 text and back, and stores them as a pair of files.
// Writing encodes each key and passes the line to the KeyFileIo functions, private key first.
// Reading runs the other way: ReadKeyFile fetches a bounded amount of text, ParseKeyText checks
// its shape and Key_FromBase64 decodes it. A private key then goes through KeyPair_FromPrivate, so
// the .pub file is not consulted. Stack buffers that held a private key are wiped before the
// functions return.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kTextLen = kKeyTextSize - 1;  // 44

// The value 0 to 63 of a base64 character, or -1 for others. '=' gives -1 too, so padding anywhere
// but in the last place is refused.
int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reads the whole file into buf; a file longer than cap is no key file.
int ReadKeyFile(const char *path, bool secret, char *buf, std::size_t cap, std::size_t *len) {
    std::FILE *f = nullptr;
    int rc = KeyFileIo_OpenRead(path, secret, &f);
    if (rc != 0) {
        return rc;
    }
    // Unbuffered: no copy of a private key is left in a stdio buffer.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::size_t got = std::fread(buf, 1, cap, f);
    if (std::ferror(f) != 0) {
        rc = CRYPTO_ER_KEYFILE_IO;
    } else if (got == cap && std::fgetc(f) != EOF) {
        rc = CRYPTO_ER_KEYFILE_FORMAT;
    }
    std::fclose(f);
    if (rc != 0) {
        // A failed read may already have put part of a key into buf.
        Crypto_Wipe(buf, cap);
        return rc;
    }
    *len = got;
    return 0;
}

bool IsTrailingSpace(char c) {
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

// The key line of a file's text: 44 characters, then only white space.
int ParseKeyText(const char *text, std::size_t len, std::uint8_t key[kKeySize]) {
    if (len < kTextLen) {
        return CRYPTO_ER_KEYFILE_FORMAT;
    }
    // Trailing white space lets a file through that an editor ended with CR LF; a second key line
    // or a comment is refused.
    for (std::size_t i = kTextLen; i < len; ++i) {
        if (!IsTrailingSpace(text[i])) {
            return CRYPTO_ER_KEYFILE_FORMAT;
        }
    }
    return Key_FromBase64(text, kTextLen, key);
}

}  // namespace

void Key_ToBase64(const std::uint8_t key[kKeySize], char out[kKeyTextSize]) {
    std::size_t o = 0;
    // Each step turns 3 bytes into 4 characters. The last starts at i = 30 with only two bytes
    // left: b2 is 0 and the fourth character becomes '='. Bytes FF FF there give the values 63,
    // 63, 60 and so "//8=".
    for (std::size_t i = 0; i < kKeySize; i += 3) {
        const std::uint32_t b0 = key[i];
        const std::uint32_t b1 = i + 1 < kKeySize ? key[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < kKeySize ? key[i + 2] : 0;
        const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < kKeySize ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < kKeySize ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
}

int Key_FromBase64(const char *text, std::size_t len, std::uint8_t key[kKeySize]) {
    // 32 bytes are ten full groups and one of two bytes: "xxx=" at the end.
    if (text == nullptr || key == nullptr || len != kTextLen || text[kTextLen - 1] != '=') {
        return CRYPTO_ER_KEYFILE_FORMAT;
    }
    // Decoding goes into a local array, so that text found bad halfway leaves the caller's key as
    // it was.
    std::uint8_t bytes[kKeySize];
    std::size_t o = 0;
    for (std::size_t i = 0; i < kTextLen; i += 4) {
        const bool last = i + 4 == kTextLen;
        int s[4];
        for (std::size_t j = 0; j < 4; ++j) {
            // The final '=' was checked above and counts as 0 here, since Sextet would refuse it.
            s[j] = last && j == 3 ? 0 : Sextet(text[i + j]);
            if (s[j] < 0) {
                Crypto_Wipe(bytes, sizeof bytes);
                return CRYPTO_ER_KEYFILE_FORMAT;
            }
        }
        const std::uint32_t v = (std::uint32_t(s[0]) << 18) | (std::uint32_t(s[1]) << 12) |
                                (std::uint32_t(s[2]) << 6) | std::uint32_t(s[3]);
        // Only one spelling per key: the unused low bits of the last
        // character must be zero.
        if (last && (s[2] & 3) != 0) {
            Crypto_Wipe(bytes, sizeof bytes);
            return CRYPTO_ER_KEYFILE_FORMAT;
        }
        bytes[o++] = static_cast<std::uint8_t>(v >> 16);
        bytes[o++] = static_cast<std::uint8_t>(v >> 8);
        if (!last) {
            bytes[o++] = static_cast<std::uint8_t>(v);
        }
    }
    for (std::size_t i = 0; i < kKeySize; ++i) {
        key[i] = bytes[i];
    }
    Crypto_Wipe(bytes, sizeof bytes);
    return 0;
}

int KeyFile_Write(const char *path, const KeyPair *kp) {
    if (path == nullptr || path[0] == '\0' || kp == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    const std::string pubPath = std::string(path) + ".pub";
    char line[kKeyTextSize + 1];
    Key_ToBase64(kp->priv, line);
    // The newline replaces the NUL at index 44; the line is written by length, 45 bytes, and is no
    // longer a C string.
    line[kTextLen] = '\n';
    int rc = KeyFileIo_Create(path, line, kTextLen + 1, true);
    Crypto_Wipe(line, sizeof line);
    if (rc != 0) {
        return rc;
    }
    Key_ToBase64(kp->pub, line);
    line[kTextLen] = '\n';
    rc = KeyFileIo_Create(pubPath.c_str(), line, kTextLen + 1, false);
    if (rc != 0) {
        // A private key file without its .pub would make a second try fail with
        // CRYPTO_ER_KEYFILE_EXISTS. The path is this call's own file, because the exclusive
        // creation above succeeded.
        KeyFileIo_Remove(path);
    }
    return rc;
}

int KeyFile_ReadPrivate(const char *path, KeyPair *kp) {
    if (path == nullptr || kp == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    char text[kKeyFileMaxSize];
    std::size_t len = 0;
    int rc = ReadKeyFile(path, true, text, sizeof text, &len);
    std::uint8_t priv[kKeySize];
    if (rc == 0) {
        rc = ParseKeyText(text, len, priv);
    }
    if (rc == 0) {
        // kp is first touched here, so a file that cannot be read or parsed leaves it unchanged.
        rc = KeyPair_FromPrivate(priv, kp);
    }
    // Both wipes run on success and failure alike; the caller's kp then holds the key.
    Crypto_Wipe(text, sizeof text);
    Crypto_Wipe(priv, sizeof priv);
    return rc;
}

int KeyFile_ReadPublic(const char *path, std::uint8_t pub[kKeySize]) {
    if (path == nullptr || pub == nullptr) {
        return CRYPTO_ER_INVALID_ARGUMENT;
    }
    char text[kKeyFileMaxSize];
    std::size_t len = 0;
    int rc = ReadKeyFile(path, false, text, sizeof text, &len);
    if (rc == 0) {
        rc = ParseKeyText(text, len, pub);
    }
    return rc;
}

}  // namespace pelu::crypto
