// Opening, closing and inspecting channels: ZORV_Create, ZORV_Destroy,
// ZORV_Status_Check and the internal close path.
#include "core/open_close.h"

#include "ZORVAPIs.h"
#include "protocol/recv_worker.h"
#include "protocol/segment_queue.h"
#include "session/session_binding.h"
#include "state/channel_guard.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/memory.h"
#include "state/thread_start.h"
#include "state/trace.h"
#include "transmit/rate.h"
#include "transmit/send_worker.h"

namespace {

constexpr uint32_t kClosePollMs = 10;

// Starts one worker with its own heap block holding the channel id, named
// after its role and the channel ("zorv-send 12"). Returns 0 or the error
// for ZORV_Create.
int StartWorker(int32_t id, PlatformThreadRoutine routine, const char *role, uint32_t *threadId) {
    auto *block = static_cast<int32_t *>(MemoryAlloc(sizeof(int32_t)));
    if (block == nullptr) return ZORV_ER_OUT_OF_MEMORY;
    *block = id;
    char name[kPlatformThreadNameChars + 1];
    PlatformFormat(name, sizeof name, "zorv-%s %d", role, static_cast<int>(id));
    if (!WorkerThreadStart(routine, block, name, threadId)) {
        TraceLog(0, "[ZORV_Create] Error: PELU_Login thread create failed!");
        MemoryFree(block);
        return ZORV_ER_THREAD_CREATE_FAILED;
    }
    return 0;
}

// Waits for the opening handshake. Returns 0 once the peer was heard from,
// else the error to return (the channel is then already closed).
int AwaitPeer(int32_t id, int32_t timeout) {
    ChannelSlot &s = Slot(id);
    const unsigned int interval = SessionPollInterval(s.SID);
    const bool unlimited = timeout < 1;
    const uint64_t polls = unlimited ? 0 : static_cast<uint64_t>(timeout) / interval + 1;
    for (uint64_t count = 0;;) {
        if (Load(s.bWdtHeartBit) > 0) return 0;
        if (Load(s.bSendThreadState) == ZORV_THREAD_ENDED ||
            Load(s.bRecvThreadState) == ZORV_THREAD_ENDED) {
            const int32_t lastError = Load(s.nLastError);
            ChannelClose(id);
            return lastError < 0 ? lastError : ZORV_ER_TIMEOUT;
        }
        SessionInfo info{};
        const int check = PELU_Session_Check(s.SID, &info);
        if (check < 0) {
            ChannelClose(id);
            return check;
        }
        PlatformSleepMs(interval);
        ++count;
        if (!unlimited && count >= polls) {
            ChannelClose(id);
            return ZORV_ER_TIMEOUT;
        }
    }
}

// Flushes the staged bytes and queues the FIN behind them, then closes the
// channel for writes; true when the FIN went on the sendList.
bool QueueStagedAndFin(int32_t id) {
    ChannelSlot &s = Slot(id);
    DataLock lock;
    // The handshake can complete before the send worker's first round (the
    // peer's heartbeat reaches the receive worker first), so a send worker
    // that has not ended yet still counts: it will carry the data and the FIN.
    if (Load(s.bFlagAllowWrite) != 1 || Load(s.bSendThreadState) == ZORV_THREAD_ENDED ||
        Load(s.bRecvThreadState) != ZORV_THREAD_RUNNING) {
        return false;
    }
    FlushWriteBuf(id);
    const uint32_t before = Load(s.ListCount);
    s.sendList = __Queue_FIN(id, s.sendList);
    const bool finQueued = Load(s.ListCount) != before;
    // The FIN is on the list before writes read as closed: the send worker
    // tests its exit condition without the lock.
    Store(s.bFlagAllowWrite, 0);
    return finQueued;
}

// Polls until the worker state reaches "ended".
void WaitForWorkerEnd(const uint8_t &state) {
    while (Load(state) != ZORV_THREAD_ENDED) PlatformSleepMs(kClosePollMs);
}

// Switches the session channel off and raises both stop requests.
void ChannelStopWorkers(int32_t id) {
    ChannelSlot &s = Slot(id);
    PELU_Session_Channel_OFF(s.SID, s.ChID);
    Store(s.bForceStop, 1);
    Store(s.bRecvStop, 1);
}

}  // namespace

void ChannelClose(int32_t id) {
    ChannelSlot &s = Slot(id);
    ChannelStopWorkers(id);
    // A thread id of 0 means that worker was never started.
    if (s.nSendThreadId != 0) WaitForWorkerEnd(s.bSendThreadState);
    if (s.nRecvThreadId != 0) WaitForWorkerEnd(s.bRecvThreadState);
    SlotRelease(id);
}

extern "C" ZORV_API int ZORV_Create(int32_t SID, int32_t timeout, uint8_t ChID) {
    if (Load(gbInitialized) == 0) return ZORV_ER_NOT_INITIALIZED;
    const int id = SlotClaim();
    if (id < 0) return ZORV_ER_NO_FREE_CHANNEL;
    ChannelOpenForCalls(id);
    if (SlotReset(id) != 0) {
        SlotRelease(id);
        return ZORV_ER_OUT_OF_MEMORY;
    }
    ChannelSlot &s = Slot(id);
    s.SID = SID;
    s.ChID = ChID;
    PELU_Session_Channel_OFF(SID, ChID);
    PELU_Session_Channel_ON(SID, ChID);
    int started = StartWorker(id, _ZORVThreadRecv, "recv", &s.nRecvThreadId);
    if (started == 0) started = StartWorker(id, _ZORVThreadSend, "send", &s.nSendThreadId);
    if (started != 0) {
        ChannelClose(id);
        return started;
    }
    const int handshake = AwaitPeer(id, timeout);
    if (handshake != 0) return handshake;
    // Writes are allowed before the channel counts as established: the send
    // worker ends when it sees it established, unwritable and drained.
    Store(s.bFlagAllowWrite, 1);
    Store(s.bEstablished, 1);
    {
        DataLock lock;
        ResetRate(id);
    }
    return id;
}

extern "C" ZORV_API int ZORV_Destroy(int32_t id) {
    if (Load(gbInitialized) == 0) return ZORV_ER_NOT_INITIALIZED;
    // Only one Destroy per channel gets past here; the mark stays until the
    // slot is claimed again.
    if (!ChannelIdInRange(id) || Load(Slot(id).bInUse) == 0 || !ChannelClaimDestroy(id)) {
        return ZORV_ER_INVALID_CHANNEL;
    }
    ChannelSlot &s = Slot(id);
    const bool finQueued = QueueStagedAndFin(id);
    // Without a FIN nothing can end the close exchange: a worker that is
    // still running would wait for the peer forever, so stop it.
    if (!finQueued) ChannelStopWorkers(id);
    WaitForWorkerEnd(s.bSendThreadState);
    // A send worker that ended with segments still queued (failed write,
    // watchdog) will never deliver the FIN; stop the receive worker too.
    if (finQueued && Load(s.bRecvThreadState) != ZORV_THREAD_ENDED && Load(s.ListCount) != 0) {
        ChannelStopWorkers(id);
    }
    WaitForWorkerEnd(s.bRecvThreadState);
    ChannelShutOutCalls(id);
    SlotRelease(id);
    return 0;
}

extern "C" ZORV_API int ZORV_Status_Check(int32_t id, ChannelStatus *status) {
    if (Load(gbInitialized) == 0) return ZORV_ER_NOT_INITIALIZED;
    if (!ChannelIdInRange(id)) return ZORV_ER_INVALID_CHANNEL;
    if (!ChannelEnter(id)) return ZORV_ER_INVALID_CHANNEL;
    const ChannelSlot &s = Slot(id);
    int result = 0;
    if (Load(s.bInUse) == 0) {
        result = ZORV_ER_INVALID_CHANNEL;
    } else if (status == nullptr) {
        result = ZORV_ER_INVALID_ARGUMENT;
    } else if (Load(s.bRecvThreadState) == ZORV_THREAD_ENDED &&
               Load(s.bSendThreadState) == ZORV_THREAD_ENDED) {
        result = ZORV_ER_CHANNEL_STOPPED;
    } else {
        status->nMissedHeartbeats =
            static_cast<int16_t>(ZORV_WATCHDOG_RELOAD - Load(s.bWdtHeartBit));
        status->nHeartbeatLimit = ZORV_WATCHDOG_RELOAD;
        status->nSendQueueBytes = Load(s.nSendQueueBytes);
        status->nRecvQueueBytes = Load(s.nRecvQueueBytes);
    }
    ChannelLeave(id);
    return result;
}
