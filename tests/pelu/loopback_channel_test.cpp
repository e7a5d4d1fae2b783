// Channel behaviour of a loopback pair on a clean link: delivery, ON/OFF,
// timeouts, close, fault injection, queue bounds and reported settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pelu/pelu_test_util.h"

namespace {

using pelu_test::Clock;
using pelu_test::Counters;
using pelu_test::Millis;
using pelu_test::Pair;
using pelu_test::ReadSeq;
using pelu_test::WriteSeq;

// Well above the 2000 ms the tests allow: a read that is woken ends under that bound, while a
// missed wake lasts 5000 ms and fails it.
constexpr unsigned int kLongWaitMs = 5000;

// Runs a read on another thread so the test can act while it blocks; Join
// gives its result and how long it took.
class BlockedRead {
  public:
    BlockedRead(int sid, unsigned char ch, unsigned int timeoutMs) {
        // Started in the body, not in an initialiser: thread_ is declared first, so the lambda
        // could otherwise run before started_ and the results are initialised. this is captured
        // because the lambda writes those members, so the object must stay in place until the
        // join.
        thread_ = std::thread([=, this] {
            char buf[64];
            started_ = true;
            const auto t0 = Clock::now();
            result_ = PELU_Session_Read(sid, buf, sizeof buf, timeoutMs, ch);
            elapsedMs_ = Millis(Clock::now() - t0);
        });
        while (!started_) {
            std::this_thread::yield();
        }
        // Give the reader time to reach its wait; a wake that came before
        // would still be seen, this only makes the test exercise the wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A failed ASSERT returns from the test before Join, and destroying a joinable std::thread
    // ends the process. Declared after its Pair, a BlockedRead is destroyed first, so the read
    // finishes while the pair still exists.
    ~BlockedRead() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Call at most once: joining a thread that is no longer joinable throws. The join also orders
    // the reader's plain writes to result_ and elapsedMs_ before the caller's reads.
    int Join() {
        thread_.join();
        return result_;
    }
    // Valid after Join; before it the reader may be writing the value. It includes the
    // constructor's 20 ms pause, since the clock starts just before the read.
    long ElapsedMs() const { return elapsedMs_; }

  private:
    std::thread thread_;
    std::atomic<bool> started_{false};
    int result_ = 0;
    long elapsedMs_ = 0;
};

TEST(LoopbackDelivery, CarriesDatagramsBothWaysByteForByte) {
    Pair pair;
    pair.On(7);
    std::vector<char> out(1300);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // 31 is odd, so the bytes run through all 256 values before repeating (5, 36, 67, ...),
        // and a copy shifted by a few bytes would not compare equal.
        out[i] = static_cast<char>(i * 31 + 5);
    }
    for (auto [from, to] : {std::pair{pair.a, pair.b}, std::pair{pair.b, pair.a}}) {
        ASSERT_EQ(PELU_Session_Write(from, out.data(), 1300, 7), 1300);
        std::vector<char> in(2000, 0);
        // A timeout of 0 is enough: on a clean link the datagram is queued before the write
        // returns.
        ASSERT_EQ(PELU_Session_Read(to, in.data(), 2000, 0, 7), 1300);
        in.resize(1300);
        EXPECT_EQ(in, out);
        EXPECT_EQ(PELU_Session_Read(from, in.data(), 2000, 0, 7), PELU_ER_READ_TIMEOUT)
            << "a datagram must not come back to its writer";
    }
}

// Read buffers go back to the queue and carry later datagrams: each must
// arrive with its own length and bytes, whatever a buffer held before,
// also with several datagrams queued over buffers given back.
TEST(LoopbackDelivery, ReusedBuffersCarryEachDatagramExactly) {
    Pair pair;
    pair.On(3);
    // Long ones follow short ones and the reverse, so a stale length or leftover bytes would show.
    // Size 0 is a real datagram: its read returns 0, not a timeout.
    const std::vector<std::size_t> sizes = {1300, 20, 0, 1300, 7, 700, 1, 1300};
    // With 1 each datagram is read before the next is written; with 3 the batches are items 0-2,
    // 3-5 and 6-7.
    for (int queued : {1, 3}) {
        SCOPED_TRACE(queued);
        for (std::size_t i = 0; i < sizes.size();) {
            std::size_t n = 0;
            for (; n < static_cast<std::size_t>(queued) && i + n < sizes.size(); ++n) {
                // Datagram is asked for at least 4 bytes, and len sends just the front part when
                // less is wanted: size 1 builds 4 bytes and writes 1, size 700 builds and writes
                // 700.
                const std::vector<char> d = pelu_test::Datagram(
                    static_cast<std::uint32_t>(i + n), std::max<std::size_t>(sizes[i + n], 4));
                const int len = static_cast<int>(sizes[i + n] < 4 ? sizes[i + n] : d.size());
                ASSERT_EQ(PELU_Session_Write(pair.a, d.data(), len, 3), len);
            }
            for (std::size_t k = 0; k < n; ++k, ++i) {
                std::vector<char> in(2000, 'x');
                const int got = PELU_Session_Read(pair.b, in.data(), 2000, 0, 3);
                ASSERT_EQ(got, static_cast<int>(sizes[i]));
                const std::vector<char> want = pelu_test::Datagram(
                    static_cast<std::uint32_t>(i), std::max<std::size_t>(sizes[i], 4));
                EXPECT_TRUE(std::equal(in.begin(), in.begin() + got, want.begin()));
                EXPECT_EQ(in[static_cast<std::size_t>(got)], 'x') << "nothing beyond the datagram";
            }
        }
    }
    EXPECT_EQ(PELU_Session_Read(pair.b, nullptr, 0, 0, 3), PELU_ER_READ_TIMEOUT);
}

TEST(LoopbackDelivery, CutsALongDatagramToTheBuffer) {
    Pair pair;
    pair.On(1);
    ASSERT_EQ(WriteSeq(pair.a, 1, 0xABCDEF, 500), 500);
    char buf[10];
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 0, 1), 10);
    // The 490 bytes that did not fit are gone; they do not come back as a second read.
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 0, 1), PELU_ER_READ_TIMEOUT);
}

TEST(LoopbackDelivery, KeepsOrderAndSeparatesChannels) {
    Pair pair;
    const std::vector<unsigned char> channels = {0, 1, 2, 128, 255};
    for (unsigned char ch : channels) {
        pair.On(ch);
    }
    for (std::uint32_t i = 0; i < 50; ++i) {
        for (unsigned char ch : channels) {
            // Writes alternate between channels while the reads below take one channel at a time.
            // Values cannot overlap, as i stays under 1000: channel 2 carries 2000 to 2049,
            // channel 255 carries 255000 to 255049.
            ASSERT_EQ(WriteSeq(pair.a, ch, ch * 1000u + i), 64);
        }
    }
    for (unsigned char ch : channels) {
        for (std::uint32_t i = 0; i < 50; ++i) {
            ASSERT_EQ(ReadSeq(pair.b, ch, 0), std::optional<std::uint32_t>(ch * 1000u + i));
        }
        EXPECT_EQ(ReadSeq(pair.b, ch, 0), std::nullopt);
    }
}

TEST(ChannelSwitch, ChannelsStartOffAndAnOffReadReturnsAtOnce) {
    Pair pair;
    char buf[8];
    const auto start = Clock::now();
    EXPECT_EQ(PELU_Session_Read(pair.a, buf, sizeof buf, kLongWaitMs, 3), PELU_ER_CH_NOT_ON);
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, kLongWaitMs, 3), PELU_ER_CH_NOT_ON);
    EXPECT_LT(Millis(Clock::now() - start), 2000);
}

TEST(ChannelSwitch, IsLocalToTheEndItIsCalledOn) {
    Pair pair;
    ASSERT_EQ(PELU_Session_Channel_ON(pair.a, 3), 0);
    char buf[8];
    EXPECT_EQ(PELU_Session_Read(pair.a, buf, sizeof buf, 0, 3), PELU_ER_READ_TIMEOUT);
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 0, 3), PELU_ER_CH_NOT_ON);
    // A writer's own switch does not matter; the receiver's does.
    ASSERT_EQ(WriteSeq(pair.b, 3, 42), 64);
    EXPECT_EQ(ReadSeq(pair.a, 3, 0), std::optional<std::uint32_t>(42));
}

TEST(ChannelSwitch, DatagramsForAnOffChannelAreDroppedAndCounted) {
    Pair pair;
    // Both writes report 64 bytes though nothing is kept; the loss shows in the counters of the
    // writing end.
    ASSERT_EQ(WriteSeq(pair.a, 4, 1), 64);
    ASSERT_EQ(WriteSeq(pair.a, 4, 2), 64);
    ASSERT_EQ(PELU_Session_Channel_ON(pair.b, 4), 0);
    EXPECT_EQ(ReadSeq(pair.b, 4, 0), std::nullopt);
    const PELU_LinkCounters c = Counters(pair.a);
    EXPECT_EQ(c.sent, 2u);
    EXPECT_EQ(c.dropped, 2u);
    EXPECT_EQ(c.delivered, 0u);
}

TEST(ChannelSwitch, OffDiscardsQueuedDatagrams) {
    Pair pair;
    pair.On(5);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 5, i), 64);
    }
    // The queue belongs to the receiving end, so the switch is turned on b. Turning it on again
    // shows that the datagrams were discarded, not hidden.
    ASSERT_EQ(PELU_Session_Channel_OFF(pair.b, 5), 0);
    ASSERT_EQ(PELU_Session_Channel_ON(pair.b, 5), 0);
    EXPECT_EQ(ReadSeq(pair.b, 5, 0), std::nullopt);
    ASSERT_EQ(WriteSeq(pair.a, 5, 9), 64);
    EXPECT_EQ(ReadSeq(pair.b, 5, 0), std::optional<std::uint32_t>(9));
}

TEST(ChannelSwitch, OffWakesABlockedReaderOnThatChannelOnly) {
    Pair pair;
    pair.On(6);
    pair.On(7);
    // Started first, and with a short limit: the reader's 20 ms start-up pause is well inside its
    // 300 ms, so it is still waiting when channel 6 goes off and must run to its own timeout.
    BlockedRead other(pair.b, 7, 300);
    BlockedRead reader(pair.b, 6, kLongWaitMs);
    ASSERT_EQ(PELU_Session_Channel_OFF(pair.b, 6), 0);
    EXPECT_EQ(reader.Join(), PELU_ER_CH_NOT_ON);
    EXPECT_LT(reader.ElapsedMs(), 2000);
    EXPECT_EQ(other.Join(), PELU_ER_READ_TIMEOUT);
}

TEST(ReadTimeout, WaitsForTheLimitThenReportsTimeout) {
    Pair pair;
    pair.On(1);
    char buf[8];
    const auto start = Clock::now();
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 100, 1), PELU_ER_READ_TIMEOUT);
    const long elapsed = Millis(Clock::now() - start);
    EXPECT_GE(elapsed, 80);
    EXPECT_LT(elapsed, 2000);
}

TEST(ReadTimeout, ZeroPollsOnce) {
    Pair pair;
    pair.On(1);
    char buf[8];
    const auto start = Clock::now();
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 0, 1), PELU_ER_READ_TIMEOUT);
    EXPECT_LT(Millis(Clock::now() - start), 2000);
}

TEST(ReadTimeout, ABlockedReadReturnsTheDatagramThatArrives) {
    Pair pair;
    pair.On(1);
    BlockedRead reader(pair.b, 1, kLongWaitMs);
    ASSERT_EQ(WriteSeq(pair.a, 1, 3, 8), 8);
    EXPECT_EQ(reader.Join(), 8);
    EXPECT_LT(reader.ElapsedMs(), 2000);
}

// Which end to close, and which end a blocked reader is on.
struct CloseCase {
    std::string name;
    bool closeReaderEnd;
};

void PrintTo(const CloseCase &c, std::ostream *os) {
    *os << c.name;
}

class Close : public ::testing::TestWithParam<CloseCase> {};

TEST_P(Close, WakesABlockedReaderWhichThenReportsClosed) {
    Pair pair;
    pair.On(1);
    ASSERT_EQ(WriteSeq(pair.b, 1, 1), 64);             // queued data is not read after a close
    ASSERT_EQ(PELU_Session_Channel_ON(pair.a, 2), 0);  // stays empty
    BlockedRead reader(pair.a, 2, kLongWaitMs);
    ASSERT_EQ(PELU_Session_Close(GetParam().closeReaderEnd ? pair.a : pair.b), 0);
    // The closed code is the same for a close of the reader's own end, despite the name.
    EXPECT_EQ(reader.Join(), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_LT(reader.ElapsedMs(), 2000);

    const auto start = Clock::now();
    char buf[8];
    for (int i = 0; i < 5; ++i) {
        // Channel 1 still had a datagram queued, and the close wins over it. Five reads that
        // waited out their 1000 ms would take 5 s and break the bound below.
        EXPECT_EQ(PELU_Session_Read(pair.a, buf, sizeof buf, 1000, 1),
                  PELU_ER_SESSION_CLOSE_BY_REMOTE);
        EXPECT_EQ(PELU_Session_Write(pair.a, buf, 4, 1), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    }
    EXPECT_LT(Millis(Clock::now() - start), 2000);
}

INSTANTIATE_TEST_SUITE_P(EitherEnd, Close,
                         ::testing::Values(CloseCase{"OwnEnd", true}, CloseCase{"PeerEnd", false}),
                         [](const ::testing::TestParamInfo<CloseCase> &info) {
                             return info.param.name;
                         });

TEST(PeerClose, LeavesTheSurvivorUnusableButOpen) {
    Pair pair;
    pair.On(1);
    ASSERT_EQ(PELU_Session_Close(pair.b), 0);
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(pair.a, &info), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(PELU_Session_Channel_ON(pair.a, 2), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(PELU_Loopback_SetLinkQuality(pair.a, 3), 0);  // the SID itself still exists
    // The peer's close does not release this SID; the survivor still needs a close of its own, and
    // it succeeds.
    EXPECT_EQ(PELU_Session_Close(pair.a), 0);
}

struct FaultCase {
    std::string name;
    // Returned unchanged by the failing call; 0 turns the fault off.
    int code;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultInjection : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, FailedWritesReturnTheCodeAndSendNothing) {
    const int code = GetParam().code;
    Pair pair;
    pair.On(1);
    ASSERT_EQ(PELU_Loopback_FailWrites(pair.a, code), 0);
    EXPECT_EQ(WriteSeq(pair.a, 1, 1), code);
    EXPECT_EQ(WriteSeq(pair.a, 1, 2), code);
    EXPECT_EQ(WriteSeq(pair.b, 1, 3), 64) << "only the end it was set on fails";
    EXPECT_EQ(ReadSeq(pair.b, 1, 0), std::nullopt);
    // A write that fails this way does not count as sent, unlike one dropped at an off channel.
    EXPECT_EQ(Counters(pair.a).sent, 0u);

    ASSERT_EQ(PELU_Loopback_FailWrites(pair.a, 0), 0);
    EXPECT_EQ(WriteSeq(pair.a, 1, 4), 64);
    EXPECT_EQ(ReadSeq(pair.b, 1, 0), std::optional<std::uint32_t>(4));
}

TEST_P(FaultInjection, FailedReadsReturnTheCodeAndWakeBlockedReaders) {
    const int code = GetParam().code;
    Pair pair;
    pair.On(1);
    BlockedRead reader(pair.b, 1, kLongWaitMs);
    ASSERT_EQ(PELU_Loopback_FailReads(pair.b, code), 0);
    EXPECT_EQ(reader.Join(), code);
    EXPECT_LT(reader.ElapsedMs(), 2000);

    ASSERT_EQ(WriteSeq(pair.a, 1, 8), 64);
    char buf[64];
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 0, 1), code) << "even with data queued";
    // Channel 2 was never switched on, so the injected code takes precedence over the switch. In
    // the ChannelOff case the two codes are equal and this line cannot tell them apart.
    EXPECT_EQ(PELU_Session_Read(pair.b, buf, sizeof buf, 0, 2), code) << "even on an off channel";
    EXPECT_EQ(WriteSeq(pair.b, 1, 9), 64) << "writes are unaffected";
    EXPECT_EQ(ReadSeq(pair.a, 1, 0), std::optional<std::uint32_t>(9)) << "the peer is unaffected";

    ASSERT_EQ(PELU_Loopback_FailReads(pair.b, 0), 0);
    // An injected closed code leaves the session open: after the reset, 8 can still be read.
    EXPECT_EQ(ReadSeq(pair.b, 1, 0), std::optional<std::uint32_t>(8)) << "queued data was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FaultInjection,
    ::testing::Values(FaultCase{"RemoteTimeout", PELU_ER_REMOTE_TIMEOUT_DISCONNECT},
                      FaultCase{"ClosedByRemote", PELU_ER_SESSION_CLOSE_BY_REMOTE},
                      FaultCase{"ChannelOff", PELU_ER_CH_NOT_ON},
                      FaultCase{"OutOfMemory", PELU_ER_OUT_OF_MEMORY}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

TEST(QueueBounds, ACountBoundDropsTheExcess) {
    Pair pair;
    pair.On(1);
    constexpr std::uint32_t kWritten = 5000;
    for (std::uint32_t i = 0; i < kWritten; ++i) {
        // 5000 * 16 is 80,000 bytes, far under the byte bound, so the count bound is the one
        // reached. Dropped writes still return 16.
        ASSERT_EQ(WriteSeq(pair.a, 1, i, 16), 16);
    }
    const PELU_LinkCounters c = Counters(pair.a);
    // delivered rises when a datagram is queued, not when it is read: nothing has been read yet.
    // 5000 - 4096 leaves 904 dropped.
    EXPECT_EQ(c.delivered, 4096u);
    EXPECT_EQ(c.dropped, kWritten - 4096u);
    // The oldest are kept; the tail was dropped.
    for (std::uint32_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(ReadSeq(pair.b, 1, 0), std::optional<std::uint32_t>(i));
    }
    EXPECT_EQ(ReadSeq(pair.b, 1, 0), std::nullopt);
    // Other channels have their own bound.
    pair.On(2);
    EXPECT_EQ(WriteSeq(pair.a, 2, 1, 16), 16);
    EXPECT_EQ(ReadSeq(pair.b, 2, 0), std::optional<std::uint32_t>(1));
}

TEST(QueueBounds, AByteBoundDropsTheExcess) {
    Pair pair;
    pair.On(1);
    for (std::uint32_t i = 0; i < 200; ++i) {
        // 128 * 65535 is 8,388,480, which leaves 128 bytes of the 8,388,608; the 129th does not
        // fit. 200 - 128 gives the 72 dropped.
        ASSERT_EQ(WriteSeq(pair.a, 1, i, 65535), 65535);
    }
    // 8 MiB holds 128 datagrams of 65535 bytes.
    EXPECT_EQ(Counters(pair.a).delivered, 128u);
    EXPECT_EQ(Counters(pair.a).dropped, 72u);
    EXPECT_EQ(ReadSeq(pair.b, 1, 0), std::optional<std::uint32_t>(0));
    // Reading one frees 65535 bytes, enough with the 128 left over for one more.
    EXPECT_EQ(WriteSeq(pair.a, 1, 500, 65535), 65535) << "reading made room";
    EXPECT_EQ(Counters(pair.a).delivered, 129u);
}

TEST(Settings, ComeFromTheConfigAndChangeAtRunTime) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.sessionMode = 1;
    cfg.linkQuality = 4;
    cfg.pollIntervalMs = 30;
    Pair pair(cfg);
    SessionInfo info;
    // The pattern makes the zero check on Reserved mean something: the zeros must have been
    // written by PELU_Session_Check.
    std::memset(&info, 0xCD, sizeof info);
    for (int sid : {pair.a, pair.b}) {
        ASSERT_EQ(PELU_Session_Check(sid, &info), 0);
        EXPECT_EQ(info.Mode, 1);
        for (unsigned char b : info.Reserved) {
            ASSERT_EQ(b, 0);
        }
        // AT reports the link quality and RT the poll interval, at both ends.
        EXPECT_EQ(AT(sid, ZORV_QUERY_GUARD), 4);
        EXPECT_EQ(RT(sid, ZORV_QUERY_GUARD), 30u);
    }

    EXPECT_EQ(PELU_Loopback_SetSessionMode(pair.a, 2), 0);
    EXPECT_EQ(PELU_Loopback_SetLinkQuality(pair.a, 0), 0);
    EXPECT_EQ(PELU_Loopback_SetPollInterval(pair.a, 500), 0);
    ASSERT_EQ(PELU_Session_Check(pair.a, &info), 0);
    EXPECT_EQ(info.Mode, 2);
    EXPECT_EQ(AT(pair.a, ZORV_QUERY_GUARD), 0);
    EXPECT_EQ(RT(pair.a, ZORV_QUERY_GUARD), 500u);
    // Each end reports its own settings.
    ASSERT_EQ(PELU_Session_Check(pair.b, &info), 0);
    EXPECT_EQ(info.Mode, 1);
    EXPECT_EQ(AT(pair.b, ZORV_QUERY_GUARD), 4);
    EXPECT_EQ(RT(pair.b, ZORV_QUERY_GUARD), 30u);
}

}  // namespace
