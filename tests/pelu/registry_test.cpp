// SIDs, calls on SIDs without a session, and argument checks shared by every
// session kind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "pelu/pelu_test_util.h"

namespace {

using pelu_test::Clock;
using pelu_test::Millis;
using pelu_test::Pair;

// Claims that all bytes were written, so a custom session built on it accepts whatever reaches the
// callback.
int NoopWrite(void *, unsigned char, const char *, int length) {
    return length;
}
// Reports a timeout at once, without waiting for the time it is given.
int NoopRead(void *, unsigned char, char *, int, unsigned int) {
    return PELU_ER_READ_TIMEOUT;
}

// Value-initialises ops so that callbacks other than Write and Read are null. Returns the new SID,
// or a negative value on failure; the caller has to close the session.
int CreateCustom() {
    PELU_SessionOps ops{};
    ops.Write = NoopWrite;
    ops.Read = NoopRead;
    return PELU_Session_Create_Custom(&ops, nullptr);
}

// All three sessions are closed at the end of each round, so a SID that was recycled would turn up
// again in the next one. Custom and loopback sessions are mixed to show that they draw from one
// common sequence.
TEST(Sids, AreNonNegativeAndNeverReused) {
    std::set<int> seen;
    int highest = -1;
    for (int round = 0; round < 20; ++round) {
        const int custom = CreateCustom();
        int a = -1;
        int b = -1;
        ASSERT_EQ(PELU_Loopback_Create(nullptr, &a, &b), 0);
        for (int sid : {custom, a, b}) {
            ASSERT_GE(sid, 0);
            EXPECT_TRUE(seen.insert(sid).second) << "SID " << sid << " handed out twice";
            // Stricter than uniqueness: SIDs must rise across rounds and also within one, in the
            // order custom, a, b. That is why highest lives outside the loop.
            EXPECT_GT(sid, highest);
            highest = sid;
        }
        EXPECT_EQ(PELU_Session_Close(custom), 0);
        EXPECT_EQ(PELU_Session_Close(a), 0);
        EXPECT_EQ(PELU_Session_Close(b), 0);
    }
}

// What each call reports on a SID that was closed and on one never handed out.
struct MissingSidCase {
    std::string call;
    // Returns long so that one signature holds both the int codes and the unsigned result of RT.
    std::function<long(int sid)> invoke;
    long closed;
    long neverIssued;
};

void PrintTo(const MissingSidCase &c, std::ostream *os) {
    *os << c.call;
}

class MissingSid : public ::testing::TestWithParam<MissingSidCase> {};

// Each case creates and closes a session of its own, so the closed SID is one that really was
// handed out. That sets it apart from the SIDs tried afterwards.
TEST_P(MissingSid, ReportsTheDocumentedCode) {
    const MissingSidCase &c = GetParam();
    const int closed = CreateCustom();
    ASSERT_GE(closed, 0);
    ASSERT_EQ(PELU_Session_Close(closed), 0);
    EXPECT_EQ(c.invoke(closed), c.closed);
    // One value fails a simple sign check. The other is a plausible non-negative number, refused
    // only if the library knows how far it has counted.
    for (int never : {-1, std::numeric_limits<int>::max() - 1}) {
        EXPECT_EQ(c.invoke(never), c.neverIssued) << "SID " << never;
    }
}

// At namespace scope so that the lambdas in the table can use it without a capture.
char gBuf[16];

// Most session calls tell a closed SID from one never issued. Read gives the closed code for both,
// Close treats both as invalid, and RT yields 0. The PELU_Loopback_ calls answer
// PELU_ER_INVALID_SID throughout, which is also what they give for a custom session that is still
// open.
INSTANTIATE_TEST_SUITE_P(
    EveryCall, MissingSid,
    ::testing::Values(
        MissingSidCase{"Read",
                       [](int s) { return PELU_Session_Read(s, gBuf, sizeof gBuf, 1000, 1); },
                       PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_SESSION_CLOSE_BY_REMOTE},
        MissingSidCase{"Write", [](int s) { return PELU_Session_Write(s, gBuf, 4, 1); },
                       PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_INVALID_SID},
        MissingSidCase{"Check",
                       [](int s) {
                           SessionInfo info;
                           return PELU_Session_Check(s, &info);
                       },
                       PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_INVALID_SID},
        MissingSidCase{"ChannelOn", [](int s) { return PELU_Session_Channel_ON(s, 1); },
                       PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_INVALID_SID},
        MissingSidCase{"ChannelOff", [](int s) { return PELU_Session_Channel_OFF(s, 1); },
                       PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_INVALID_SID},
        MissingSidCase{"AT", [](int s) { return AT(s, ZORV_QUERY_GUARD); },
                       PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_INVALID_SID},
        MissingSidCase{"RT", [](int s) { return static_cast<long>(RT(s, ZORV_QUERY_GUARD)); }, 0,
                       0},
        MissingSidCase{"Close", [](int s) { return PELU_Session_Close(s); }, PELU_ER_INVALID_SID,
                       PELU_ER_INVALID_SID},
        MissingSidCase{"FailWrites", [](int s) { return PELU_Loopback_FailWrites(s, -23); },
                       PELU_ER_INVALID_SID, PELU_ER_INVALID_SID},
        MissingSidCase{"FailReads", [](int s) { return PELU_Loopback_FailReads(s, -23); },
                       PELU_ER_INVALID_SID, PELU_ER_INVALID_SID},
        MissingSidCase{"SetLinkQuality", [](int s) { return PELU_Loopback_SetLinkQuality(s, 5); },
                       PELU_ER_INVALID_SID, PELU_ER_INVALID_SID},
        MissingSidCase{"SetSessionMode", [](int s) { return PELU_Loopback_SetSessionMode(s, 1); },
                       PELU_ER_INVALID_SID, PELU_ER_INVALID_SID},
        MissingSidCase{"SetPollInterval", [](int s) { return PELU_Loopback_SetPollInterval(s, 9); },
                       PELU_ER_INVALID_SID, PELU_ER_INVALID_SID},
        MissingSidCase{"SetImpairment",
                       [](int s) {
                           // Zeroed, so the rates are valid and the SID is the only thing left to
                           // refuse. A rate out of range would bring in PELU_ER_INVALID_ARGUMENT
                           // as a second possible answer.
                           PELU_LinkImpairment imp{};
                           return PELU_Loopback_SetImpairment(s, &imp);
                       },
                       PELU_ER_INVALID_SID, PELU_ER_INVALID_SID},
        MissingSidCase{"GetCounters",
                       [](int s) {
                           PELU_LinkCounters c;
                           return PELU_Loopback_GetCounters(s, &c);
                       },
                       PELU_ER_INVALID_SID, PELU_ER_INVALID_SID}),
    [](const ::testing::TestParamInfo<MissingSidCase> &info) { return info.param.call; });

TEST(ClosedSid, ReadsReturnAtOnceEveryTime) {
    // A reader looping on a dead SID must not be able to spin on a timeout.
    Pair pair;
    pair.On(1);
    ASSERT_EQ(PELU_Session_Close(pair.a), 0);
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(PELU_Session_Read(pair.a, gBuf, sizeof gBuf, 1000, 1),
                  PELU_ER_SESSION_CLOSE_BY_REMOTE);
    }
    // Ten reads that each waited out their 1000 ms would need 10 seconds. The limit of 2 seconds
    // tells the two apart and still tolerates a slow machine.
    EXPECT_LT(Millis(Clock::now() - start), 2000);
}

// Argument checks that apply to every kind of session.
struct BadArgumentCase {
    std::string name;
    std::function<int(int sid)> invoke;
};

void PrintTo(const BadArgumentCase &c, std::ostream *os) {
    *os << c.name;
}

class BadArgument : public ::testing::TestWithParam<BadArgumentCase> {};

// On the custom session the callbacks would answer with the given length or a timeout, so
// PELU_ER_INVALID_ARGUMENT shows that the check happens before they are called.
TEST_P(BadArgument, IsRefusedOnLoopbackAndCustomSessions) {
    Pair pair;
    pair.On(1);
    const int custom = CreateCustom();
    for (int sid : {pair.a, custom}) {
        EXPECT_EQ(GetParam().invoke(sid), PELU_ER_INVALID_ARGUMENT) << "SID " << sid;
    }
    PELU_Session_Close(custom);
}

// One byte more than the largest datagram, so the overlong write of 65536 still points at memory
// that exists and only its length is wrong.
char gBig[65536];

// The values sit just outside what is allowed: 65536 is one above the accepted maximum, a null
// pointer comes with a non-zero length, and one guard is off by one. The accepted side of these
// limits is covered by the Limits test.
INSTANTIATE_TEST_SUITE_P(
    Session, BadArgument,
    ::testing::Values(
        BadArgumentCase{"WriteNegativeLength",
                        [](int s) { return PELU_Session_Write(s, gBig, -1, 1); }},
        BadArgumentCase{"WriteOverlong",
                        [](int s) { return PELU_Session_Write(s, gBig, 65536, 1); }},
        BadArgumentCase{"WriteNullData",
                        [](int s) { return PELU_Session_Write(s, nullptr, 1, 1); }},
        BadArgumentCase{"ReadNegativeSize",
                        [](int s) { return PELU_Session_Read(s, gBig, -1, 0, 1); }},
        BadArgumentCase{"ReadNullBuffer",
                        [](int s) { return PELU_Session_Read(s, nullptr, 8, 0, 1); }},
        BadArgumentCase{"CheckNullInfo", [](int s) { return PELU_Session_Check(s, nullptr); }},
        BadArgumentCase{"AtWithoutGuard", [](int s) { return AT(s, 0); }},
        BadArgumentCase{"AtWithNearGuard", [](int s) { return AT(s, ZORV_QUERY_GUARD + 1); }}),
    [](const ::testing::TestParamInfo<BadArgumentCase> &info) { return info.param.name; });

TEST(Guard, RtWithoutGuardReportsZero) {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    // A non-zero interval is needed here, since with the default of 0 a refused call would look
    // the same as a correct answer.
    cfg.pollIntervalMs = 250;
    Pair pair(cfg);
    EXPECT_EQ(RT(pair.a, ZORV_QUERY_GUARD), 250u);
    // Tries no guard, a neighbouring value and the complement, so neither a non-zero test nor a
    // loose comparison would be enough.
    for (unsigned int guard : {0u, ZORV_QUERY_GUARD - 1, ~ZORV_QUERY_GUARD}) {
        EXPECT_EQ(RT(pair.a, guard), 0u) << guard;
    }
}

TEST(Limits, LargestDatagramAndEmptyDatagramAreAccepted) {
    Pair pair;
    pair.On(1);
    EXPECT_EQ(PELU_Session_Write(pair.a, gBig, 65535, 1), 65535);
    // A null pointer is fine when the length is 0. The empty datagram still takes its place in the
    // queue: the second read below returns 0 for it, where an empty queue would give an error
    // code.
    EXPECT_EQ(PELU_Session_Write(pair.a, nullptr, 0, 1), 0);
    // Static to keep 64 KiB off the stack.
    static char in[65536];
    EXPECT_EQ(PELU_Session_Read(pair.b, in, sizeof in, 0, 1), 65535);
    EXPECT_EQ(PELU_Session_Read(pair.b, nullptr, 0, 0, 1), 0);
}

TEST(LoopbackCreate, RefusesBadArguments) {
    int a = -1;
    int b = -1;
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    EXPECT_EQ(PELU_Loopback_Create(&cfg, nullptr, &b), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Loopback_Create(&cfg, &a, nullptr), PELU_ER_INVALID_ARGUMENT);

    // NaN makes every ordered comparison false, so a check written as "below 0 or above 1" would
    // let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : {-0.01, 1.01, nan}) {
        // Fields 0 to 2 are the rates from A to B and 3 to 5 those from B to A, with field % 3
        // choosing the rate. Field 4, for example, is the duplicate rate from B to A.
        for (int field = 0; field < 6; ++field) {
            // Starts afresh each time so that exactly one rate is bad; otherwise a value left from
            // the previous round could cause the refusal.
            cfg = pelu_test::DefaultConfig();
            PELU_LinkImpairment &dir = field < 3 ? cfg.aToB : cfg.bToA;
            double *rates[] = {&dir.lossRate, &dir.duplicateRate, &dir.reorderRate};
            *rates[field % 3] = bad;
            EXPECT_EQ(PELU_Loopback_Create(&cfg, &a, &b), PELU_ER_INVALID_ARGUMENT)
                << "field " << field << " value " << bad;
        }
    }
}

TEST(LoopbackCreate, NullConfigMeansDefaults) {
    int a = -1;
    int b = -1;
    ASSERT_EQ(PELU_Loopback_Create(nullptr, &a, &b), 0);
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Check(a, &info), 0);
    // The same mode that PELU_Loopback_DefaultConfig fills in, so a null config and an explicit
    // default one agree.
    EXPECT_EQ(info.Mode, 2);
    EXPECT_EQ(AT(a, ZORV_QUERY_GUARD), 0);
    PELU_Session_Close(a);
    PELU_Session_Close(b);
}

// The custom session is open and the arguments are valid, so its kind is the only reason for the
// refusal. The second half turns this round, with a proper loopback SID and bad arguments.
TEST(LoopbackCalls, RefuseOtherSessionKindsAndBadPointers) {
    const int custom = CreateCustom();
    PELU_LinkImpairment imp{};
    PELU_LinkCounters counters;
    EXPECT_EQ(PELU_Loopback_FailWrites(custom, -23), PELU_ER_INVALID_SID);
    EXPECT_EQ(PELU_Loopback_SetImpairment(custom, &imp), PELU_ER_INVALID_SID);
    EXPECT_EQ(PELU_Loopback_GetCounters(custom, &counters), PELU_ER_INVALID_SID);
    PELU_Session_Close(custom);

    Pair pair;
    EXPECT_EQ(PELU_Loopback_SetImpairment(pair.a, nullptr), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Loopback_GetCounters(pair.a, nullptr), PELU_ER_INVALID_ARGUMENT);
    // The range check on rates applies to changes at run time as well as to creation.
    imp.lossRate = 2.0;
    EXPECT_EQ(PELU_Loopback_SetImpairment(pair.a, &imp), PELU_ER_INVALID_ARGUMENT);
}

TEST(DefaultConfig, IsACleanLink) {
    PELU_LoopbackConfig cfg;
    // Fills the struct with a non-zero pattern first, so that a field the call forgets to set
    // shows up instead of happening to be zero.
    std::memset(&cfg, 0xAB, sizeof cfg);
    PELU_Loopback_DefaultConfig(&cfg);
    for (const PELU_LinkImpairment &dir : {cfg.aToB, cfg.bToA}) {
        EXPECT_EQ(dir.lossRate, 0.0);
        EXPECT_EQ(dir.duplicateRate, 0.0);
        EXPECT_EQ(dir.reorderRate, 0.0);
        EXPECT_EQ(dir.delayMs, 0u);
        EXPECT_EQ(dir.jitterMs, 0u);
        EXPECT_EQ(dir.bandwidthBytesPerSec, 0u);
        EXPECT_EQ(dir.queueLimitBytes, 0u);
    }
    EXPECT_EQ(cfg.seed, 1u);
    EXPECT_EQ(cfg.sessionMode, 2);
    EXPECT_EQ(cfg.linkQuality, 0);
    EXPECT_EQ(cfg.pollIntervalMs, 0u);
    PELU_Loopback_DefaultConfig(nullptr);  // tolerated
}

}  // namespace
