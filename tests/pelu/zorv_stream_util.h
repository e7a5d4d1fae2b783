// Moving a stream over a ZORV channel between two sessions, for the tests
// that check a session carries data intact end to end.
#ifndef TESTS_PELU_ZORV_STREAM_UTIL_H
#define TESTS_PELU_ZORV_STREAM_UTIL_H

#include <ZORVAPIs.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

// Distinct text of `bytes` bytes, so a lost or moved piece shows.
inline std::string Plaintext(std::size_t bytes) {
    std::string s;
    for (std::size_t i = 0; s.size() < bytes; ++i) {
        s += "SECRET-PAYLOAD-" + std::to_string(i) + ";";
    }
    s.resize(bytes);
    return s;
}

// Moves data over ZORV channel 2 from session a to session b; returns what
// b read.
inline std::string Stream(int a, int b, const std::string &data) {
    auto reader = std::async(std::launch::async, [b] {
        std::string got;
        const int ch = ZORV_Create(b, 10000, 2);
        if (ch < 0) return got;
        std::vector<char> buf(65536);
        for (int rounds = 0; rounds < 60000; ++rounds) {
            const int r = ZORV_Read(ch, buf.data(), static_cast<uint32_t>(buf.size()), 1000);
            if (r > 0) {
                got.append(buf.data(), static_cast<std::size_t>(r));
            } else if (r != ZORV_ER_TIMEOUT) {
                break;
            }
        }
        ZORV_Destroy(ch);
        return got;
    });
    const int ch = ZORV_Create(a, 10000, 2);
    EXPECT_GE(ch, 0);
    if (ch >= 0) {
        for (std::size_t at = 0; at < data.size(); at += 16384) {
            const std::size_t n = std::min<std::size_t>(16384, data.size() - at);
            EXPECT_EQ(ZORV_Write(ch, data.data() + at, static_cast<int32_t>(n)),
                      static_cast<int>(n));
        }
        for (int i = 0; i < 6000; ++i) {
            ChannelStatus st{};
            if (ZORV_Status_Check(ch, &st) != 0 || st.nSendQueueBytes == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ZORV_Destroy(ch);
    }
    return reader.get();
}

#endif
