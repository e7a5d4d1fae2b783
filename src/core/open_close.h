// The close path without a closing exchange: switch the session channel
// off, stop both workers, wait for those that were started, free the slot.
#pragma once

#include <cstdint>

void ChannelClose(int32_t id);

// Switches the session channel off and raises both stop requests.
void ChannelStopWorkers(int32_t id);

// Polls every 10 ms until the worker state reaches "ended".
void WaitForWorkerEnd(const uint8_t &state);
