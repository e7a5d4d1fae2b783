// Claiming, resetting and releasing channel slots (under ghTableMutex).
#include "ZORVAPIs.h"
#include "core/heap.h"
#include "core/library_state.h"

namespace {

void FreeList(SegmentNode *node) {
    while (node != nullptr) {
        SegmentNode *next = node->pNext;
        HeapFree(node->pData);
        HeapFree(node);
        node = next;
    }
}

// Zeroes every field. Other channels' congestion votes read bInUse, nRate
// and nSentCount of every slot under the data lock while this runs under the
// table lock, so every field that anyone reads without this slot's own
// synchronisation is written atomically; bInUse goes last.
void ZeroSlot(ChannelSlot &s) {
    Store(s.SID, 0);
    s.ChID = 0;
    Store(s.bFlagAllowWrite, 0);
    Store(s.bWdtHeartBit, 0);
    s.bFinFlags = 0;
    Store(s.bEstablished, 0);
    Store(s.bSendThreadState, 0);
    Store(s.bRecvThreadState, 0);
    Store(s.bForceStop, 0);
    Store(s.bRecvStop, 0);
    Store(s.nLoopsPerSecond, 0);
    Store(s.nLastError, 0);
    s.RecvSeq = SeqNo{0, 0};
    s.SendSeq = SeqNo{0, 0};
    s.sendList = nullptr;
    s.recvList = nullptr;
    s.pReadBuf = nullptr;
    s.pWriteBuf = nullptr;
    s.nReadLen = 0;
    s.nWritePending = 0;
    s.nReadPos = 0;
    s.nWriteFill = 0;
    Store(s.nSendQueueBytes, 0);
    Store(s.nRecvQueueBytes, 0);
    s.nBurst = 0;
    Store(s.nRate, 0);
    Store(s.nSentCount, 0);
    s.nAckCount = 0;
    s.nAdjustRound = 0;
    s.nSessionMode = 0;
    s.nGrowStreak = 0;
    Store(s.bRemoteFin, 0);
    Store(s.ListCount, 0);
    s.nRecvThreadId = 0;
    s.nSendThreadId = 0;
    s.sendTail = nullptr;
    s.recvTail = nullptr;
    Store(s.bInUse, 0);
}

}  // namespace

int SlotClaim() {
    PlatformMutexWait(ghTableMutex);
    int claimed = -1;
    for (uint32_t i = 0; i < gnMaxChannel; ++i) {
        if (Load(gChannels[i].bInUse) == 0) {
            Store(gChannels[i].bInUse, 1);
            claimed = static_cast<int>(i);
            break;
        }
    }
    PlatformMutexRelease(ghTableMutex);
    return claimed;
}

int SlotReset(int32_t id) {
    PlatformMutexWait(ghTableMutex);
    ChannelSlot &s = Slot(id);
    ZeroSlot(s);
    Store(s.SID, -1);
    Store(s.bInUse, 1);
    Store(s.nLoopsPerSecond, 8);
    int result = 0;
    s.pReadBuf = static_cast<uint8_t *>(HeapAlloc(ZORV_MAX_DATA));
    if (s.pReadBuf != nullptr) s.pWriteBuf = static_cast<uint8_t *>(HeapAlloc(ZORV_MAX_DATA));
    if (s.pReadBuf == nullptr || s.pWriteBuf == nullptr) result = ZORV_ER_OUT_OF_MEMORY;
    PlatformMutexRelease(ghTableMutex);
    return result;
}

int SlotRelease(int32_t id) {
    PlatformMutexWait(ghTableMutex);
    ChannelSlot &s = Slot(id);
    HeapFree(s.pReadBuf);
    HeapFree(s.pWriteBuf);
    FreeList(s.sendList);
    FreeList(s.recvList);
    ZeroSlot(s);
    PlatformMutexRelease(ghTableMutex);
    return 0;
}
