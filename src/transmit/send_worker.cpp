#include "transmit/send_worker.h"

#include <cstdio>

#include "platform/platform.h"
#include "protocol/packet_senders.h"
#include "protocol/segment_queue.h"
#include "session/session_binding.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/memory.h"
#include "state/saturating.h"
#include "state/trace.h"
#include "transmit/rate.h"

namespace {

constexpr uint8_t kFastWrap = 6;
constexpr uint8_t kModeZeroWrap = 130;
constexpr uint8_t kOtherModeWrap = 220;

// The wrap is the number of visits from one transmission to the next. With 6, a segment is sent at
// Tick 1, counts 2 to 6, falls to 0, and the following visit sends it again.
uint8_t TickWrap(const ChannelSlot &s, bool fastRegime) {
    if (fastRegime) return kFastWrap;
    return s.nSessionMode == 0 ? kModeZeroWrap : kOtherModeWrap;
}

// The walk of one pass in either regime; returns the sleep that follows it.
uint32_t SendPass(SendWorkerState &st, ChannelSlot &s, bool fastRegime) {
    if (fastRegime) {
        if (s.sendList != nullptr && s.nBurst != 0) SendWalk(st, true, 0);
        // 50 loops give a 20 ms sleep; the guard avoids dividing by zero while no loop count is
        // set.
        return 1000u / (s.nLoopsPerSecond != 0 ? s.nLoopsPerSecond : 1u);
    }
    const uint32_t budget = Load(s.ListCount) != 0 ? SendPassBudget(s.nBurst, false) : 0;
    if (budget > 0 && s.sendList != nullptr) SendWalk(st, false, budget);
    return ZORV_PASS_SLEEP_MS;
}

}  // namespace

uint32_t SendPassBudget(uint16_t burst, bool fastRegime) {
    if (fastRegime) return burst;
    // A burst of 500 gives 20 per pass. A burst of 6 would give 0, and the minimum of 1 keeps
    // queued segments moving.
    const uint32_t budget = burst / static_cast<uint32_t>(ZORV_SLOW_PASSES);
    return budget == 0 ? 1 : budget;
}

SendWorkerState SendWorkerInit(int32_t id, SleepFunction sleep) {
    return SendWorkerState{id, 0, 0, 0, sleep};
}

SendExitReason SendExitTest(const SendWorkerState &st) {
    const ChannelSlot &s = Slot(st.id);
    // The established test keeps a worker alive during the handshake, when an empty list does not
    // mean the channel is finished.
    if (Load(s.bEstablished) == 1 && Load(s.bFlagAllowWrite) == 0 && Load(s.ListCount) == 0) {
        TraceLog(2, "[_ZORVThreadSend %d] bFlagAllowWrite=0 + ListCount=0", st.id);
        return kSendDrained;
    }
    if (st.expired != 0) {
        TraceLog(2, "[_ZORVThreadSend %d] bWdtHeartBit(%d)!", st.id,
                 static_cast<int>(Load(s.bWdtHeartBit)));
        return kSendWatchdog;
    }
    if (st.failed != 0) {
        TraceLog(2, "[_ZORVThreadSend %d] Session_Write failed!", st.id);
        return kSendWriteFailed;
    }
    if (Load(s.bForceStop) != 0) {
        TraceLog(2, "[_ZORVThreadSend %d] Force Stop flag is set!", st.id);
        return kSendForceStop;
    }
    return kSendKeepGoing;
}

void SendHeartbeatSection(SendWorkerState &st) {
    AssertDataLocked();
    ChannelSlot &s = Slot(st.id);
    const bool established = Load(s.bEstablished) != 0;
    // Before the channel is established a heartbeat goes out every round; afterwards only in round
    // 0.
    if (st.round != 0 && established) return;
    const int r = __Send_HEARTBIT(s.SID, s.ChID);
    if (r < 0) {
        PlatformPrintf("__Send_HEARTBIT failed[%d] index[%d]!!!!!!\n", r, st.id);
        std::fflush(stdout);
        // The section carries on after a failure, and so does the round; the thread leaves at the
        // next exit test.
        st.failed = 1;
    }
    // Watchdog and rate stay untouched until the channel is established.
    if (!established) return;
    if (Load(gbDebugMode) == 0) Store(s.bWdtHeartBit, Load(s.bWdtHeartBit) - 1);
    if (Load(s.bWdtHeartBit) < 1) st.expired = 1;
    AdaptRate(st.id);
}

uint32_t SendWalk(SendWorkerState &st, bool fastRegime, uint32_t budget) {
    AssertDataLocked();
    ChannelSlot &s = Slot(st.id);
    const uint8_t wrap = TickWrap(s, fastRegime);
    uint32_t sent = 0;
    for (SegmentNode *node = s.sendList; node != nullptr; node = node->pNext) {
        if (sent >= (fastRegime ? s.nBurst : budget)) break;
        // Every node is a miss of its own, most of them out of this CPU's
        // caches: the next one loads while this one is sent.
        if (node->pNext != nullptr) PlatformPrefetchForWrite(node->pNext);
        PacketHeader &h = node->Header;
        // FIN waits until it is the only segment left, but still costs budget.
        if (h.MsgType == ZORV_MSG_FIN && Load(s.ListCount) != 1) {
            ++sent;
            continue;
        }
        h.Tick = static_cast<uint8_t>(h.Tick + 1);
        if (h.Tick == 1 || h.MsgType == ZORV_MSG_URGENT_DATA) {
            const int r = __Send_Data(s.SID, s.ChID, node);
            if (r < 0) {
                TraceLog(0, "__Send_Data error sendList cnt(%d)!",
                         static_cast<int>(Load(s.ListCount)));
                Store(s.nLastError, r);
                st.failed = 1;
                break;
            }
            Store(s.nSentCount, SaturatingIncrement(s.nSentCount));
            ++sent;
            if (fastRegime && h.MsgType != ZORV_MSG_FIN) h.Tick = 1;
        }
        // At or past the wrap: a node stepped by the slow regime's wider wrap
        // just before the fast regime took over would otherwise count on to
        // 255 and wait some 250 visits for its retransmission.
        if (h.Tick >= wrap) h.Tick = 0;
    }
    return sent;
}

void SendWorkerRound(SendWorkerState &st) {
    ChannelSlot &s = Slot(st.id);
    bool fastRegime = false;
    int passes = 1;
    for (int pass = 0; pass < passes; ++pass) {
        uint32_t pause;
        // Must come before the lock is taken: it sleeps so that threads already queued can go
        // first.
        WaitOutDataLockBacklog(st.sleep);
        {
            DataLock lock(DataLockWait::kSleepOnly);
            if (pass == 0) SendHeartbeatSection(st);
            // Runs before the walk so that a segment made from staged bytes can go out in this
            // same pass.
            FlushWriteBuf(st.id);
            // The regime is chosen once a round, after its heartbeat section.
            if (pass == 0) {
                fastRegime = s.nSessionMode == ZORV_FAST_SESSION_MODE;
                // Raising `passes` inside the loop is what extends the round: 25 sleeps of 20 ms
                // make about half a second, so two slow rounds, like 50 fast ones, take about a
                // second.
                passes = fastRegime ? 1 : ZORV_SLOW_PASSES;
            }
            pause = SendPass(st, s, fastRegime);
        }
        // Outside the lock's scope, so other threads can work on the channels during the pause.
        st.sleep(pause);
    }
    // Against the value of now: the handshake may have completed during the
    // round, and ResetRate then changed it.
    st.round += 1;
    // The comparison is >= because the loop count may have dropped, say from 50 to 2, leaving
    // `round` already past it.
    if (st.round >= Load(s.nLoopsPerSecond)) st.round = 0;
}

uint32_t _ZORVThreadSend(void *parameter) {
    const int32_t id = *static_cast<int32_t *>(parameter);
    // The thread owns this block, which must come from MemoryAlloc; the id is copied out first.
    MemoryFree(parameter);
    ChannelSlot &s = Slot(id);
    Store(s.bSendThreadState, ZORV_THREAD_STARTED);
    TraceLog(2, "[_ZORVThreadSend %d] start! SID=%d ChID=%d", id, s.SID, static_cast<int>(s.ChID));
    SendWorkerState st = SendWorkerInit(id, PlatformSleepMs);
    for (;;) {
        Store(s.bSendThreadState, ZORV_THREAD_RUNNING);
        // Tested only between rounds, so a stop request waits for the current round, up to 25
        // passes, to finish.
        if (SendExitTest(st) != kSendKeepGoing) break;
        SendWorkerRound(st);
    }
    TraceLog(2, "[_ZORVThreadSend %d] Exit!", id);
    // The last access to the slot; after it the thread only returns.
    Store(s.bSendThreadState, ZORV_THREAD_ENDED);
    return 0;
}
