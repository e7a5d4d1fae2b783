// Each of the session library's threads carries a name that says what it
// does, for debuggers, profilers and `top -H`.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "pelu/pelu_test_util.h"
#include "pelu/udp_test_util.h"

namespace {

using udp_test::Eventually;
using udp_test::ExpectWorkingPair;
using udp_test::UdpPair;

struct NamedThreadCase {
    // Compared whole with what the OS reports. Linux keeps at most 15 characters of a thread name,
    // which "pelu-introducer" exactly fills.
    const char *name;
    // Starts what runs the thread; the returned object stops it when dropped.
    std::function<std::shared_ptr<void>()> start;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the struct's
// raw bytes.
void PrintTo(const NamedThreadCase &c, std::ostream *os) {
    *os << c.name;
}

std::shared_ptr<void> WorkingUdpPair() {
    auto pair = std::make_shared<UdpPair>();
    EXPECT_TRUE(pair->Ok());
    if (pair->Ok()) ExpectWorkingPair(pair->a, pair->b);
    return pair;
}

std::shared_ptr<void> DelayedLoopbackDatagram() {
    PELU_LoopbackConfig cfg = pelu_test::DefaultConfig();
    // Keeps the datagram in transit for 200 ms, so the link has something to delay once the write
    // has returned.
    cfg.aToB.delayMs = 200;
    auto pair = std::make_shared<pelu_test::Pair>(cfg);
    pair->On(1);
    EXPECT_EQ(pelu_test::WriteSeq(pair->a, 1, 1), 64);
    return pair;
}

std::shared_ptr<void> RunningIntroducer() {
    const int id = PELU_Introducer_Start("127.0.0.1", 0, nullptr, nullptr);
    EXPECT_GE(id, 0);
    // The pointer is null but still owns the deleter, which runs when the last copy goes; a failed
    // start has nothing to stop.
    return std::shared_ptr<void>(nullptr, [id](void *) {
        if (id >= 0) PELU_Introducer_Stop(id);
    });
}

class NamedThread : public ::testing::TestWithParam<NamedThreadCase> {};

TEST_P(NamedThread, RunsUnderItsName) {
    if (!pelu_test::ThreadNames()) GTEST_SKIP() << "no thread names to read here";
    const NamedThreadCase &c = GetParam();
    // An optional equals false only if it holds false, so unreadable names fail here too. A thread
    // left over from an earlier case would make the later wait pass for nothing.
    ASSERT_EQ(pelu_test::HasThreadNamed(c.name), false) << "named before it started";
    // Held to the end of the test, so the wait below looks while the thread's owner is still
    // alive.
    const std::shared_ptr<void> running = c.start();
    // The thread names itself as it starts.
    EXPECT_TRUE(Eventually([&] { return pelu_test::HasThreadNamed(c.name) == true; })) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SessionThreads, NamedThread,
                         ::testing::Values(NamedThreadCase{"pelu-udp-recv", WorkingUdpPair},
                                           NamedThreadCase{"pelu-udp-send", WorkingUdpPair},
                                           NamedThreadCase{"pelu-link-delay",
                                                           DelayedLoopbackDatagram},
                                           NamedThreadCase{"pelu-introducer", RunningIntroducer}),
                         [](const ::testing::TestParamInfo<NamedThreadCase> &info) {
                             std::string name;
                             // Test names may not contain dashes. Skipping the five characters of
                             // "pelu-" and dropping the rest turns "pelu-udp-recv" into "udprecv";
                             // results must stay unique.
                             for (const char *c = info.param.name + 5; *c != '\0'; ++c) {
                                 if (*c != '-') name += *c;
                             }
                             return name;
                         });

}  // namespace
