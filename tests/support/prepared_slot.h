// A channel slot prepared by hand, without worker threads, so that a test,
// a micro-benchmark or a fuzz target can drive one dispatch, walk or rate
// step itself. The library must be initialised.
#pragma once

#include <cstdint>
#include <utility>

#include "state/data_lock.h"

// Claims and resets a slot on session sid, channel chid, with both worker
// states at "running" though no worker exists: the caller plays both.
// Returns the slot's id, or -1 when none could be claimed or reset.
int32_t PrepareSlot(int32_t sid, uint8_t chid);

// Makes a prepared slot look established, with the rate set as the
// handshake would set it in the session's mode.
void EstablishSlot(int32_t id);

// Runs f() with ghDataMutex held, the way the library's own callers run the
// functions that need it: Locked([&] { return AdaptRate(id); }).
template <typename F>
auto Locked(F &&f) {
    DataLock lock;
    return std::forward<F>(f)();
}
