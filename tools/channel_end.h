// Why a channel ended, in words. The library reports a channel that its
// heartbeat watchdog ended only as one that no longer takes part: a write
// returns ZORV_ER_INVALID_CHANNEL, a read or a status check
// ZORV_ER_CHANNEL_STOPPED. The missed heartbeats of the last status read
// while the channel ran tell the rest of the story.
#pragma once

#include <ZORVAPIs.h>

#include <string>

// Returns what happened to the peer, for a message that also names the
// result, or "" when the result says it all (a session error, for instance).
std::string ExplainChannelEnd(int result, const ChannelStatus &lastStatus);
