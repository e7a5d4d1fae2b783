// The simulated link: loss, duplication, reordering, delay, jitter and the
// bandwidth cap, measured with fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pelu/pelu_test_util.h"

namespace {

using pelu_test::Clock;
using pelu_test::Counters;
using pelu_test::DrainSeqs;
using pelu_test::Millis;
using pelu_test::Pair;
using pelu_test::ReadSeq;
using pelu_test::WriteSeq;

// Writes seqs 0..n-1 from A on channel 1 in batches small enough for the
// receive queue, draining B after each batch.
constexpr std::uint32_t kSent = 10000;
// Splits kSent into six full batches and a last one of 1000, seven in all. The slack of the
// Reorder case is computed from this figure, so changing it changes that tolerance too.
constexpr std::uint32_t kBatch = 1500;

// Returns the seqs in arrival order, duplicates included. drainMs is the idle time that ends each
// drain, so it must outlast whatever the link may hold back: 100 is used where datagrams can be
// held for reordering, 0 where nothing is delayed.
std::vector<std::uint32_t> SendAndReceive(const Pair &pair, std::uint32_t n, unsigned int drainMs) {
    std::vector<std::uint32_t> got;
    // No step here, because the inner loop advances i. With n = 3000 the body runs twice, for
    // 0..1499 and 1500..2999.
    for (std::uint32_t i = 0; i < n;) {
        const std::uint32_t batchEnd = std::min(n, i + kBatch);
        for (; i < batchEnd; ++i) {
            EXPECT_EQ(WriteSeq(pair.a, 1, i, 32), 32);
        }
        const std::vector<std::uint32_t> part = DrainSeqs(pair.b, 1, drainMs);
        got.insert(got.end(), part.begin(), part.end());
    }
    return got;
}

// Datagrams that arrive after one written later.
std::size_t LateArrivals(const std::vector<std::uint32_t> &seqs) {
    std::size_t late = 0;
    std::uint32_t highest = 0;
    bool any = false;
    for (std::uint32_t s : seqs) {
        // Compares with the highest seq so far, not with the previous one: 0, 3, 1, 2 gives two
        // late arrivals, since 1 and 2 both come after 3. The comparison is strict, so a second
        // copy that directly follows the first is not late.
        if (any && s < highest) {
            ++late;
        } else {
            highest = s;
            any = true;
        }
    }
    return late;
}

// One impairment and two independent ways to measure it. The test body requires observed <=
// counted <= observed + slack, so the slack works in one direction only and its default of 0
// demands equality.
struct RateCase {
    std::string name;
    std::function<void(PELU_LinkImpairment &)> impair;
    // The affected datagrams as seen by the receiver, and as counted by the link.
    std::function<std::size_t(const std::vector<std::uint32_t> &, std::uint32_t sent)> observed;
    std::function<unsigned long long(const PELU_LinkCounters &)> counted;
    // How far the two may differ: a held datagram at the very end of a batch
    // goes out on its own, behind nothing.
    unsigned long long slack = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct. It has to stay in the namespace of RateCase.
void PrintTo(const RateCase &c, std::ostream *os) {
    *os << c.name;
}

class Rates : public ::testing::TestWithParam<RateCase> {};

TEST_P(Rates, MatchTheConfiguredProbability) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    // A fixed seed makes the link repeat its decisions, so the bounds below do not pass on one run
    // and fail on the next.
    cfg.seed = 20240607;
    GetParam().impair(cfg.aToB);
    Pair pair(cfg);
    pair.On(1);

    // The 100 ms drain also gives a datagram held at the end of a batch time to come out before
    // the next batch starts.
    const std::vector<std::uint32_t> got = SendAndReceive(pair, kSent, 100);
    const std::size_t observed = GetParam().observed(got, kSent);
    // 5 % of 10 000 has a standard deviation of about 22; 3.5..6.5 % is
    // almost seven of them.
    EXPECT_GE(observed, 350u);
    EXPECT_LE(observed, 650u);

    const PELU_LinkCounters c = Counters(pair.a);
    // For loss and duplication these two lines together mean equality. For reordering the link may
    // count up to seven more than the receiver noticed, for example 507 against 500.
    EXPECT_LE(observed, GetParam().counted(c));
    EXPECT_LE(GetParam().counted(c), observed + GetParam().slack);
    EXPECT_EQ(c.sent, kSent);
    EXPECT_EQ(c.delivered, got.size());
    // Every copy put on the link ends up either delivered or dropped. With 500 losses that is
    // 10000 + 0 = 9500 + 500; with 500 duplicates, 10000 + 500 = 10500 + 0. It holds only once the
    // link has been drained.
    EXPECT_EQ(c.sent + c.duplicated, c.delivered + c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    FivePercent, Rates,
    ::testing::Values(RateCase{"Loss", [](PELU_LinkImpairment &i) { i.lossRate = 0.05; },
                               [](const std::vector<std::uint32_t> &got, std::uint32_t sent) {
                                   // Unsigned arithmetic: if more arrived than were sent, the
                                   // result would wrap to a huge number and fail the upper bound.
                                   // The subtraction in the Duplication case does the same when
                                   // too few arrive.
                                   return sent - got.size();
                               },
                               [](const PELU_LinkCounters &c) { return c.dropped; }},
                      RateCase{"Duplication",
                               [](PELU_LinkImpairment &i) { i.duplicateRate = 0.05; },
                               [](const std::vector<std::uint32_t> &got, std::uint32_t sent) {
                                   return got.size() - sent;
                               },
                               [](const PELU_LinkCounters &c) { return c.duplicated; }},
                      RateCase{"Reorder", [](PELU_LinkImpairment &i) { i.reorderRate = 0.05; },
                               [](const std::vector<std::uint32_t> &got, std::uint32_t sent) {
                                   // Nothing may be lost or doubled by reordering.
                                   std::vector<std::uint32_t> sorted = got;
                                   std::sort(sorted.begin(), sorted.end());
                                   std::vector<std::uint32_t> all(sent);
                                   std::iota(all.begin(), all.end(), 0u);
                                   // EXPECT rather than ASSERT, because a fatal assertion returns
                                   // without a value and cannot be used in a function that returns
                                   // one.
                                   EXPECT_EQ(sorted, all);
                                   return LateArrivals(got);
                               },
                               [](const PELU_LinkCounters &c) { return c.reordered; },
                               kSent / kBatch + 1}),
    [](const ::testing::TestParamInfo<RateCase> &info) { return info.param.name; });

TEST(Reorder, TheNextDatagramOvertakesAHeldOne) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.reorderRate = 1.0;  // every datagram is held...
    Pair pair(cfg);
    pair.On(1);
    ASSERT_EQ(WriteSeq(pair.a, 1, 0), 64);
    // Value-initialised, so all rates are zero. Setting it affects the next write only; seq 0 is
    // already held and stays so until seq 1 passes it.
    const PELU_LinkImpairment clean{};
    ASSERT_EQ(PELU_Loopback_SetImpairment(pair.a, &clean), 0);
    ASSERT_EQ(WriteSeq(pair.a, 1, 1), 64);  // ...until one that is not comes by
    EXPECT_EQ(DrainSeqs(pair.b, 1, 200), (std::vector<std::uint32_t>{1, 0}));
}

// The rate stays at 1.0 and there is no second write, so the link has to let the datagram go by
// itself within the 1000 ms the read allows.
TEST(Reorder, AHeldDatagramIsReleasedWhenNothingFollows) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.reorderRate = 1.0;
    Pair pair(cfg);
    pair.On(1);
    ASSERT_EQ(WriteSeq(pair.a, 1, 5), 64);
    EXPECT_EQ(ReadSeq(pair.b, 1, 1000), std::optional<std::uint32_t>(5));
}

struct Outcome {
    std::vector<std::uint32_t> seqs;
    PELU_LinkCounters counters;
};

// Turns on three impairments at once so that their decisions interact. The counters are read after
// the last drain, when no datagram is still held.
Outcome RunImpaired(unsigned int seed) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.seed = seed;
    cfg.aToB.lossRate = 0.1;
    cfg.aToB.duplicateRate = 0.1;
    cfg.aToB.reorderRate = 0.1;
    Pair pair(cfg);
    pair.On(1);
    Outcome run;
    run.seqs = SendAndReceive(pair, 3000, 100);
    run.counters = Counters(pair.a);
    return run;
}

TEST(Reproducibility, SameSeedGivesTheSameDeliveredSequence) {
    const Outcome first = RunImpaired(99);
    const Outcome second = RunImpaired(99);
    const Outcome other = RunImpaired(100);
    // Compares the order of arrival as well as which datagrams survived, so the reordering
    // decisions have to repeat too.
    EXPECT_EQ(first.seqs, second.seqs);
    EXPECT_EQ(first.counters.dropped, second.counters.dropped);
    EXPECT_EQ(first.counters.duplicated, second.counters.duplicated);
    EXPECT_EQ(first.counters.reordered, second.counters.reordered);
    // Without a differing run, a link that ignored the seed altogether would pass the checks
    // above.
    EXPECT_NE(first.seqs, other.seqs);
}

TEST(Reproducibility, LossDecisionsDoNotDependOnOtherRates) {
    // Gives the set of seqs that never arrived. Duplicates do no harm, since erasing a seq a
    // second time has no effect.
    auto lostSeqs = [](double duplicateRate) {
        PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
        cfg.seed = 5;
        cfg.aToB.lossRate = 0.2;
        cfg.aToB.duplicateRate = duplicateRate;
        Pair pair(cfg);
        pair.On(1);
        // No delay, jitter or reordering is configured, so a drain that does not wait is enough.
        const std::vector<std::uint32_t> got = SendAndReceive(pair, 2000, 0);
        std::set<std::uint32_t> lost;
        for (std::uint32_t i = 0; i < 2000; ++i) {
            lost.insert(i);
        }
        for (std::uint32_t s : got) {
            lost.erase(s);
        }
        return lost;
    };
    const std::set<std::uint32_t> plain = lostSeqs(0.0);
    // About 2000 * 0.2 = 400 losses are expected. The floor of 300 keeps the comparison below from
    // succeeding on two empty or nearly empty sets.
    EXPECT_GT(plain.size(), 300u);
    EXPECT_EQ(lostSeqs(0.5), plain);
}

// Both directions get the same rate, the same seqs and one common seed. If they shared a single
// pattern of decisions, the same seqs would survive on both sides.
TEST(Reproducibility, DirectionsDrawIndependently) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.lossRate = 0.5;
    cfg.bToA.lossRate = 0.5;
    Pair pair(cfg);
    pair.On(1);
    for (std::uint32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i), 64);
        ASSERT_EQ(WriteSeq(pair.b, 1, i), 64);
    }
    EXPECT_NE(DrainSeqs(pair.b, 1, 0), DrainSeqs(pair.a, 1, 0));
}

TEST(Delay, HoldsADatagramForTheConfiguredTime) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.delayMs = 30;
    Pair pair(cfg);
    pair.On(1);
    // Taken before the write, so the measured time covers the whole delay. The check below asks
    // for 25 ms instead of 30 to leave room for timer granularity and the truncation in Millis.
    const auto start = Clock::now();
    ASSERT_EQ(WriteSeq(pair.a, 1, 1), 64);
    // This read has to expire while the datagram is still on its way, which shows that it is not
    // handed over early.
    EXPECT_EQ(ReadSeq(pair.b, 1, 10), std::nullopt);
    EXPECT_EQ(ReadSeq(pair.b, 1, 1000), std::optional<std::uint32_t>(1));
    EXPECT_GE(Millis(Clock::now() - start), 25);
    // The other direction is still immediate.
    ASSERT_EQ(WriteSeq(pair.b, 1, 2), 64);
    EXPECT_EQ(ReadSeq(pair.a, 1, 0), std::optional<std::uint32_t>(2));
}

TEST(Jitter, SpreadsArrivalsButDeliversEverything) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.jitterMs = 40;
    Pair pair(cfg);
    pair.On(1);
    for (std::uint32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i), 64);
    }
    // The 200 ms idle time is well above the 40 ms of jitter, so a gap between two arrivals does
    // not end the drain early.
    std::vector<std::uint32_t> got = DrainSeqs(pair.b, 1, 200);
    EXPECT_GT(LateArrivals(got), 0u) << "jitter larger than the write spacing reorders";
    std::sort(got.begin(), got.end());
    std::vector<std::uint32_t> all(200);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(got, all);
}

// The burst is 100 * 1000 = 100000 bytes against a queue of 10000, so roughly ten datagrams fit,
// plus a few if the link drains while the loop runs. The bounds of 80 to 95 drops therefore accept
// 5 to 20 survivors.
TEST(Bandwidth, ABurstBeyondTheQueueIsTailDropped) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.bandwidthBytesPerSec = 100000;
    cfg.aToB.queueLimitBytes = 10000;
    Pair pair(cfg);
    pair.On(1);
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < 100; ++i) {
        // The write reports the full 1000 bytes even for a datagram that the link drops; only the
        // counters reveal the loss.
        ASSERT_EQ(WriteSeq(pair.a, 1, i, 1000), 1000);
    }
    const PELU_LinkCounters c = Counters(pair.a);
    EXPECT_GE(c.dropped, 80u);
    EXPECT_LE(c.dropped, 95u);

    const std::vector<std::uint32_t> got = DrainSeqs(pair.b, 1, 300);
    // Uses sent minus dropped rather than delivered, because the snapshot was taken while accepted
    // datagrams were still queued on the link.
    const auto accepted = static_cast<std::size_t>(c.sent - c.dropped);
    ASSERT_EQ(got.size(), accepted);
    // Tail drop keeps the head of the burst, in order.
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], i);
    }
    // At 100 KB/s each 1000-byte datagram takes 10 ms on the link.
    EXPECT_GE(Millis(Clock::now() - start), static_cast<long>((accepted - 1) * 8));
}

TEST(Bandwidth, AZeroQueueLimitMeans256KiB) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.bandwidthBytesPerSec = 1000;  // slow enough that the burst only queues
    Pair pair(cfg);
    pair.On(1);
    // 400000 bytes are offered, well above 262144, so the limit is certain to be reached. Nothing
    // is drained; the accepted datagrams are still queued when the pair closes.
    for (std::uint32_t i = 0; i < 400; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i, 1000), 1000);
    }
    const PELU_LinkCounters c = Counters(pair.a);
    const unsigned long long accepted = c.sent - c.dropped;
    EXPECT_GE(accepted, 255u);  // 262 144 / 1000 = 262
    EXPECT_LE(accepted, 264u);
}

TEST(RunTimeChanges, TakeEffectForLaterDatagrams) {
    Pair pair;
    pair.On(1);
    PELU_LinkImpairment imp{};
    imp.lossRate = 1.0;
    ASSERT_EQ(PELU_Loopback_SetImpairment(pair.a, &imp), 0);
    ASSERT_EQ(WriteSeq(pair.a, 1, 1), 64);
    EXPECT_EQ(ReadSeq(pair.b, 1, 0), std::nullopt);
    ASSERT_EQ(WriteSeq(pair.b, 1, 2), 64) << "only the direction starting at A changed";
    EXPECT_EQ(ReadSeq(pair.a, 1, 0), std::optional<std::uint32_t>(2));

    // The same struct is applied a second time, so the change is shown to work in both directions,
    // from losing everything back to losing nothing.
    imp.lossRate = 0.0;
    ASSERT_EQ(PELU_Loopback_SetImpairment(pair.a, &imp), 0);
    ASSERT_EQ(WriteSeq(pair.a, 1, 3), 64);
    EXPECT_EQ(ReadSeq(pair.b, 1, 0), std::optional<std::uint32_t>(3));
}

// Expects 10..19 followed by 0..9. This relies on the ten undelayed writes finishing within the 50
// ms that the first ten spend on the link.
TEST(RunTimeChanges, DatagramsInFlightKeepTheirSchedule) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.delayMs = 50;
    Pair pair(cfg);
    pair.On(1);
    for (std::uint32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i), 64);
    }
    PELU_LinkImpairment clean{};
    ASSERT_EQ(PELU_Loopback_SetImpairment(pair.a, &clean), 0);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 10; i < 20; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i), 64);
        expected.push_back(i);
    }
    // The undelayed ones overtake those still on their way.
    for (std::uint32_t i = 0; i < 10; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(DrainSeqs(pair.b, 1, 300), expected);
}

TEST(Counters, DatagramsInFlightAtCloseCountAsDropped) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    cfg.aToB.delayMs = 10000;
    cfg.aToB.duplicateRate = 1.0;
    Pair pair(cfg);
    pair.On(1);
    for (std::uint32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i), 64);
    }
    // Closing the receiver settles what is still in flight. Ten datagrams and their ten copies
    // give 10 + 10 = 0 + 20, and A, which is still open, can report it.
    ASSERT_EQ(PELU_Session_Close(pair.b), 0);
    const PELU_LinkCounters c = Counters(pair.a);
    EXPECT_EQ(c.sent, 10u);
    EXPECT_EQ(c.duplicated, 10u);
    EXPECT_EQ(c.delivered, 0u);
    EXPECT_EQ(c.dropped, 20u);
}

TEST(Counters, AreKeptPerDirection) {
    Pair pair;
    pair.On(1);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(WriteSeq(pair.a, 1, i), 64);
    }
    ASSERT_EQ(WriteSeq(pair.b, 1, 0), 64);
    ASSERT_EQ(WriteSeq(pair.b, 2, 0), 64);  // off at A: dropped
    // Counters taken at an end describe what that end sent. The channel 2 datagram from B
    // therefore shows up as sent and dropped in ba and leaves ab untouched.
    const PELU_LinkCounters ab = Counters(pair.a);
    const PELU_LinkCounters ba = Counters(pair.b);
    EXPECT_EQ(ab.sent, 3u);
    EXPECT_EQ(ab.delivered, 3u);
    EXPECT_EQ(ab.dropped, 0u);
    EXPECT_EQ(ba.sent, 2u);
    EXPECT_EQ(ba.delivered, 1u);
    EXPECT_EQ(ba.dropped, 1u);
    EXPECT_EQ(ab.duplicated + ab.reordered + ba.duplicated + ba.reordered, 0u);
}

}  // namespace
