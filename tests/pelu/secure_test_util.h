// Helpers of the secure session tests: key pairs in a temporary directory
// and security configurations.
#ifndef TESTS_PELU_SECURE_TEST_UTIL_H
#define TESTS_PELU_SECURE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "PELUAPIs.h"

namespace secure_test {

// Key pairs in a temporary directory, removed with the fixture. generate
// writes a pair (the library's own function, exported or internal).
class KeyDir {
  public:
    explicit KeyDir(std::function<int(const char *)> generate) : generate_(std::move(generate)) {
        dir_ = std::filesystem::temp_directory_path() /
               ("pelu-keys-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
    }
    KeyDir(const KeyDir &) = delete;
    KeyDir &operator=(const KeyDir &) = delete;
    ~KeyDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes NAME and NAME.pub; returns the private key's path.
    std::string Make(const std::string &name) {
        const std::string path = (dir_ / name).string();
        EXPECT_EQ(generate_(path.c_str()), 0);
        return path;
    }

  private:
    std::function<int(const char *)> generate_;
    std::filesystem::path dir_;
};

// What a log callback (PELU_UdpSecurity.log) was told.
struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    static void Write(void *user, const char *message) {
        auto *log = static_cast<Log *>(user);
        std::lock_guard lock(log->mu);
        log->lines.emplace_back(message);
    }
    std::size_t Count() {
        std::lock_guard lock(mu);
        return lines.size();
    }
};

inline PELU_UdpSecurity Passphrase(const char *p) {
    PELU_UdpSecurity s{};
    s.mode = PELU_AUTH_PASSPHRASE;
    s.passphrase = p;
    s.passphraseLength = static_cast<unsigned int>(std::strlen(p));
    return s;
}

}  // namespace secure_test

#endif
