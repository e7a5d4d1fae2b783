// Rate adaptation: each channel's packet budget, nRate transmissions a second
// and nBurst per send-worker round. Set when the channel is established and
// adapted once per heartbeat round by the ratio of acknowledgements to
// transmissions, the session's link quality and a congestion vote over all
// channels. All functions run with ghDataMutex held.
#pragma once

#include <cstdint>

// Reads the session mode and derives nLoopsPerSecond (50 in mode 2, else 2);
// a failed query changes nothing.
void RefreshSessionMode(int32_t id);
// Sets the starting budget once the channel is established.
void ResetRate(int32_t id);
// Returns 1 when the calling channel's rate goes back to its base value.
int CongestionVote();
// One adaptation step, called by the send worker once per heartbeat round.
void AdaptRate(int32_t id);
