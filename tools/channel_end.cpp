#include "channel_end.h"

#include <cstdio>

std::string ExplainChannelEnd(int result, const ChannelStatus &lastStatus) {
    if (result != ZORV_ER_INVALID_CHANNEL && result != ZORV_ER_CHANNEL_STOPPED) return "";
    // The watchdog ends the channel when the count reaches the limit; the
    // last look may have come one heartbeat period before that.
    const int limit = lastStatus.nHeartbeatLimit;
    if (limit <= 0 || lastStatus.nMissedHeartbeats < limit - 1) return "";
    char text[160];
    std::snprintf(text, sizeof text,
                  "the peer fell silent: nothing came from it for %d heartbeat periods "
                  "(about a second each), and the heartbeat watchdog ends a channel after %d",
                  lastStatus.nMissedHeartbeats, limit);
    return text;
}
