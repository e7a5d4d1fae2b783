// Key files: the round trip through keygen's two files, their modes, the
// refusal of private keys that others may read, of existing files and of
// every malformed key text.
#include "crypto/key_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/crypto_init.h"
#include "crypto_test_util.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelu::crypto {
namespace {

namespace fs = std::filesystem;
using test::ToHex;

// A directory of its own for each test, removed also when the test fails.
class KeyFileTest : public ::testing::Test {
  protected:
    // Eight random bytes give a 16-digit directory suffix, which keeps parallel runs apart. A
    // failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        std::uint8_t r[8];
        ASSERT_EQ(Crypto_Random(r, sizeof r), 0);
        dir_ = fs::temp_directory_path() / ("pelu_keyfile_" + ToHex(r, sizeof r));
        fs::create_directories(dir_);
        ASSERT_EQ(KeyPair_Generate(&kp_), 0);
    }
    void TearDown() override {
        // With an error code remove_all reports a failed removal there and does not throw a
        // filesystem error out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        Crypto_Wipe(&kp_, sizeof kp_);
    }
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }
    static void WriteText(const std::string &path, const std::string &text) {
        // The temporary stream is destroyed at the end of the statement, so the text is flushed
        // and the file closed before the code under test opens it.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string ReadText(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
#ifndef _WIN32
    static unsigned ModeOf(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type bits, leaving a value that compares directly with modes
        // such as 0600.
        return static_cast<unsigned>(st.st_mode & 0777);
    }
#endif

    fs::path dir_;
    KeyPair kp_{};
};

TEST_F(KeyFileTest, Base64IsTheStandardAlphabetWithPadding) {
    std::uint8_t key[kKeySize];
    for (std::size_t i = 0; i < kKeySize; ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    char text[kKeyTextSize];
    Key_ToBase64(key, text);
    // 32 bytes are ten groups of three plus two left over: 40 characters, then three more and one
    // '=', 44 in all.
    EXPECT_STREQ(text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    std::uint8_t back[kKeySize] = {};
    ASSERT_EQ(Key_FromBase64(text, 44, back), 0);
    EXPECT_EQ(ToHex(back, kKeySize), ToHex(key, kKeySize));
}

TEST_F(KeyFileTest, WrittenKeysReadBack) {
    const std::string path = Path("id");
    ASSERT_EQ(KeyFile_Write(path.c_str(), &kp_), 0);
    KeyPair back{};
    ASSERT_EQ(KeyFile_ReadPrivate(path.c_str(), &back), 0);
    EXPECT_EQ(ToHex(back.priv, 32), ToHex(kp_.priv, 32));
    EXPECT_EQ(ToHex(back.pub, 32), ToHex(kp_.pub, 32));  // derived from the private key
    std::uint8_t pub[kKeySize] = {};
    ASSERT_EQ(KeyFile_ReadPublic((path + ".pub").c_str(), pub), 0);
    EXPECT_EQ(ToHex(pub, 32), ToHex(kp_.pub, 32));
    char line[kKeyTextSize];
    Key_ToBase64(kp_.pub, line);
    // The public file is exactly the Base64 line and one newline, with no label or comment.
    EXPECT_EQ(ReadText(path + ".pub"), std::string(line) + "\n");
#ifndef _WIN32
    EXPECT_EQ(ModeOf(path), 0600u);
    // The private file's mode is exact, but here only owner read and write are required and write
    // by others is ruled out, so both 0644 and 0600 pass.
    EXPECT_EQ(ModeOf(path + ".pub") & 0600u, 0600u);
    EXPECT_EQ(ModeOf(path + ".pub") & 0022u, 0u);
#endif
}

TEST_F(KeyFileTest, NeverOverwrites) {
    const std::string path = Path("id");
    WriteText(path, "precious");
    EXPECT_EQ(KeyFile_Write(path.c_str(), &kp_), CRYPTO_ER_KEYFILE_EXISTS);
    EXPECT_EQ(ReadText(path), "precious");
    // A refusal over the private file must not leave a lone public file either.
    EXPECT_FALSE(fs::exists(path + ".pub"));

    // With only the .pub there, the new private key is not left behind.
    const std::string other = Path("other");
    WriteText(other + ".pub", "old");
    EXPECT_EQ(KeyFile_Write(other.c_str(), &kp_), CRYPTO_ER_KEYFILE_EXISTS);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(ReadText(other + ".pub"), "old");
#ifndef _WIN32
    // Nor through a symbolic link, dangling or not.
    const std::string link = Path("link");
    // The link dangles: a check that follows it finds no file, and a plain create would then write
    // the key to the target.
    ASSERT_EQ(symlink(Path("target").c_str(), link.c_str()), 0);
    EXPECT_EQ(KeyFile_Write(link.c_str(), &kp_), CRYPTO_ER_KEYFILE_EXISTS);
    EXPECT_FALSE(fs::exists(Path("target")));
#endif
    // A missing directory is an I/O error, distinct from a file that already exists.
    EXPECT_EQ(KeyFile_Write(Path("no/such/dir/id").c_str(), &kp_), CRYPTO_ER_KEYFILE_IO);
}

TEST_F(KeyFileTest, RefusesPrivateKeysOthersMayRead) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have access lists, not mode bits";
#else
    const std::string path = Path("id");
    ASSERT_EQ(KeyFile_Write(path.c_str(), &kp_), 0);
    KeyPair back{};
    // Each mode gives group or others some access. 0620 and 0602 grant write without read, so the
    // refusal covers more than reading.
    for (unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u, 0666u}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(KeyFile_ReadPrivate(path.c_str(), &back), CRYPTO_ER_KEYFILE_MODE)
            << std::oct << mode;
    }
    // Stricter than the 0600 that KeyFile_Write sets: reading does not need the owner's write bit.
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    EXPECT_EQ(KeyFile_ReadPrivate(path.c_str(), &back), 0);
    // A public key is for anyone to read.
    ASSERT_EQ(chmod((path + ".pub").c_str(), 0644), 0);
    std::uint8_t pub[kKeySize];
    EXPECT_EQ(KeyFile_ReadPublic((path + ".pub").c_str(), pub), 0);
#endif
}

TEST_F(KeyFileTest, RefusesMalformedKeyText) {
    char good[kKeyTextSize];
    Key_ToBase64(kp_.pub, good);
    const std::string key(good);
    std::string nonCanonical = key;
    // Index 42 is the last character before the '='. 43 characters carry 258 bits for a 256-bit
    // key, so its two lowest bits must be zero. Flipping the lowest bit of the character code sets
    // some of them: 'E' (value 4) becomes 'D' (value 3). 'A' would become '@', which is not
    // Base64, hence 'B'.
    nonCanonical[42] = key[42] == 'A' ? 'B' : static_cast<char>(key[42] ^ 1);
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"one character short", key.substr(0, 43)},
        {"one character long", key + "A"},
        {"no padding", key.substr(0, 43) + "A"},
        {"double padding", key.substr(0, 42) + "=="},
        {"not base64", "!" + key.substr(1)},
        {"leading space", " " + key},
        {"a second line", key + "\n" + key + "\n"},
        {"a comment after it", key + " # mine\n"},
        {"unused bits set", nonCanonical},
        {"too long", std::string(200, 'A')},
        {"binary", std::string("\0\1\2", 3) + key},
    };
    for (const auto &c : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index and each case gets its own file.
        const std::string path = Path(std::string("bad_") + std::to_string(&c - cases));
        WriteText(path, c.text);
#ifndef _WIN32
        // Under a common umask the file would be 0644, and the private read would then fail for
        // its mode before the text is judged.
        chmod(path.c_str(), 0600);
#endif
        std::uint8_t pub[kKeySize];
        KeyPair kp{};
        EXPECT_EQ(KeyFile_ReadPublic(path.c_str(), pub), CRYPTO_ER_KEYFILE_FORMAT) << c.name;
        EXPECT_EQ(KeyFile_ReadPrivate(path.c_str(), &kp), CRYPTO_ER_KEYFILE_FORMAT) << c.name;
    }
    // What is accepted: the line with or without its line end, CRLF too.
    for (const std::string &text : {key, key + "\n", key + "\r\n"}) {
        // The same file serves all three texts, since opening it for writing truncates what was
        // there.
        const std::string path = Path("good");
        WriteText(path, text);
        std::uint8_t pub[kKeySize];
        ASSERT_EQ(KeyFile_ReadPublic(path.c_str(), pub), 0);
        EXPECT_EQ(ToHex(pub, 32), ToHex(kp_.pub, 32));
    }
    std::uint8_t pub[kKeySize];
    EXPECT_EQ(KeyFile_ReadPublic(Path("missing").c_str(), pub), CRYPTO_ER_KEYFILE_IO);
    // Just some error is required: whether a directory fails at opening or at reading depends on
    // the platform.
    EXPECT_NE(KeyFile_ReadPublic(dir_.string().c_str(), pub), 0);
}

}  // namespace
}  // namespace pelu::crypto
