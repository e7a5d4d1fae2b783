// ZORV_Write and ZORV_Write_UrgentData.
#include <algorithm>
#include <cstring>

#include "ZORVAPIs.h"
#include "protocol/segment_queue.h"
#include "state/channel_guard.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/segment_pool.h"

namespace {

void Stage(ChannelSlot &s, const char *bytes, int32_t count) {
    if (count == 0) return;  // bytes may be null then
    std::memcpy(s.pWriteBuf + s.nWriteFill, bytes, static_cast<size_t>(count));
    s.nWriteFill = static_cast<uint16_t>(s.nWriteFill + count);
    s.nWritePending = s.nWriteFill;
}

// Stages and cuts length bytes; returns how many were accepted (all of them
// unless a segment could not be allocated). Caller holds ghDataMutex.
int32_t StageAndCut(int32_t id, const char *buffer, int32_t length) {
    ChannelSlot &s = Slot(id);
    const int32_t room = ZORV_MAX_DATA - s.nWriteFill;
    if (length <= room) {
        Stage(s, buffer, length);
        return length;
    }
    Stage(s, buffer, room);
    int32_t accepted = room;
    if (!FlushWriteBuf(id)) return accepted;
    while (length - accepted >= ZORV_MAX_DATA) {
        Stage(s, buffer + accepted, ZORV_MAX_DATA);
        accepted += ZORV_MAX_DATA;
        if (!FlushWriteBuf(id)) return accepted;
    }
    Stage(s, buffer + accepted, length - accepted);
    return length;
}

// The segments a write of length bytes cuts with fill bytes staged: one
// that fits the staging buffer cuts nothing, not even when it fills it.
uint32_t SegmentsCut(int32_t fill, int32_t length) {
    const int32_t room = ZORV_MAX_DATA - fill;
    return static_cast<uint32_t>(length > room ? (int64_t{fill} + length) / ZORV_MAX_DATA : 0);
}

// The entry checks that both writes share; true when the channel takes data.
// Caller has counted itself in.
bool ChannelTakesData(const ChannelSlot &s) {
    return Load(s.bInUse) != 0 && Load(s.bRecvThreadState) == ZORV_THREAD_RUNNING;
}

}  // namespace

extern "C" ZORV_API int ZORV_Write(int32_t id, const char *buffer, int32_t length) {
    if (Load(gbInitialized) == 0) return ZORV_ER_NOT_INITIALIZED;
    if (!ChannelIdInRange(id)) return ZORV_ER_INVALID_CHANNEL;
    if (length < 0 || (buffer == nullptr && length > 0)) return ZORV_ER_INVALID_ARGUMENT;
    if (!ChannelEnter(id)) return ZORV_ER_INVALID_CHANNEL;
    ChannelSlot &s = Slot(id);
    int result;
    const int32_t lastError = Load(s.nLastError);
    if (lastError < 0) {
        result = lastError;
    } else if (!ChannelTakesData(s)) {
        result = ZORV_ER_INVALID_CHANNEL;
    } else {
        // The blocks of the segments this write cuts, short of the one that
        // bytes already staged may complete, and of those the channel's
        // cache holds: blocks allocated only to be freed again under a
        // steady stream churn the heap, which then trims and regrows itself
        // with system calls and page faults that every thread queues for.
        const uint32_t blocks = SegmentsCut(0, length);
        const uint32_t cached = SegmentCacheCount(id);
        const uint32_t fresh = blocks > cached ? blocks - cached : 0;
        SegmentNode *spare = SegmentBlocksAllocate(std::min(fresh, ZORV_WRITE_BLOCKS));
        {
            DataLock lock;
            if (Load(s.bFlagAllowWrite) == 0) {
                result = ZORV_ER_CHANNEL_STOPPED;
            } else {
                spare = SegmentCacheStock(id, spare, SegmentsCut(s.nWriteFill, length));
                const int32_t accepted = StageAndCut(id, buffer, length);
                result = (accepted == 0 && length > 0) ? ZORV_ER_OUT_OF_MEMORY : accepted;
            }
        }
        SegmentBlocksFree(spare);
    }
    ChannelLeave(id);
    return result;
}

extern "C" ZORV_API void ZORV_Write_UrgentData(uint32_t guard, int32_t id, const char *buffer,
                                               int32_t length) {
    if (guard != ZORV_URGENT_GUARD) return;
    if (Load(gbInitialized) == 0) return;
    if (!ChannelIdInRange(id)) return;
    if (length < 0 || (buffer == nullptr && length > 0)) return;
    if (!ChannelEnter(id)) return;
    ChannelSlot &s = Slot(id);
    if (Load(s.nLastError) >= 0 && ChannelTakesData(s)) {
        DataLock lock;
        // Staged bytes go first, as ordinary data, to keep their place.
        if (FlushWriteBuf(id)) {
            // A segment holds at most 1280 bytes: longer urgent writes become
            // several urgent segments in order.
            for (int32_t done = 0; done < length;) {
                const int32_t chunk = std::min(length - done, ZORV_MAX_DATA);
                Stage(s, buffer + done, chunk);
                gbUrgentMode = 1;
                const bool queued = FlushWriteBuf(id);
                gbUrgentMode = 0;
                // Out of memory: the chunk stays staged and leaves later as
                // ordinary data; the rest cannot be staged.
                if (!queued) break;
                done += chunk;
            }
        }
    }
    ChannelLeave(id);
}
