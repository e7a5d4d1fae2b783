// Claiming, resetting and releasing channel slots.
#include "ZORVAPIs.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/memory.h"

namespace {

void FreeList(SegmentNode *node) {
    while (node != nullptr) {
        SegmentNode *next = node->pNext;
        MemoryFree(node->pData);
        MemoryFree(node);
        node = next;
    }
}

// Every group but the claim, value-initialised. Under ghDataMutex, since
// other channels' votes read nRate and nSentCount of every slot.
void ResetFields(ChannelSlot &s) {
    AssertDataLocked();
    static_cast<SlotFixedFields &>(s) = SlotFixedFields{};
    static_cast<SlotPolledFields &>(s) = SlotPolledFields{};
    static_cast<SlotLockedFields &>(s) = SlotLockedFields{};
    static_cast<SlotSendWorkerFields &>(s) = SlotSendWorkerFields{};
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
    DataLock lock;
    ChannelSlot &s = Slot(id);
    ResetFields(s);
    s.SID = -1;
    Store(s.nLoopsPerSecond, 8);
    s.pReadBuf = static_cast<uint8_t *>(MemoryAlloc(ZORV_MAX_DATA));
    if (s.pReadBuf != nullptr) s.pWriteBuf = static_cast<uint8_t *>(MemoryAlloc(ZORV_MAX_DATA));
    return s.pReadBuf == nullptr || s.pWriteBuf == nullptr ? ZORV_ER_OUT_OF_MEMORY : 0;
}

int SlotRelease(int32_t id) {
    ChannelSlot &s = Slot(id);
    {
        DataLock lock;
        MemoryFree(s.pReadBuf);
        MemoryFree(s.pWriteBuf);
        FreeList(s.sendList);
        FreeList(s.recvList);
        ResetFields(s);
    }
    // The claim goes last: a slot is free only once nothing of it is left.
    TableLock lock;
    Store(s.bInUse, 0);
    return 0;
}
