// The handshake beyond the vectors: fresh keys in both patterns, every
// message tampered with, a wrong or missing pre-shared key, calls out of
// turn, a low-order key from the peer, and the fingerprint of the hash.
#include "crypto/noise_handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/crypto_init.h"
#include "crypto/fingerprint.h"
#include "crypto_test_util.h"

namespace pelu::crypto {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// Two sides with fresh static keys; the psks may differ or be absent.
struct Pair {
    KeyPair initS{}, respS{};
    NoiseHandshake sides[2]{};

    Pair(const std::uint8_t *initPsk, const std::uint8_t *respPsk) {
        EXPECT_EQ(KeyPair_Generate(&initS), 0);
        EXPECT_EQ(KeyPair_Generate(&respS), 0);
        static const std::uint8_t kPrologue[] = "PELU test prologue";
        NoiseConfig cfg;
        cfg.prologue = kPrologue;
        cfg.prologueLen = sizeof kPrologue;
        cfg.initiator = true;
        cfg.staticKey = &initS;
        cfg.psk = initPsk;
        EXPECT_EQ(NoiseHandshake_Init(&sides[0], &cfg), 0);
        cfg.initiator = false;
        cfg.staticKey = &respS;
        cfg.psk = respPsk;
        EXPECT_EQ(NoiseHandshake_Init(&sides[1], &cfg), 0);
    }
    ~Pair() {
        NoiseHandshake_Wipe(&sides[0]);
        NoiseHandshake_Wipe(&sides[1]);
        Crypto_Wipe(&initS, sizeof initS);
        Crypto_Wipe(&respS, sizeof respS);
    }

    // Writes message i from its side; returns the bytes.
    Bytes Write(std::size_t i, const std::string &payload = "hello") {
        std::uint8_t out[512];
        std::size_t len = 0;
        EXPECT_EQ(NoiseHandshake_WriteMessage(
                      &sides[i % 2], reinterpret_cast<const std::uint8_t *>(payload.data()),
                      payload.size(), out, sizeof out, &len),
                  0);
        return Bytes(out, out + len);
    }
    // Reads message i on the other side; returns the result code.
    int Read(std::size_t i, const Bytes &msg, std::string *payload = nullptr) {
        std::uint8_t got[512];
        std::size_t len = 0;
        int rc = NoiseHandshake_ReadMessage(&sides[1 - i % 2], msg.data(), msg.size(), got,
                                            sizeof got, &len);
        if (rc == 0 && payload != nullptr) {
            payload->assign(reinterpret_cast<const char *>(got), len);
        }
        return rc;
    }
};

const std::uint8_t kPskA[32] = {1, 2, 3};
const std::uint8_t kPskB[32] = {1, 2, 4};

class HandshakeModeTest : public ::testing::TestWithParam<bool> {
  protected:
    const std::uint8_t *Psk() const { return GetParam() ? kPskA : nullptr; }
};

TEST_P(HandshakeModeTest, FreshKeysAgreeOnEverything) {
    Pair p(Psk(), Psk());
    for (std::size_t i = 0; i < kNoiseHandshakeMessages; ++i) {
        std::string payload;
        ASSERT_EQ(p.Read(i, p.Write(i, "message " + std::to_string(i)), &payload), 0);
        EXPECT_EQ(payload, "message " + std::to_string(i));
    }
    ASSERT_TRUE(NoiseHandshake_IsComplete(&p.sides[0]));
    ASSERT_TRUE(NoiseHandshake_IsComplete(&p.sides[1]));
    EXPECT_EQ(ToHex(NoiseHandshake_RemoteStatic(&p.sides[0]), 32), ToHex(p.respS.pub, 32));
    EXPECT_EQ(ToHex(NoiseHandshake_RemoteStatic(&p.sides[1]), 32), ToHex(p.initS.pub, 32));
    std::uint8_t h0[32], h1[32];
    NoiseHandshake_Hash(&p.sides[0], h0);
    NoiseHandshake_Hash(&p.sides[1], h1);
    EXPECT_EQ(ToHex(h0, 32), ToHex(h1, 32));
    TransportKeys k0, k1;
    ASSERT_EQ(NoiseHandshake_Split(&p.sides[0], &k0), 0);
    ASSERT_EQ(NoiseHandshake_Split(&p.sides[1], &k1), 0);
    EXPECT_EQ(ToHex(k0.send, 32), ToHex(k1.recv, 32));
    EXPECT_EQ(ToHex(k0.recv, 32), ToHex(k1.send, 32));
    EXPECT_NE(ToHex(k0.send, 32), ToHex(k0.recv, 32));
}

// Every message with one bit flipped (a sample of positions in each field):
// the handshake never completes on the altered bytes. Where the reader
// refuses the message it is left unchanged, so the genuine message still
// goes through afterwards.
TEST_P(HandshakeModeTest, TamperedMessagesNeverComplete) {
    for (std::size_t target = 0; target < kNoiseHandshakeMessages; ++target) {
        Pair reference(Psk(), Psk());
        std::size_t size = 0;
        for (std::size_t i = 0; i <= target; ++i) {
            Bytes m = reference.Write(i);
            size = m.size();
            ASSERT_EQ(reference.Read(i, m), 0);
        }
        for (std::size_t bit = 0; bit < size * 8; bit += 5) {
            SCOPED_TRACE("message " + std::to_string(target) + " bit " + std::to_string(bit));
            Pair p(Psk(), Psk());
            for (std::size_t i = 0; i < target; ++i) {
                ASSERT_EQ(p.Read(i, p.Write(i)), 0);
            }
            const Bytes genuine = p.Write(target);
            Bytes bad = genuine;
            bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            const int rc = p.Read(target, bad);
            if (rc != 0) {
                EXPECT_EQ(rc, CRYPTO_ER_AUTH);
                ASSERT_EQ(p.Read(target, genuine), 0) << "the refused message changed the state";
                continue;
            }
            // Only the first message of plain XX has fields nothing
            // authenticates yet; the altered bytes then break the next one.
            ASSERT_TRUE(target == 0 && !GetParam());
            ASSERT_EQ(p.Read(1, p.Write(1)), CRYPTO_ER_AUTH);
        }
    }
}

TEST_P(HandshakeModeTest, ShortOrLongMessagesAreRefused) {
    Pair p(Psk(), Psk());
    for (std::size_t i = 0; i < kNoiseHandshakeMessages; ++i) {
        const Bytes genuine = p.Write(i, "");
        const Bytes shortMsg(genuine.begin(), genuine.end() - 1);
        EXPECT_NE(p.Read(i, shortMsg), 0);
        EXPECT_NE(p.Read(i, Bytes(genuine.begin(), genuine.begin() + 16)), 0);
        if (i > 0 || GetParam()) {
            Bytes longMsg = genuine;
            longMsg.push_back(0);
            EXPECT_EQ(p.Read(i, longMsg), CRYPTO_ER_AUTH);
        }
        ASSERT_EQ(p.Read(i, genuine), 0);
    }
    EXPECT_TRUE(NoiseHandshake_IsComplete(&p.sides[1]));
}

INSTANTIATE_TEST_SUITE_P(Modes, HandshakeModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("XXpsk3") : std::string("XX");
                         });

// Runs a whole handshake and returns the first failing read's code.
int FirstFailure(Pair *p) {
    for (std::size_t i = 0; i < kNoiseHandshakeMessages; ++i) {
        if (int rc = p->Read(i, p->Write(i)); rc != 0) {
            return rc;
        }
    }
    return 0;
}

TEST(HandshakeAuthTest, WrongOrMissingPreSharedKeyFails) {
    {
        Pair p(kPskA, kPskB);
        EXPECT_EQ(FirstFailure(&p), CRYPTO_ER_AUTH);
        EXPECT_FALSE(NoiseHandshake_IsComplete(&p.sides[1]));
    }
    {
        // One side runs XX, the other XXpsk3: another protocol name.
        Pair p(kPskA, nullptr);
        EXPECT_EQ(FirstFailure(&p), CRYPTO_ER_AUTH);
    }
    {
        // Here the responder already finds the first message too short for
        // its tag.
        Pair p(nullptr, kPskA);
        const int rc = FirstFailure(&p);
        EXPECT_TRUE(rc == CRYPTO_ER_AUTH || rc == CRYPTO_ER_FORMAT) << rc;
    }
}

TEST(HandshakeAuthTest, LowOrderEphemeralKeyIsRefused) {
    Pair p(nullptr, nullptr);
    // A first message whose ephemeral key is the point 0.
    Bytes forged(32, 0);
    ASSERT_EQ(p.Read(0, forged), 0);
    std::uint8_t out[256];
    std::size_t len = 0;
    EXPECT_EQ(NoiseHandshake_WriteMessage(&p.sides[1], nullptr, 0, out, sizeof out, &len),
              CRYPTO_ER_AUTH);
}

TEST(HandshakeStateTest, CallsOutOfTurnAndSmallBuffersChangeNothing) {
    KeyPair s, e;
    ASSERT_EQ(KeyPair_Generate(&s), 0);
    ASSERT_EQ(KeyPair_Generate(&e), 0);
    NoiseConfig cfg;
    cfg.initiator = true;
    cfg.staticKey = &s;
    cfg.fixedEphemeral = &e;
    NoiseHandshake hs, copy;
    ASSERT_EQ(NoiseHandshake_Init(&hs, &cfg), 0);
    std::uint8_t out[128];
    std::size_t len = 0, got = 0;
    EXPECT_EQ(NoiseHandshake_ReadMessage(&hs, out, 32, out, sizeof out, &got), CRYPTO_ER_STATE);
    TransportKeys keys;
    EXPECT_EQ(NoiseHandshake_Split(&hs, &keys), CRYPTO_ER_STATE);
    EXPECT_EQ(NoiseHandshake_RemoteStatic(&hs), nullptr);
    copy = hs;
    const std::uint8_t payload[8] = {};
    EXPECT_EQ(NoiseHandshake_WriteMessage(&hs, payload, sizeof payload, out, 39, &len),
              CRYPTO_ER_BUFFER);
    EXPECT_EQ(std::memcmp(&hs, &copy, sizeof hs), 0);
    ASSERT_EQ(NoiseHandshake_WriteMessage(&hs, payload, sizeof payload, out, 40, &len), 0);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(ToHex(out, 32), ToHex(e.pub, 32));
    EXPECT_EQ(NoiseHandshake_WriteMessage(&hs, payload, 0, out, sizeof out, &len), CRYPTO_ER_STATE);
    NoiseConfig none;
    EXPECT_EQ(NoiseHandshake_Init(&hs, &none), CRYPTO_ER_INVALID_ARGUMENT);
    NoiseHandshake_Wipe(&hs);
    NoiseHandshake_Wipe(&copy);
}

TEST(FingerprintTest, FourGroupsOfFourDigits) {
    // The first eight bytes, little-endian, modulo 10^16.
    Bytes h(32, 0);
    char out[kFingerprintSize];
    Fingerprint_Format(h.data(), out, sizeof out);
    EXPECT_STREQ(out, "0000-0000-0000-0000");
    h[0] = 0x39;  // 12345 = 0x3039
    h[1] = 0x30;
    Fingerprint_Format(h.data(), out, sizeof out);
    EXPECT_STREQ(out, "0000-0000-0001-2345");
    for (std::size_t i = 0; i < 8; ++i) {
        h[i] = 0xff;  // 2^64 - 1 = 1844 6744073709551615
    }
    Fingerprint_Format(h.data(), out, sizeof out);
    EXPECT_STREQ(out, "6744-0737-0955-1615");
    char small[kFingerprintSize - 1];
    std::memset(small, 'x', sizeof small);
    Fingerprint_Format(h.data(), small, sizeof small);
    EXPECT_STREQ(small, "");
}

}  // namespace
}  // namespace pelu::crypto
