// Caller-supplied sessions: each PELU call reaches its callback with the
// caller's arguments, NULL optional ops behave as documented, and Close
// cuts the callbacks off.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pelu/pelu_test_util.h"

namespace {

using pelu_test::Clock;
using pelu_test::Millis;

// Records every callback and answers with preset values.
struct Recorder {
    // What one callback was given. Arguments an op does not have keep a neutral value; for ch that
    // is -1, because 0 and 255 are both real channels.
    struct Call {
        std::string op;
        int ch = -1;
        const void *ptr = nullptr;
        int length = 0;
        unsigned int timeoutMs = 0;
    };
    // Guards calls. The preset results are read without it, so a test has to set them before it
    // makes the calls that use them.
    std::mutex mu;
    std::vector<Call> calls;
    int result = 0;
    unsigned int pollResult = 0;

    void Add(Call c) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(c));
    }
    std::size_t Count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
};

// Turns the user pointer back into the Recorder, so these ops may be registered only with a
// Recorder as user.
Recorder &R(void *user) {
    return *static_cast<Recorder *>(user);
}

// Fills in every op. The lambdas capture nothing, which is what lets them become plain function
// pointers, so all state has to come in through the user pointer.
PELU_SessionOps RecordingOps() {
    PELU_SessionOps ops{};
    ops.Write = [](void *u, unsigned char ch, const char *data, int length) {
        // Keeps the address and not the bytes, so the tests can tell whether the caller's own
        // buffer was passed on.
        R(u).Add({"Write", ch, data, length, 0});
        return R(u).result;
    };
    ops.Read = [](void *u, unsigned char ch, char *buffer, int size, unsigned int timeoutMs) {
        R(u).Add({"Read", ch, buffer, size, timeoutMs});
        return R(u).result;
    };
    ops.Check = [](void *u, SessionInfo *info) {
        R(u).Add({"Check", -1, info, 0, 0});
        return R(u).result;
    };
    ops.ChannelOn = [](void *u, unsigned char ch) {
        R(u).Add({"ChannelOn", ch, nullptr, 0, 0});
        return R(u).result;
    };
    ops.ChannelOff = [](void *u, unsigned char ch) {
        R(u).Add({"ChannelOff", ch, nullptr, 0, 0});
        return R(u).result;
    };
    ops.LinkQuality = [](void *u) {
        R(u).Add({"LinkQuality", -1, nullptr, 0, 0});
        return R(u).result;
    };
    ops.PollInterval = [](void *u) {
        R(u).Add({"PollInterval", -1, nullptr, 0, 0});
        // This op returns an unsigned value, hence a preset of its own.
        return R(u).pollResult;
    };
    return ops;
}

// Global because the case table below is built outside any test body and needs these addresses
// both in its captureless lambdas and in the expected calls.
char gData[100];
SessionInfo gInfo;

// One row of the forwarding table: the public call to make and the record it should leave. The
// return type is long so that the int and the unsigned results fit one signature.
struct ForwardCase {
    std::string name;
    std::function<long(int sid)> invoke;
    Recorder::Call expected;
};

// GoogleTest finds this by argument type and prints the case name; otherwise a failure would show
// the raw bytes of the struct.
void PrintTo(const ForwardCase &c, std::ostream *os) {
    *os << c.name;
}

class Forwarding : public ::testing::TestWithParam<ForwardCase> {};

// The numbers within a case differ so that swapped arguments show. The public Read takes size 50,
// timeout 321, channel 200, while the callback takes the channel first, and the record must still
// hold 200, 50 and 321 in the right fields.
TEST_P(Forwarding, ReachesTheMatchingCallbackWithTheCallersArguments) {
    const ForwardCase &c = GetParam();
    Recorder rec;
    rec.result = 1234;
    // Differs from result, so a poll interval answered through the wrong op would be noticed.
    rec.pollResult = 4321;
    const PELU_SessionOps ops = RecordingOps();
    const int sid = PELU_Session_Create_Custom(&ops, &rec);
    ASSERT_GE(sid, 0);

    const long ret = c.invoke(sid);

    // Exactly one call: none means it was not forwarded, two that it was repeated. The check also
    // has to come before calls[0] is read, which happens without the lock because the call has
    // already returned on this thread.
    ASSERT_EQ(rec.calls.size(), 1u);
    const Recorder::Call &got = rec.calls[0];
    EXPECT_EQ(got.op, c.expected.op);
    EXPECT_EQ(got.ch, c.expected.ch);
    EXPECT_EQ(got.ptr, c.expected.ptr);
    EXPECT_EQ(got.length, c.expected.length);
    EXPECT_EQ(got.timeoutMs, c.expected.timeoutMs);
    EXPECT_EQ(ret, c.expected.op == "PollInterval" ? 4321 : 1234);
    EXPECT_EQ(PELU_Session_Close(sid), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryOp, Forwarding,
    ::testing::Values(ForwardCase{"Write",
                                  [](int s) { return PELU_Session_Write(s, gData, 77, 9); },
                                  {"Write", 9, gData, 77, 0}},
                      ForwardCase{"Read",
                                  [](int s) { return PELU_Session_Read(s, gData, 50, 321, 200); },
                                  {"Read", 200, gData, 50, 321}},
                      ForwardCase{"Check",
                                  [](int s) { return PELU_Session_Check(s, &gInfo); },
                                  {"Check", -1, &gInfo, 0, 0}},
                      ForwardCase{"ChannelOn",
                                  [](int s) { return PELU_Session_Channel_ON(s, 255); },
                                  {"ChannelOn", 255, nullptr, 0, 0}},
                      ForwardCase{"ChannelOff",
                                  [](int s) { return PELU_Session_Channel_OFF(s, 0); },
                                  {"ChannelOff", 0, nullptr, 0, 0}},
                      ForwardCase{"LinkQuality",
                                  [](int s) { return AT(s, ZORV_QUERY_GUARD); },
                                  {"LinkQuality", -1, nullptr, 0, 0}},
                      ForwardCase{"PollInterval",
                                  [](int s) { return static_cast<long>(RT(s, ZORV_QUERY_GUARD)); },
                                  {"PollInterval", -1, nullptr, 0, 0}}),
    [](const ::testing::TestParamInfo<ForwardCase> &info) { return info.param.name; });

TEST(CustomSession, NullOptionalOpsGiveTheDefaults) {
    Recorder rec;
    // A value no default gives, so a result of 55 can come only from a recorded callback.
    rec.result = 55;
    PELU_SessionOps ops{};
    const PELU_SessionOps full = RecordingOps();
    ops.Write = full.Write;
    ops.Read = full.Read;
    const int sid = PELU_Session_Create_Custom(&ops, &rec);
    ASSERT_GE(sid, 0);

    SessionInfo info;
    // Filled with a non-zero pattern first, so zeros in Reserved prove that the default Check
    // wrote them and did not merely leave the struct alone.
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(PELU_Session_Check(sid, &info), 0);
    EXPECT_EQ(info.Mode, 2);
    for (unsigned char b : info.Reserved) {
        ASSERT_EQ(b, 0);
    }
    EXPECT_EQ(PELU_Session_Channel_ON(sid, 3), 0);
    EXPECT_EQ(PELU_Session_Channel_OFF(sid, 3), 0);
    EXPECT_EQ(AT(sid, ZORV_QUERY_GUARD), 0);
    EXPECT_EQ(RT(sid, ZORV_QUERY_GUARD), 0u);
    // The defaults are answered without touching the ops that are present.
    EXPECT_EQ(rec.Count(), 0u);
    // The required ops still forward.
    EXPECT_EQ(PELU_Session_Write(sid, gData, 3, 1), 55);
    EXPECT_EQ(rec.Count(), 1u);
    PELU_Session_Close(sid);
}

TEST(CustomSession, RequiresWriteAndRead) {
    const PELU_SessionOps full = RecordingOps();
    // Each copy lacks one op and is otherwise complete, so the refusal can be traced to that op
    // alone.
    PELU_SessionOps noWrite = full;
    noWrite.Write = nullptr;
    PELU_SessionOps noRead = full;
    noRead.Read = nullptr;
    Recorder rec;
    EXPECT_EQ(PELU_Session_Create_Custom(&noWrite, &rec), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Session_Create_Custom(&noRead, &rec), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Session_Create_Custom(nullptr, &rec), PELU_ER_INVALID_ARGUMENT);
}

TEST(CustomSession, CopiesTheOps) {
    Recorder rec;
    PELU_SessionOps ops = RecordingOps();
    const int sid = PELU_Session_Create_Custom(&ops, &rec);
    ops.Write = nullptr;  // must not matter any more
    ops.ChannelOn = nullptr;
    EXPECT_EQ(PELU_Session_Write(sid, gData, 1, 1), 0);
    EXPECT_EQ(PELU_Session_Channel_ON(sid, 1), 0);
    // The count is what decides here: a missing ChannelOn would also give 0 by default, so the
    // return value alone could not show that the original op was kept.
    EXPECT_EQ(rec.Count(), 2u);
    PELU_Session_Close(sid);
}

TEST(CustomSession, BadGuardOrArgumentsDoNotReachTheCallbacks) {
    Recorder rec;
    rec.result = 9;
    const PELU_SessionOps ops = RecordingOps();
    const int sid = PELU_Session_Create_Custom(&ops, &rec);
    EXPECT_EQ(AT(sid, 0), PELU_ER_INVALID_ARGUMENT);
    // One flipped bit in the guard is enough to be refused. RT returns an unsigned value and has
    // no room for a negative error code, so it reports 0 where AT reports an error.
    EXPECT_EQ(RT(sid, ZORV_QUERY_GUARD ^ 1u), 0u);
    // gData holds 100 bytes, so the length has to be refused before anything reads from the
    // buffer.
    EXPECT_EQ(PELU_Session_Write(sid, gData, 70000, 1), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Session_Read(sid, nullptr, 10, 0, 1), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(PELU_Session_Check(sid, nullptr), PELU_ER_INVALID_ARGUMENT);
    EXPECT_EQ(rec.Count(), 0u);
    PELU_Session_Close(sid);
}

TEST(CustomSession, AfterCloseNoCallReachesTheCallbacks) {
    Recorder rec;
    rec.result = 1;
    const PELU_SessionOps ops = RecordingOps();
    const int sid = PELU_Session_Create_Custom(&ops, &rec);
    ASSERT_EQ(PELU_Session_Close(sid), 0);
    SessionInfo info;
    EXPECT_EQ(PELU_Session_Read(sid, gData, 10, 0, 1), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(PELU_Session_Write(sid, gData, 10, 1), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(PELU_Session_Check(sid, &info), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(PELU_Session_Channel_ON(sid, 1), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(AT(sid, ZORV_QUERY_GUARD), PELU_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(RT(sid, ZORV_QUERY_GUARD), 0u);
    // The other calls still recognise the closed session and say so, while a second Close gets the
    // code for an invalid id.
    EXPECT_EQ(PELU_Session_Close(sid), PELU_ER_INVALID_SID);
    EXPECT_EQ(rec.Count(), 0u);
}

// A read callback that blocks until released, to pin a call in progress.
struct Gate {
    // Guards entered and open. Both the test and the callbacks wait on the one condition variable,
    // for different conditions, so each change wakes all waiters.
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    // Atomic because the closing thread reads it without taking mu.
    std::atomic<bool> returned{false};

    // Blocks until n callbacks are inside Read at the same time or have been; entered is not
    // counted down.
    void WaitEntered(int n) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered >= n; });
    }
    void Open() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// Present because a session cannot be created without Write.
int GateWrite(void *, unsigned char, const char *, int length) {
    return length;
}
int GateRead(void *u, unsigned char, char *, int, unsigned int) {
    Gate &g = *static_cast<Gate *>(u);
    std::unique_lock lock(g.mu);
    ++g.entered;
    g.cv.notify_all();
    // Waiting releases mu, which lets a second reader get in and be counted while the first is
    // still held here.
    g.cv.wait(lock, [&] { return g.open; });
    // Set as the last step before returning, so a true value means that the callback is done with
    // the gate apart from releasing the lock.
    g.returned = true;
    return 7;
}

TEST(CustomSession, CloseWaitsForACallbackInProgress) {
    Gate gate;
    PELU_SessionOps ops{};
    ops.Write = GateWrite;
    ops.Read = GateRead;
    const int sid = PELU_Session_Create_Custom(&ops, &gate);
    char buf[8];
    std::thread reader([&] { EXPECT_EQ(PELU_Session_Read(sid, buf, sizeof buf, 0, 1), 7); });
    // Without this, Close could run before the read had begun, and there would be no callback for
    // it to wait for.
    gate.WaitEntered(1);

    std::atomic<bool> callbackDoneWhenCloseReturned{false};
    std::thread closer([&] {
        EXPECT_EQ(PELU_Session_Close(sid), 0);
        // Sampled right after Close returns. If Close did not wait, the gate would still be shut
        // at this point and the value false.
        callbackDoneWhenCloseReturned = gate.returned.load();
    });
    // Gives the closer time to get into Close while the callback is still held. On a slow machine
    // Close may start later, which makes the test less strict but does not make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.Open();
    closer.join();
    reader.join();
    // Once Close has returned the caller may free `user`.
    EXPECT_TRUE(callbackDoneWhenCloseReturned);
}

TEST(CustomSession, CallbacksRunConcurrentlyFromTheCallingThreads) {
    // No lock is held around callbacks: two reads are inside Read at once.
    Gate gate;
    PELU_SessionOps ops{};
    ops.Write = GateWrite;
    ops.Read = GateRead;
    const int sid = PELU_Session_Create_Custom(&ops, &gate);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([sid] {
            char buf[8];
            EXPECT_EQ(PELU_Session_Read(sid, buf, sizeof buf, 0, 1), 7);
        });
    }
    // Returns once both reads are inside the callback. If calls were serialised, the second could
    // not enter until the first left, and the test would hang here.
    gate.WaitEntered(2);
    gate.Open();
    for (std::thread &t : readers) {
        t.join();
    }
    PELU_Session_Close(sid);
}

struct SelfClosing {
    int sid = -1;
    // Starts at 1 so that the 0 expected later can come only from Close.
    int closeResult = 1;
};

TEST(CustomSession, CloseFromInsideACallbackReturns) {
    SelfClosing state;
    PELU_SessionOps ops{};
    ops.Write = [](void *u, unsigned char, const char *, int length) {
        auto &s = *static_cast<SelfClosing *>(u);
        // Here Close runs inside the very call it would normally wait for, so it has to leave out
        // the callback of its own thread or wait for itself.
        s.closeResult = PELU_Session_Close(s.sid);
        return length;
    };
    ops.Read = [](void *, unsigned char, char *, int, unsigned int) {
        return PELU_ER_READ_TIMEOUT;
    };
    // The id goes into state before the first Write, because the callback reads it from there.
    state.sid = PELU_Session_Create_Custom(&ops, &state);
    const auto start = Clock::now();
    EXPECT_EQ(PELU_Session_Write(state.sid, gData, 5, 1), 5);
    // Catches a Close that gets out by way of a long timeout; the write itself still returns the
    // callback's 5, although the session was closed during it.
    EXPECT_LT(Millis(Clock::now() - start), 2000);
    EXPECT_EQ(state.closeResult, 0);
    EXPECT_EQ(PELU_Session_Write(state.sid, gData, 5, 1), PELU_ER_SESSION_CLOSE_BY_REMOTE);
}

}  // namespace
