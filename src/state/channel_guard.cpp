/*
 * Counts the calls inside each channel and turns new ones away once it is closing, so that
 * ChannelShutOutCalls can wait for zero. Each ChannelEnter that returns true needs one
 * ChannelLeave, or that wait never ends.
 */
#include "state/channel_guard.h"

#include <atomic>

#include "platform/platform.h"
#include "state/atomic_field.h"

ChannelGuard *gChannelGuards = nullptr;

bool ChannelEnter(int32_t id) {
    ChannelGuard &guard = gChannelGuards[id];
    std::atomic_ref<uint32_t>(guard.nCalls).fetch_add(1);
    // Paired with ChannelShutOutCalls: either it sees our count, or we see
    // its mark (both sequentially consistent).
    if (Load(guard.bClosing) != 0) {
        ChannelLeave(id);
        return false;
    }
    return true;
}

void ChannelLeave(int32_t id) {
    std::atomic_ref<uint32_t>(gChannelGuards[id].nCalls).fetch_sub(1);
}

bool ChannelIsClosing(int32_t id) {
    return Load(gChannelGuards[id].bClosing) != 0;
}

void ChannelShutOutCalls(int32_t id) {
    ChannelGuard &guard = gChannelGuards[id];
    // The mark goes before the first look at the count; the other way round, a call could enter
    // between the two unseen.
    Store(guard.bClosing, 1);
    while (Load(guard.nCalls) != 0) PlatformSleepMs(10);
}

bool ChannelClaimDestroy(int32_t id) {
    uint8_t expected = 0;
    return std::atomic_ref<uint8_t>(gChannelGuards[id].bDestroying)
        .compare_exchange_strong(expected, 1);
}

void ChannelOpenForCalls(int32_t id) {
    Store(gChannelGuards[id].bDestroying, 0);
    Store(gChannelGuards[id].bClosing, 0);
}
