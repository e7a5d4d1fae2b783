/*
 * Takes a slot through claim, opening and reset, then stores by hand the states that make it look
 * running and, in a second step, established.
 */
#include "support/prepared_slot.h"

#include "state/channel_guard.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "transmit/rate.h"

int32_t PrepareSlot(int32_t sid, uint8_t chid) {
    const int id = SlotClaim();
    if (id < 0) return -1;
    ChannelOpenForCalls(id);
    if (SlotReset(id) != 0) {
        // A failed reset gives the claimed slot back, so the caller has nothing to release.
        SlotRelease(id);
        return -1;
    }
    ChannelSlot &s = Slot(id);
    s.SID = sid;
    s.ChID = chid;
    Store(s.bRecvThreadState, ZORV_THREAD_RUNNING);
    Store(s.bSendThreadState, ZORV_THREAD_RUNNING);
    return id;
}

void EstablishSlot(int32_t id) {
    ChannelSlot &s = Slot(id);
    Store(s.bFlagAllowWrite, 1);
    Store(s.bEstablished, 1);
    Store(s.bWdtHeartBit, ZORV_WATCHDOG_RELOAD);
    DataLock lock;
    ResetRate(id);
}
