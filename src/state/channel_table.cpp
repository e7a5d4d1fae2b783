// Claiming, resetting and releasing channel slots (under ghTableMutex).
#include "ZORVAPIs.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/memory.h"
#include "state/segment_pool.h"

namespace {

void FreeList(SegmentNode *node) {
    while (node != nullptr) {
        SegmentNode *next = node->pNext;
        MemoryFree(node);  // the payload is in the same block
        node = next;
    }
}

// Polled fields are read by other threads without a lock (other channels'
// votes read nRate and nSentCount of every slot while this runs under the
// table lock), so each is reset with one atomic store.
void ResetPolledFields(SlotPolledFields &p) {
    Store(p.bFlagAllowWrite, 0);
    Store(p.bWdtHeartBit, 0);
    Store(p.bEstablished, 0);
    Store(p.bSendThreadState, 0);
    Store(p.bRecvThreadState, 0);
    Store(p.bForceStop, 0);
    Store(p.bRecvStop, 0);
    Store(p.bRemoteFin, 0);
    Store(p.nLastError, 0);
    Store(p.nLoopsPerSecond, 0);
    Store(p.nRate, 0);
    Store(p.nSentCount, 0);
    Store(p.ListCount, 0);
    Store(p.nSendQueueBytes, 0);
    Store(p.nRecvQueueBytes, 0);
}
// A field added to the polled group must be reset above as well.
static_assert(sizeof(SlotPolledFields) == 32, "ResetPolledFields must store every polled field");

// Every group but the claim. The groups other than the polled one are touched
// only by the slot's own threads, which do not exist while this runs.
void ResetFields(ChannelSlot &s) {
    static_cast<SlotFixedFields &>(s) = SlotFixedFields{};
    ResetPolledFields(s);
    static_cast<SlotLockedFields &>(s) = SlotLockedFields{};
    static_cast<SlotSendWorkerFields &>(s) = SlotSendWorkerFields{};
    static_cast<SlotSendIndexFields &>(s) = SlotSendIndexFields{};
}

}  // namespace

int SlotClaim() {
    TableLock lock;
    for (uint32_t i = 0; i < gnMaxChannel; ++i) {
        if (Load(gChannels[i].bInUse) == 0) {
            Store(gChannels[i].bInUse, 1);
            return static_cast<int>(i);
        }
    }
    return -1;
}

int SlotReset(int32_t id) {
    TableLock lock;
    ChannelSlot &s = Slot(id);
    ResetFields(s);
    s.SID = -1;
    Store(s.nLoopsPerSecond, 8);
    s.pReadBuf = static_cast<uint8_t *>(MemoryAlloc(ZORV_MAX_DATA));
    if (s.pReadBuf != nullptr) s.pWriteBuf = static_cast<uint8_t *>(MemoryAlloc(ZORV_MAX_DATA));
    return s.pReadBuf == nullptr || s.pWriteBuf == nullptr ? ZORV_ER_OUT_OF_MEMORY : 0;
}

int SlotRelease(int32_t id) {
    TableLock lock;
    ChannelSlot &s = Slot(id);
    MemoryFree(s.pReadBuf);
    MemoryFree(s.pWriteBuf);
    FreeList(s.sendList);
    FreeList(s.recvList);
    SegmentCacheRelease(s);
    ResetFields(s);
    // The claim goes last: a slot is free only once nothing of it is left.
    Store(s.bInUse, 0);
    return 0;
}
