// ZORV_Read: the peer's stream, one segment at a time through pReadBuf,
// polling in 10 ms steps up to the caller's time limit.
#include "core/read_path.h"

#include <algorithm>
#include <cstring>

#include "ZORVAPIs.h"
#include "protocol/segment_queue.h"
#include "state/channel_guard.h"
#include "state/data_lock.h"
#include "state/library_state.h"

namespace {

constexpr uint32_t kReadPollMs = 10;

bool ReadBufferEmpty(const ChannelSlot &s) {
    return s.nReadLen <= s.nReadPos;
}

bool SegmentReady(const ChannelSlot &s) {
    return s.recvList != nullptr && SeqCompare(s.recvList->Header.Seq, s.RecvSeq) == 0;
}

// The entry tests under the lock; 0 when an attempt may follow.
int EntryVerdict(const ChannelSlot &s) {
    const uint8_t state = Load(s.bRecvThreadState);
    if (ReadBufferEmpty(s) && s.recvList == nullptr && state != ZORV_THREAD_RUNNING) {
        return ZORV_ER_CHANNEL_STOPPED;
    }
    // A gap that can no longer be filled.
    if (state == ZORV_THREAD_ENDED && s.recvList != nullptr && !SegmentReady(s)) {
        return ZORV_ER_CHANNEL_STOPPED;
    }
    if (Load(s.bRemoteFin) != 0 && ReadBufferEmpty(s) && s.recvList == nullptr) {
        return ZORV_ER_END_OF_DATA;
    }
    return 0;
}

// One attempt under the lock: copies what is in order, up to size bytes.
uint32_t Attempt(int32_t id, uint8_t *out, uint32_t size) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    uint32_t wanted = size;
    uint32_t copied = 0;
    const uint32_t avail =
        s.nReadLen > s.nReadPos ? static_cast<uint32_t>(s.nReadLen - s.nReadPos) : 0;
    if (wanted <= avail) {
        if (wanted > 0) std::memcpy(out, s.pReadBuf + s.nReadPos, wanted);
        s.nReadPos = static_cast<uint16_t>(s.nReadPos + wanted);
        copied = wanted;
    } else {
        if (s.nReadLen != 0) {
            std::memcpy(out, s.pReadBuf + s.nReadPos, avail);
            s.nReadPos = s.nReadLen;
            copied = avail;
            wanted -= avail;
        }
        while (wanted > 0) {
            FetchReadSegment(id);
            if (s.nReadLen == 0) break;
            const uint32_t take = std::min<uint32_t>(wanted, s.nReadLen);
            std::memcpy(out + copied, s.pReadBuf, take);
            s.nReadPos = static_cast<uint16_t>(take);
            copied += take;
            wanted -= take;
        }
    }
    if (copied > 0) Store(s.nRecvQueueBytes, Load(s.nRecvQueueBytes) - copied);
    return copied;
}

int ReadCounted(int32_t id, uint8_t *out, uint32_t size, int32_t timeout) {
    ChannelSlot &s = Slot(id);
    if (Load(s.bInUse) == 0) return ZORV_ER_INVALID_CHANNEL;
    const int32_t attempts = timeout > 0 ? timeout / static_cast<int32_t>(kReadPollMs) : 0;
    for (int32_t failed = 0;;) {
        uint32_t copied;
        {
            // The entry tests share the first attempt's hold of the lock.
            DataLock lock;
            if (failed == 0) {
                const int verdict = EntryVerdict(s);
                if (verdict != 0) return verdict;
            }
            copied = Attempt(id, out, size);
        }
        if (copied > 0) return static_cast<int>(copied);
        if (timeout == 0 || Load(s.bRemoteFin) != 0) return ZORV_ER_TIMEOUT;
        if (timeout > 0) PlatformSleepMs(kReadPollMs);
        ++failed;
        if (timeout < 0 || failed >= attempts) return ZORV_ER_TIMEOUT;
        // The channel is being destroyed: leave now rather than hold it up.
        if (ChannelIsClosing(id)) return ZORV_ER_INVALID_CHANNEL;
    }
}

}  // namespace

void FetchReadSegment(int32_t id) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    s.nReadPos = 0;
    s.nReadLen = 0;
    if (!SegmentReady(s)) return;
    SeqIncrement(&s.RecvSeq);
    PacketHeader header{};
    s.recvList = RecvList_Pop(s.recvList, s.pReadBuf, &header);
    s.nReadLen = header.DataLen;
}

extern "C" ZORV_API int ZORV_Read(int32_t id, char *buffer, uint32_t size, int32_t timeout) {
    if (Load(gbInitialized) == 0) return ZORV_ER_NOT_INITIALIZED;
    if (!ChannelIdInRange(id)) return ZORV_ER_INVALID_CHANNEL;
    if (buffer == nullptr && size > 0) return ZORV_ER_INVALID_ARGUMENT;
    // The result is a signed count: cap a request at what it can report.
    size = std::min<uint32_t>(size, 0x7FFFFFFFu);
    if (!ChannelEnter(id)) return ZORV_ER_INVALID_CHANNEL;
    const int result = ReadCounted(id, reinterpret_cast<uint8_t *>(buffer), size, timeout);
    ChannelLeave(id);
    return result;
}
