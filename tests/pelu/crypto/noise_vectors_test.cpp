// Both handshake patterns against the published cacophony vectors, byte for
// byte: every handshake message each side writes, every payload the other
// side reads, the handshake hash, the split keys through the transport
// messages that follow.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/crypto_init.h"
#include "crypto/noise_handshake.h"
#include "crypto_test_util.h"

namespace pelu::crypto {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// One test vector as read from the file: the key and value lines go into fields as text, the
// payload and ciphertext pairs into messages in file order, handshake messages first and transport
// messages after them.
struct Vector {
    std::map<std::string, std::string> fields;
    std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
    // Decodes on each call. A name the vector lacks makes at() throw, so a misspelt or absent
    // field fails the test instead of passing on as empty bytes.
    Bytes Field(const std::string &name) const { return FromHex(fields.at(name)); }
};

// Reads one key and value per line until the file ends. If the file cannot be opened, the loop
// body does not run and the result is empty, which the test reports as a vector it could not find.
std::vector<Vector> LoadVectors() {
    std::ifstream in(ZORV_NOISE_VECTORS_FILE);
    std::vector<Vector> out;
    Vector cur;
    Bytes payload;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "end") {
            // A vector counts once its "end" line is reached; lines after the last "end" are
            // dropped. Clearing cur keeps the messages and an optional psk of one vector out of
            // the next.
            out.push_back(cur);
            cur = Vector{};
        } else if (key == "payload") {
            payload = FromHex(value);
        } else if (key == "ciphertext") {
            // Pairs with the payload line read last, so in the file each payload has to stand
            // before its ciphertext.
            cur.messages.emplace_back(payload, FromHex(value));
        } else {
            cur.fields[key] = value;
        }
    }
    return out;
}

KeyPair PairOf(const Bytes &priv) {
    KeyPair kp{};
    // EXPECT and not ASSERT, because ASSERT leaves with a bare return and this function has a
    // value to return.
    EXPECT_EQ(KeyPair_FromPrivate(priv.data(), &kp), 0);
    return kp;
}

class NoiseVectorTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NoiseVectorTest, EveryMessageMatchesByteForByte) {
    const std::vector<Vector> vectors = LoadVectors();
    const Vector *v = nullptr;
    // Keeps a pointer into vectors, which therefore has to outlive v and stay unchanged. With two
    // vectors of one name, the later one wins.
    for (const Vector &candidate : vectors) {
        if (candidate.fields.at("protocol_name") == GetParam()) {
            v = &candidate;
        }
    }
    ASSERT_NE(v, nullptr) << "no vector for " << GetParam() << " in " << ZORV_NOISE_VECTORS_FILE;
    // One message beyond the handshake is the least that exercises the split keys; it also bounds
    // the index used in the handshake loop.
    ASSERT_GE(v->messages.size(), kNoiseHandshakeMessages + 1);

    const KeyPair initS = PairOf(v->Field("init_static"));
    const KeyPair initE = PairOf(v->Field("init_ephemeral"));
    const KeyPair respS = PairOf(v->Field("resp_static"));
    const KeyPair respE = PairOf(v->Field("resp_ephemeral"));
    const Bytes initPrologue = v->Field("init_prologue");
    const Bytes respPrologue = v->Field("resp_prologue");
    // The presence of init_psk decides for both sides; a vector with init_psk but no resp_psk
    // throws in Field.
    const bool withPsk = v->fields.count("init_psk") > 0;
    const Bytes initPsk = withPsk ? v->Field("init_psk") : Bytes{};
    const Bytes respPsk = withPsk ? v->Field("resp_psk") : Bytes{};

    NoiseHandshake sides[2];
    NoiseConfig initCfg;
    initCfg.initiator = true;
    initCfg.staticKey = &initS;
    // A fixed ephemeral makes the output repeatable; with a fresh random one no written message
    // could match the vector.
    initCfg.fixedEphemeral = &initE;
    initCfg.psk = withPsk ? initPsk.data() : nullptr;
    initCfg.prologue = initPrologue.data();
    initCfg.prologueLen = initPrologue.size();
    // Starts from the initiator's settings, so every field that differs between the sides has to
    // be overwritten below, or the responder would run with the initiator's value.
    NoiseConfig respCfg = initCfg;
    respCfg.initiator = false;
    respCfg.staticKey = &respS;
    respCfg.fixedEphemeral = &respE;
    respCfg.psk = withPsk ? respPsk.data() : nullptr;
    respCfg.prologue = respPrologue.data();
    respCfg.prologueLen = respPrologue.size();
    ASSERT_EQ(NoiseHandshake_Init(&sides[0], &initCfg), 0);
    ASSERT_EQ(NoiseHandshake_Init(&sides[1], &respCfg), 0);

    for (std::size_t i = 0; i < kNoiseHandshakeMessages; ++i) {
        SCOPED_TRACE("handshake message " + std::to_string(i));
        // The sides take turns: message 0 is written by the initiator, message 1 by the responder,
        // message 2 by the initiator again.
        NoiseHandshake &writer = sides[i % 2];
        NoiseHandshake &reader = sides[1 - i % 2];
        const auto &[payload, ciphertext] = v->messages[i];
        ASSERT_TRUE(NoiseHandshake_IsMyTurn(&writer));
        ASSERT_FALSE(NoiseHandshake_IsMyTurn(&reader));
        std::uint8_t out[1024];
        std::size_t outLen = 0;
        ASSERT_EQ(NoiseHandshake_WriteMessage(&writer, payload.data(), payload.size(), out,
                                              sizeof out, &outLen),
                  0);
        EXPECT_EQ(ToHex(out, outLen), ToHex(ciphertext));
        std::uint8_t got[1024];
        std::size_t gotLen = 0;
        // The reader gets the ciphertext of the vector, not the bytes just written, so reading is
        // checked on its own even when writing went wrong.
        ASSERT_EQ(NoiseHandshake_ReadMessage(&reader, ciphertext.data(), ciphertext.size(), got,
                                             sizeof got, &gotLen),
                  0);
        EXPECT_EQ(ToHex(got, gotLen), ToHex(payload));
    }
    ASSERT_TRUE(NoiseHandshake_IsComplete(&sides[0]));
    ASSERT_TRUE(NoiseHandshake_IsComplete(&sides[1]));

    std::uint8_t h[2][32];
    NoiseHandshake_Hash(&sides[0], h[0]);
    NoiseHandshake_Hash(&sides[1], h[1]);
    EXPECT_EQ(ToHex(h[0], 32), v->fields.at("handshake_hash"));
    EXPECT_EQ(ToHex(h[1], 32), v->fields.at("handshake_hash"));
    // Checked before the comparison below, which reads 32 bytes through the pointer.
    ASSERT_NE(NoiseHandshake_RemoteStatic(&sides[0]), nullptr);
    ASSERT_NE(NoiseHandshake_RemoteStatic(&sides[1]), nullptr);
    EXPECT_EQ(ToHex(NoiseHandshake_RemoteStatic(&sides[0]), 32), ToHex(respS.pub, 32));
    EXPECT_EQ(ToHex(NoiseHandshake_RemoteStatic(&sides[1]), 32), ToHex(initS.pub, 32));

    TransportKeys keys[2];
    ASSERT_EQ(NoiseHandshake_Split(&sides[0], &keys[0]), 0);
    ASSERT_EQ(NoiseHandshake_Split(&sides[1], &keys[1]), 0);
    // Transport messages go on alternating; each direction counts from 0.
    std::uint64_t sent[2] = {0, 0};
    // The index runs on from the handshake so that the turns continue. XX has three handshake
    // messages, so the first transport message has index 3 and comes from side 1, the responder.
    for (std::size_t i = kNoiseHandshakeMessages; i < v->messages.size(); ++i) {
        SCOPED_TRACE("transport message " + std::to_string(i));
        const std::size_t from = i % 2;
        const auto &[payload, ciphertext] = v->messages[i];
        Bytes out(payload.size() + kAeadTagSize);
        ASSERT_EQ(Aead_Seal(keys[from].send, sent[from], nullptr, 0, payload.data(), payload.size(),
                            out.data()),
                  0);
        EXPECT_EQ(ToHex(out), ToHex(ciphertext));
        Bytes got(payload.size());
        // Opens with the other side's recv key and the sender's counter, which shows that one
        // side's send key is the other's recv key.
        ASSERT_EQ(Aead_Open(keys[1 - from].recv, sent[from], nullptr, 0, ciphertext.data(),
                            ciphertext.size(), got.data()),
                  0);
        EXPECT_EQ(ToHex(got), ToHex(payload));
        ++sent[from];
    }
    NoiseHandshake_Wipe(&sides[0]);
    NoiseHandshake_Wipe(&sides[1]);
    // A wiped handshake must no longer report itself as complete.
    EXPECT_FALSE(NoiseHandshake_IsComplete(&sides[0]));
}

INSTANTIATE_TEST_SUITE_P(Patterns, NoiseVectorTest,
                         ::testing::Values("Noise_XX_25519_ChaChaPoly_BLAKE2s",
                                           "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             // The protocol names differ in "psk3" alone, so that substring is
                             // enough to give each case its own short test name.
                             return info.param.find("psk3") != std::string::npos ? "XXpsk3" : "XX";
                         });

}  // namespace
}  // namespace pelu::crypto
