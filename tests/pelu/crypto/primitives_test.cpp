// Each primitive against published vectors: ChaCha20-Poly1305 (RFC 8439),
// X25519 (RFC 7748), BLAKE2s (RFC 7693 and the BLAKE2 reference KAT),
// Argon2id (RFC 9106); keyed BLAKE2s-128 and HMAC-BLAKE2s against values of
// Python's hashlib and hmac; the production passphrase key against the
// reference argon2 tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/aead.h"
#include "crypto/crypto_init.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/passphrase.h"
#include "crypto_test_util.h"

namespace pelu::crypto {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// RFC 8439, appendix A.5. Its nonce 00000000 0102030405060708 is the Noise
// nonce of counter 0x0807060504030201.
const char kA5Key[] = "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0";
// Written little-endian, this number becomes the bytes 01 02 03 04 05 06 07 08. Noise puts four
// zero bytes in front of them, which gives the 12-byte nonce of the RFC.
const std::uint64_t kA5Counter = 0x0807060504030201ull;
const char kA5Ad[] = "f33388860000000000004e91";
const char kA5Plain[] =
    "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f"
    "722061206d6178696d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c"
    "207265706c616365642c206f72206f62736f6c65746564206279206f7468657220646f63756d656e7473206174"
    "20616e792074696d652e20497420697320696e617070726f70726961746520746f2075736520496e7465726e65"
    "742d447261667473206173207265666572656e6365206d6174657269616c206f7220746f206369746520746865"
    "6d206f74686572207468616e206173202fe2809c776f726b20696e2070726f67726573732e2fe2809d";
const char kA5Cipher[] =
    "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e38"
    "2d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f9"
    "82b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d"
    "46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04"
    "b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049"
    "e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
    "eead9d67890cbb22392336fea1851f38";  // the tag

// Runs the same record through the one-shot calls and then through a context, so both paths have
// to agree with the published bytes and with each other.
TEST(AeadTest, SealsAndOpensTheRfc8439Vector) {
    const Bytes key = FromHex(kA5Key), ad = FromHex(kA5Ad), pt = FromHex(kA5Plain);
    const Bytes ct = FromHex(kA5Cipher);
    // The sealed form is the ciphertext followed by the tag. Stopping on a size mismatch keeps the
    // buffers below, sized from ct and pt, large enough for the calls.
    ASSERT_EQ(ct.size(), pt.size() + kAeadTagSize);
    Bytes out(ct.size());
    ASSERT_EQ(
        Aead_Seal(key.data(), kA5Counter, ad.data(), ad.size(), pt.data(), pt.size(), out.data()),
        0);
    EXPECT_EQ(ToHex(out), kA5Cipher);
    Bytes back(pt.size());
    ASSERT_EQ(
        Aead_Open(key.data(), kA5Counter, ad.data(), ad.size(), ct.data(), ct.size(), back.data()),
        0);
    EXPECT_EQ(ToHex(back), kA5Plain);

    // The kept-open context gives the same bytes, record after record, also
    // in place.
    AeadContext ctx;
    ASSERT_EQ(AeadContext_Init(&ctx, key.data()), 0);
    // Both rounds use the same counter and must give the same bytes, so the context carries no
    // nonce state from one record to the next. Outside a test, a counter must not be used twice
    // under one key with this cipher.
    for (int round = 0; round < 2; ++round) {
        Bytes buf = pt;
        // Sealing in place appends the tag, so the buffer is grown past the plaintext first, while
        // the length passed to Seal stays pt.size().
        buf.resize(ct.size());
        ASSERT_EQ(AeadContext_Seal(&ctx, kA5Counter, ad.data(), ad.size(), buf.data(), pt.size(),
                                   buf.data()),
                  0);
        EXPECT_EQ(ToHex(buf), kA5Cipher);
        ASSERT_EQ(AeadContext_Open(&ctx, kA5Counter, ad.data(), ad.size(), buf.data(), buf.size(),
                                   buf.data()),
                  0);
        // Opening in place restores the plaintext at the front; the last kAeadTagSize bytes of buf
        // are not part of it and are left out of the comparison.
        EXPECT_EQ(ToHex(buf.data(), pt.size()), kA5Plain);
    }
    AeadContext_Close(&ctx);
    // Closing twice has to be harmless, and the handle has to be null afterwards.
    AeadContext_Close(&ctx);
    EXPECT_EQ(ctx.handle, nullptr);
}

TEST(AeadTest, RefusesEveryAlteredRecord) {
    const Bytes key = FromHex(kA5Key), ad = FromHex(kA5Ad), ct = FromHex(kA5Cipher);
    Bytes out(ct.size() - kAeadTagSize);
    // A flipped bit anywhere: ciphertext, tag, associated data; another
    // counter; another key.
    for (std::size_t bit = 0; bit < ct.size() * 8; bit += 7) {
        Bytes bad = ct;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(Aead_Open(key.data(), kA5Counter, ad.data(), ad.size(), bad.data(), bad.size(),
                            out.data()),
                  CRYPTO_ER_AUTH)
            << "bit " << bit;
    }
    Bytes badAd = ad;
    badAd[0] ^= 1;
    EXPECT_EQ(Aead_Open(key.data(), kA5Counter, badAd.data(), badAd.size(), ct.data(), ct.size(),
                        out.data()),
              CRYPTO_ER_AUTH);
    // The counter is not sent inside the record, so a receiver that is off by one sees the same
    // authentication error as for altered bytes.
    EXPECT_EQ(Aead_Open(key.data(), kA5Counter + 1, ad.data(), ad.size(), ct.data(), ct.size(),
                        out.data()),
              CRYPTO_ER_AUTH);
    Bytes badKey = key;
    // Flips the top bit of the last key byte. All 256 bits of this key count, unlike an X25519 u
    // coordinate, whose top bit is ignored.
    badKey[31] ^= 0x80;
    EXPECT_EQ(Aead_Open(badKey.data(), kA5Counter, ad.data(), ad.size(), ct.data(), ct.size(),
                        out.data()),
              CRYPTO_ER_AUTH);
    // What failed to authenticate is not handed out.
    EXPECT_EQ(out, Bytes(out.size(), 0));
    // One byte less than a tag cannot be a record at all, which is reported as a format error and
    // not as a failed authentication.
    EXPECT_EQ(Aead_Open(key.data(), 0, nullptr, 0, ct.data(), kAeadTagSize - 1, out.data()),
              CRYPTO_ER_FORMAT);
    // Noise reserves the last counter.
    EXPECT_EQ(Aead_Seal(key.data(), UINT64_MAX, nullptr, 0, nullptr, 0, out.data()),
              CRYPTO_ER_NONCE_EXHAUSTED);
}

// Checks plain scalar multiplication first, then that a key pair built from a private key gets the
// matching public key.
TEST(X25519Test, MatchesRfc7748) {
    struct Case {
        const char *scalar, *u, *out;
    };
    const Case cases[] = {
        // Section 5.2; the second u has its top bit set, which must be ignored.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Section 6.1: both sides of the Diffie-Hellman exchange.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const Case &c : cases) {
        const Bytes k = FromHex(c.scalar), u = FromHex(c.u);
        std::uint8_t out[32];
        ASSERT_EQ(X25519(k.data(), u.data(), out), 0);
        EXPECT_EQ(ToHex(out, 32), c.out);
    }
    KeyPair alice;
    // The scalar of case 2 is one side's private key and the u of case 3 is the public key its
    // peer uses, so deriving the one must give the other. The decoded temporary lives until the
    // call has finished, so its data pointer stays valid.
    ASSERT_EQ(KeyPair_FromPrivate(FromHex(cases[2].scalar).data(), &alice), 0);
    EXPECT_EQ(ToHex(alice.pub, 32), cases[3].u);
}

TEST(X25519Test, IteratesAsRfc7748Section52) {
    // The initialiser sets byte 0 to 9 and the rest to 0, which is the base point 9 in
    // little-endian form; the RFC starts both k and u from it.
    std::uint8_t k[32] = {9}, u[32] = {9}, r[32];
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(X25519(k, u, r), 0);
        // u must take the old k before k is overwritten with the result; in the other order both
        // would hold r. The separate r also keeps the output apart from the inputs.
        std::memcpy(u, k, 32);
        std::memcpy(k, r, 32);
        // The value after one step separates an error in the basic operation from one that shows
        // up only over many iterations.
        if (i == 1) {
            EXPECT_EQ(ToHex(k, 32),
                      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(ToHex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, RefusesLowOrderPoints) {
    KeyPair kp;
    ASSERT_EQ(KeyPair_Generate(&kp), 0);
    // 0, 1 and a point of order 8: every scalar gives the all-zero secret.
    for (const char *u : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        std::uint8_t out[32];
        // With these points the shared secret would not depend on the private key, so X25519 has
        // to report an error instead of success with 32 zero bytes.
        EXPECT_EQ(X25519(kp.priv, FromHex(u).data(), out), CRYPTO_ER_AUTH) << u;
    }
    KeyPair other;
    ASSERT_EQ(KeyPair_Generate(&other), 0);
    // Two generated pairs must differ; the exchange below then checks that fresh keys, not just
    // the published ones, reach the same secret from both sides.
    EXPECT_NE(ToHex(kp.pub, 32), ToHex(other.pub, 32));
    std::uint8_t ab[32], ba[32];
    ASSERT_EQ(X25519(kp.priv, other.pub, ab), 0);
    ASSERT_EQ(X25519(other.priv, kp.pub, ba), 0);
    EXPECT_EQ(ToHex(ab, 32), ToHex(ba, 32));
}

TEST(HashTest, Blake2sMatchesPublishedAndReferenceValues) {
    std::uint8_t out[kHashSize];
    // RFC 7693, appendix B, split over both pieces.
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // The two pieces are hashed as one message: "a" and then "bc" must give the published hash of
    // "abc".
    ASSERT_EQ(Blake2s(abc, 1, abc + 1, 2, out), 0);
    EXPECT_EQ(ToHex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

    // HMAC-BLAKE2s, key 00..1f, "hello world": Python's hmac with hashlib.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    const char *text = "hello world";
    // The key goes in without a length, so it has to be the full hash key size; the 32 bytes
    // filled above provide that.
    ASSERT_EQ(HmacBlake2s(key.data(), reinterpret_cast<const std::uint8_t *>(text),
                          std::strlen(text), out),
              0);
    EXPECT_EQ(ToHex(out, 32), "ab8de334c780c9f8619f195f50dc4653044dc0a584c7398a3b89c2a8206ee1b6");

    // Keyed BLAKE2s-128, the same key and text: hashlib.blake2s(digest_size=16).
    std::uint8_t mac[kCookieMacSize];
    ASSERT_EQ(
        CookieMac(key.data(), reinterpret_cast<const std::uint8_t *>(text), std::strlen(text), mac),
        0);
    EXPECT_EQ(ToHex(mac, sizeof mac), "9dc39de6198d670172a4bf1a20c88f06");
    // One flipped key bit must change the result, which shows that the key really enters the MAC.
    key[0] ^= 1;
    ASSERT_EQ(
        CookieMac(key.data(), reinterpret_cast<const std::uint8_t *>(text), std::strlen(text), mac),
        0);
    EXPECT_NE(ToHex(mac, sizeof mac), "9dc39de6198d670172a4bf1a20c88f06");
}

TEST(PassphraseTest, Argon2idMatchesRfc9106) {
    const Bytes pass(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    std::uint8_t tag[32];
    // Three passes, 32 KiB of memory and four lanes, as in the RFC. That is the least memory
    // Argon2 allows for four lanes, at 8 KiB each, so this case runs quickly.
    const Argon2Params params{3, 32, 4};
    ASSERT_EQ(Argon2id(params, pass.data(), pass.size(), salt.data(), salt.size(), secret.data(),
                       secret.size(), ad.data(), ad.size(), tag, sizeof tag),
              0);
    EXPECT_EQ(ToHex(tag, 32), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(PassphraseTest, ProductionKeyIsPinned) {
    // Every peer, on every platform and in every version, must derive the
    // same key from the same passphrase. Value from the reference
    // implementation: echo -n "correct horse battery staple" |
    // argon2 "PELU session passphrase v1" -id -t 3 -k 65536 -p 4 -l 32 -r
    const std::string pass = "correct horse battery staple";
    std::uint8_t psk[kPskSize];
    // This one runs at full production cost: 65536 KiB is 64 MiB of memory, gone over three times.
    ASSERT_EQ(Passphrase_DeriveKey(pass.data(), pass.size(), psk), 0);
    EXPECT_EQ(ToHex(psk, 32), "f3f5f87cf634a9226b2778cf57c71026df9e21448665d84e75f71a6293b73bf3");
    // An empty passphrase has to be refused, not turned into a key.
    EXPECT_EQ(Passphrase_DeriveKey("", 0, psk), CRYPTO_ER_INVALID_ARGUMENT);
}

TEST(CryptoInitTest, HelpersDoWhatTheySay) {
    EXPECT_EQ(Crypto_Init(), 0);
    // A second call must succeed as well, so that separate users of the library can each
    // initialise it without coordinating.
    EXPECT_EQ(Crypto_Init(), 0);
    std::uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(Crypto_Random(a, sizeof a), 0);
    ASSERT_EQ(Crypto_Random(b, sizeof b), 0);
    // Two random 64-byte blocks agree with a chance of 1 in 2^512, so equal output means the
    // generator does not work.
    EXPECT_NE(ToHex(a, sizeof a), ToHex(b, sizeof b));
    EXPECT_FALSE(Crypto_Equal(a, b, sizeof a));
    std::memcpy(b, a, sizeof a);
    EXPECT_TRUE(Crypto_Equal(a, b, sizeof a));
    // Changes the very last byte, so a comparison that stops short of the full length would
    // wrongly report the blocks as equal.
    b[63] ^= 0x40;
    EXPECT_FALSE(Crypto_Equal(a, b, sizeof a));
    Crypto_Wipe(a, sizeof a);
    // 64 wiped bytes print as 128 zero digits.
    EXPECT_EQ(ToHex(a, sizeof a), std::string(128, '0'));
}

}  // namespace
}  // namespace pelu::crypto
