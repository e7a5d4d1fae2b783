// Keeps exported calls and ZORV_Destroy apart.
//
// A call on a channel (read, write, status) counts itself in before it looks
// at the slot and out when it returns. ZORV_Destroy, once the workers have
// ended, marks the slot as closing and waits until no call is counted in
// before it releases the slot, so no call ever touches a released or reused
// slot. A read that is waiting sees the mark within one poll and returns.
// The guards live beside the table, not in ChannelSlot, because releasing a
// slot zeroes the whole record.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct alignas(kPlatformCacheLine) ChannelGuard {
    uint32_t nCalls;      // atomic
    uint8_t bClosing;     // atomic
    uint8_t bDestroying;  // atomic; taken by the one ZORV_Destroy of the channel
};

extern ChannelGuard *gChannelGuards;

// Counts a call in; false (and nothing counted) when the slot is closing.
bool ChannelEnter(int32_t id);
void ChannelLeave(int32_t id);
bool ChannelIsClosing(int32_t id);
// Marks the slot closing and waits, in 10 ms polls, until no call is in.
void ChannelShutOutCalls(int32_t id);
// True for the first caller only, until the slot is claimed again: a second
// ZORV_Destroy on the same channel must touch nothing.
bool ChannelClaimDestroy(int32_t id);
// Clears the closing and destroying marks for a newly claimed slot.
void ChannelOpenForCalls(int32_t id);
