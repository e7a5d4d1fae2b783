// Moving byte streams between two peers over the loopback link.
#include <PELUAPIs.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "e2e/loopback_pair.h"

namespace {

class TransferTest : public LoopbackTest {};

// One row of the lossy test: bytes is the amount sent in each direction, and mode goes into the
// session configuration.
struct LossyCase {
    const char *name;
    uint8_t mode;
    size_t bytes;
};

void PrintTo(const LossyCase &c, std::ostream *os) {
    *os << c.name;
}

class LossyTransferTest : public LoopbackTest, public ::testing::WithParamInterface<LossyCase> {};

TEST_P(LossyTransferTest, BothDirectionsArriveIdentical) {
    const LossyCase &c = GetParam();
    PELU_LoopbackConfig config;
    PELU_Loopback_DefaultConfig(&config);
    config.sessionMode = c.mode;
    config.seed = 42;
    config.aToB = Lossy(0.05, 0.02, 0.05, 10);
    config.bToA = Lossy(0.05, 0.02, 0.05, 10);
    MakeLink(config);
    // The handshake crosses the lossy link too, so it gets twice the default timeout of 5000.
    const auto [a, b] = OpenPair(1, 10000);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    // The two directions use different seeds, so a stream delivered to the wrong end would not
    // match.
    const std::vector<uint8_t> toB = RandomBytes(c.bytes, 1);
    const std::vector<uint8_t> toA = RandomBytes(c.bytes, 2);
    // Both readers start before the writers, so data is drained while it is being written. The b =
    // b form is needed because C++17 lambdas cannot capture structured bindings directly.
    auto readB = std::async(std::launch::async, [&, b = b] { return ReadStream(b, c.bytes, 120); });
    auto readA = std::async(std::launch::async, [&, a = a] { return ReadStream(a, c.bytes, 120); });
    // The chunk sizes differ on purpose: 65536 and 50000 are not multiples of the 1280-byte
    // segment, so writes end in the middle of segments.
    std::thread writeA([&, a = a] { WriteAll(a, toB, 64 * 1024); });
    std::thread writeB([&, b = b] { WriteAll(b, toA, 50000); });
    writeA.join();
    writeB.join();
    const std::vector<uint8_t> gotB = readB.get();
    const std::vector<uint8_t> gotA = readA.get();
    // Comparing sizes first separates a stream that was cut short from one of full length with
    // wrong content.
    EXPECT_EQ(gotB.size(), toB.size());
    EXPECT_EQ(StreamHash(gotB), StreamHash(toB));
    EXPECT_EQ(gotA.size(), toA.size());
    EXPECT_EQ(StreamHash(gotA), StreamHash(toA));

    PELU_LinkCounters counters{};
    ASSERT_EQ(PELU_Loopback_GetCounters(sidA_, &counters), 0);
    // Without a lost datagram the test would pass without having exercised any recovery.
    EXPECT_GT(counters.dropped, 0u) << "the link should have lost datagrams";
    DestroyPair(a, b);
}

// Outside mode 2 the budget is 1000 segments a second, so less data. Under a
// sanitizer the workers run several times slower, so the fast case shrinks.
#if defined(ZORV_SANITIZED_BUILD)
constexpr size_t kFastModeBytes = 4u << 20;
#else
constexpr size_t kFastModeBytes = 20u << 20;
#endif
// With 1280-byte segments, 1 MiB is 820 segments, under one second of the mode 0 budget. The 20
// MiB of mode 2 would be 16384 segments, more than sixteen seconds at that rate.
INSTANTIATE_TEST_SUITE_P(Modes, LossyTransferTest,
                         ::testing::Values(LossyCase{"Mode2", 2, kFastModeBytes},
                                           LossyCase{"Mode0", 0, 1u << 20}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransferTest, UrgentDataReachesTheReaderInStreamOrder) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const std::vector<uint8_t> before = RandomBytes(5000, 3);
    const std::vector<uint8_t> urgent = RandomBytes(3000, 4);  // more than one segment
    const std::vector<uint8_t> after = RandomBytes(700, 5);
    WriteAll(a, before, before.size());
    // The result of this call is not looked at; the stream read by B is what shows that the urgent
    // bytes arrived.
    ZORV_Write_UrgentData(ZORV_URGENT_GUARD, a, reinterpret_cast<const char *>(urgent.data()),
                          static_cast<int32_t>(urgent.size()));
    WriteAll(a, after, after.size());
    // Urgent data is expected exactly where it was written, between the other two pieces, and must
    // not overtake the first 5000 bytes.
    std::vector<uint8_t> expected = before;
    expected.insert(expected.end(), urgent.begin(), urgent.end());
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(ReadStream(b, expected.size(), 20), expected);
    DestroyPair(a, b);
}

TEST_F(TransferTest, WritesOfEverySizeArriveInOrder) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(3);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<uint8_t> expected;
    uint32_t seed = 10;
    // The sizes sit around the 1280-byte segment: one below, exact, one above, two full segments,
    // and 3000 as two full ones plus 440 bytes. The empty write must return 0 and leave the stream
    // unchanged for the writes after it, 109408 bytes in all.
    for (size_t n : {1u, 1279u, 1280u, 1281u, 2560u, 3000u, 0u, 100000u, 7u}) {
        // A new seed for each piece makes swapped or repeated pieces visible.
        const std::vector<uint8_t> piece = RandomBytes(n, seed++);
        ASSERT_EQ(
            ZORV_Write(a, reinterpret_cast<const char *>(piece.data()), static_cast<int32_t>(n)),
            static_cast<int>(n));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(ReadStream(b, expected.size(), 20), expected);
    DestroyPair(a, b);
}

TEST_F(TransferTest, ManySmallWritesCoalesceIntoFewSegments) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(4);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    PELU_LinkCounters start{};
    // The first reading is taken after the handshake, so the difference leaves out the datagrams
    // that opened the channel.
    ASSERT_EQ(PELU_Loopback_GetCounters(sidA_, &start), 0);
    const std::vector<uint8_t> data = RandomBytes(20000, 6);
    WriteAll(a, data, 10);  // 2000 writes of 10 bytes
    // Reading everything before the second counter reading ensures that the datagrams carrying the
    // data are included in the difference.
    EXPECT_EQ(ReadStream(b, data.size(), 20), data);
    PELU_LinkCounters end{};
    ASSERT_EQ(PELU_Loopback_GetCounters(sidA_, &end), 0);
    // 20000 bytes need at least 16 segments; far fewer than 2000 datagrams
    // (heartbeats included) must have left.
    EXPECT_LT(end.sent - start.sent, 200u);
    DestroyPair(a, b);
}

TEST_F(TransferTest, SixteenChannelsOnOneSessionCarryTheirOwnStreams) {
    PELU_LoopbackConfig config;
    PELU_Loopback_DefaultConfig(&config);
    config.seed = 9;
    config.aToB = Lossy(0.02, 0.01, 0.02, 5);
    config.bToA = Lossy(0.02, 0.01, 0.02, 5);
    MakeLink(config);
    constexpr int kChannels = 16;
    constexpr size_t kBytes = 300000;
    std::vector<std::pair<int, int>> ids;
    for (int c = 0; c < kChannels; ++c) {
        // The channels take the numbers 20 to 35 and are opened one after another, each with a
        // handshake over the lossy link.
        ids.push_back(OpenPair(static_cast<uint8_t>(20 + c), 10000));
        ASSERT_GE(ids.back().first, 0);
        ASSERT_GE(ids.back().second, 0);
    }
    std::vector<std::future<std::vector<uint8_t>>> readers;
    // ids is complete before the first reader starts. The readers index it through a reference, so
    // adding to it later could move its storage under them.
    for (int c = 0; c < kChannels; ++c) {
        readers.push_back(std::async(std::launch::async, [&, c] {
            return ReadStream(ids[static_cast<size_t>(c)].second, kBytes, 120);
        }));
    }
    // The writes go channel by channel from this thread, while the sixteen readers wait in
    // parallel.
    for (int c = 0; c < kChannels; ++c) {
        WriteAll(ids[static_cast<size_t>(c)].first,
                 RandomBytes(kBytes, 100u + static_cast<uint32_t>(c)), 32768);
    }
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        // The expected stream is rebuilt from the channel's own seed, so bytes that strayed in
        // from another channel change the hash.
        EXPECT_EQ(StreamHash(readers[static_cast<size_t>(c)].get()),
                  StreamHash(RandomBytes(kBytes, 100u + static_cast<uint32_t>(c))));
    }
    // Each end waits for the other's FIN, so all 32 calls must overlap. The futures are kept
    // because a discarded std::async future blocks in its destructor, which would run the calls
    // one by one.
    std::vector<std::future<int>> closes;
    for (const auto &[a, b] : ids) {
        closes.push_back(std::async(std::launch::async, [a = a] { return ZORV_Destroy(a); }));
        closes.push_back(std::async(std::launch::async, [b = b] { return ZORV_Destroy(b); }));
    }
    for (auto &f : closes) EXPECT_EQ(f.get(), 0);
}

// Records written by several threads: [writer][index][length][payload].
TEST_F(TransferTest, ConcurrentWritersKeepEachCallWhole) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(5);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    constexpr int kWriters = 4;
    constexpr int kRecords = 300;
    std::atomic<size_t> total{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w, a = a] {
            for (int i = 0; i < kRecords; ++i) {
                // Lengths run from 1 to 3000, so records fall both below and above one segment.
                // For w = 1 and i = 100 this is 1 + 3711 % 3000 = 712.
                const uint16_t len = static_cast<uint16_t>(1 + (i * 37 + w * 11) % 3000);
                std::vector<uint8_t> rec(5 + len);
                rec[0] = static_cast<uint8_t>(w);
                // The index takes two bytes, low byte first, because 300 records do not fit in
                // one: 299 is stored as 43 and 1.
                rec[1] = static_cast<uint8_t>(i);
                rec[2] = static_cast<uint8_t>(i >> 8);
                rec[3] = static_cast<uint8_t>(len);
                rec[4] = static_cast<uint8_t>(len >> 8);
                for (uint16_t k = 0; k < len; ++k)
                    rec[5 + k] = static_cast<uint8_t>(w * 31 + i + k);
                // A failed ASSERT inside the lambda ends only this writer. Its record is then not
                // added to total.
                ASSERT_EQ(ZORV_Write(a, reinterpret_cast<const char *>(rec.data()),
                                     static_cast<int32_t>(rec.size())),
                          static_cast<int>(rec.size()));
                total += rec.size();
            }
        });
    }
    // Joining first makes total final. It also means that nobody reads while the writers run, so
    // their calls must complete without a reader.
    for (auto &t : writers) t.join();
    const std::vector<uint8_t> got = ReadStream(b, total.load(), 30);
    ASSERT_EQ(got.size(), total.load());
    // Holds the next index due from each writer. Records of different writers may interleave
    // freely, but those of one writer may not change order.
    int next[kWriters] = {0, 0, 0, 0};
    for (size_t at = 0; at < got.size();) {
        // The bounds are checked before the header and again before the payload, so a damaged
        // length fails the test instead of reading past the end.
        ASSERT_LE(at + 5, got.size());
        const int w = got[at];
        ASSERT_LT(w, kWriters);
        const int i = got[at + 1] | (got[at + 2] << 8);
        const size_t len = static_cast<size_t>(got[at + 3] | (got[at + 4] << 8));
        ASSERT_EQ(i, next[w]) << "records of one writer arrive in its order";
        ASSERT_LE(at + 5 + len, got.size());
        for (size_t k = 0; k < len; ++k) {
            // The pattern wraps at 256: writer 2, record 250 starts with 62 + 250 = 312, stored as
            // 56. Bytes of another record cut into this one would break the sequence.
            ASSERT_EQ(got[at + 5 + k], static_cast<uint8_t>(w * 31 + i + static_cast<int>(k)))
                << "record " << i << " of writer " << w << " was split";
        }
        ++next[w];
        at += 5 + len;
    }
    DestroyPair(a, b);
}

// Two readers on one channel: every byte goes to exactly one of them, and
// each read is a run of consecutive stream bytes.
TEST_F(TransferTest, ConcurrentReadersShareTheStreamWithoutLossOrOverlap) {
    MakeCleanLink();
    const auto [a, b] = OpenPair(6);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The stream is the 32-bit counters 0..N-1; segments and requests are
    // multiples of 4 bytes, so every piece holds whole counters.
    constexpr uint32_t kCounters = 200000;
    std::vector<uint8_t> data(kCounters * 4);
    for (uint32_t k = 0; k < kCounters; ++k) std::memcpy(&data[k * 4], &k, 4);
    std::atomic<uint32_t> received{0};
    auto reader = [&, b = b] {
        std::vector<std::vector<uint32_t>> pieces;
        std::vector<char> buf(4096);
        // Both readers add to one counter, so each stops when the shared sum reaches 800000 bytes,
        // whichever of them got the last piece.
        while (received.load() < kCounters * 4) {
            // The short timeout lets a reader that gets nothing more return to the loop condition
            // and see that the other one has finished.
            const int r = ZORV_Read(b, buf.data(), static_cast<uint32_t>(buf.size()), 100);
            if (r == ZORV_ER_TIMEOUT) continue;
            if (r < 0) break;
            std::vector<uint32_t> piece(static_cast<size_t>(r) / 4);
            std::memcpy(piece.data(), buf.data(), piece.size() * 4);
            pieces.push_back(std::move(piece));
            received += static_cast<uint32_t>(r);
        }
        return pieces;
    };
    auto first = std::async(std::launch::async, reader);
    auto second = std::async(std::launch::async, reader);
    // Each chunk is 51200 bytes, or 40 full segments, and the last one is 32000 bytes, or 25. No
    // segment therefore ends inside a counter.
    WriteAll(a, data, 1280 * 40);
    std::vector<int> seen(kCounters, 0);
    // The loop goes over pointers because futures cannot be copied into an initializer list.
    for (auto *f : {&first, &second}) {
        for (const auto &piece : f->get()) {
            for (size_t i = 0; i < piece.size(); ++i) {
                ASSERT_LT(piece[i], kCounters);
                // Continuity is checked only inside one piece. Between pieces gaps are normal,
                // since the other reader may have taken the bytes in between.
                if (i > 0) {
                    ASSERT_EQ(piece[i], piece[i - 1] + 1) << "a read is not contiguous";
                }
                ++seen[piece[i]];
            }
        }
    }
    // A count of 0 means a lost counter, and 2 means that both readers got it or one got it twice.
    for (uint32_t k = 0; k < kCounters; ++k) ASSERT_EQ(seen[k], 1) << "counter " << k;
    DestroyPair(a, b);
}

}  // namespace
