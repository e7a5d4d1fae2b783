// The close path without a closing exchange: switch the session channel
// off, stop both workers, wait for those that were started, free the slot.
#pragma once

#include <cstdint>

void ChannelClose(int32_t id);
