/*
 * Runs ExplainChannelEnd over a table of call results and last known heartbeat counts, checking
 * when it speaks of a silent peer and that it otherwise returns an empty string.
 */
#include "channel_end.h"

#include <PELUAPIs.h>
#include <gtest/gtest.h>

namespace {

struct EndCase {
    const char *name;
    int result;
    int16_t missed;
    int16_t limit;
    bool silent;  // told as a peer that fell silent
};

TEST(ChannelEndTest, AChannelEndedByTheWatchdogIsToldAsASilentPeer) {
    // A count one short of the limit, 9 of 10, still means silence, while 3 of 10 does not. A
    // session error wins even at 10 of 10, and a limit of 0 stands for no status read.
    const EndCase cases[] = {
        {"write after the watchdog", ZORV_ER_INVALID_CHANNEL, 10, 10, true},
        {"status one period before", ZORV_ER_CHANNEL_STOPPED, 9, 10, true},
        {"peer still heard from", ZORV_ER_INVALID_CHANNEL, 3, 10, false},
        {"session error says it all", PELU_ER_REMOTE_TIMEOUT_DISCONNECT, 10, 10, false},
        {"peer closed the session", PELU_ER_SESSION_CLOSE_BY_REMOTE, 0, 10, false},
        {"no status was ever read", ZORV_ER_CHANNEL_STOPPED, 0, 0, false},
    };
    for (const EndCase &c : cases) {
        ChannelStatus last{};
        last.nMissedHeartbeats = c.missed;
        last.nHeartbeatLimit = c.limit;
        const std::string why = ExplainChannelEnd(c.result, last);
        EXPECT_EQ(why.find("fell silent") != std::string::npos, c.silent) << c.name << ": " << why;
        if (!c.silent) {
            EXPECT_EQ(why, "") << c.name;
        }
    }
}

}  // namespace
