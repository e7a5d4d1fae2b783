#include "protocol/recv_worker.h"

#include <cstdio>
#include <optional>

#include "protocol/packet_senders.h"
#include "protocol/segment_queue.h"
#include "session/session_binding.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/memory.h"
#include "state/saturating.h"
#include "state/segment_pool.h"
#include "state/trace.h"

namespace {

const char *FatalReadTrace(int n) {
    switch (n) {
        case PELU_ER_SESSION_CLOSE_BY_REMOTE:
            return "[_ZORVThreadRecv %d] PELU_ER_SESSION_CLOSE_BY_REMOTE!";
        case PELU_ER_REMOTE_TIMEOUT_DISCONNECT:
            return "[_ZORVThreadRecv %d] PELU_ER_REMOTE_TIMEOUT_DISCONNECT!";
        default:
            return "[_ZORVThreadRecv %d] PELU_ER_CH_NOT_ON!";
    }
}

void ReloadWatchdog(ChannelSlot &s) {
    Store(s.bWdtHeartBit, ZORV_WATCHDOG_RELOAD);
}

void HandleData(int32_t id, ChannelSlot &s, const PacketHeader &header, const uint8_t *payload) {
    TraceLog(3, "[_ZORVThreadRecv %d] ZORV_MSG_DATA[%ld]!", id, static_cast<long>(header.Seq.Low));
    ReloadWatchdog(s);
    // Store before acknowledging: a segment acknowledged but not stored would
    // leave a gap that the peer never fills. When memory runs out, no
    // acknowledgement goes out and the peer sends the segment again.
    if (SeqCompare(header.Seq, s.RecvSeq) >= 0) {
        // Beyond the receive window nothing is stored or acknowledged, so no
        // sequence of packets can grow recvList without bound; a real peer
        // sends the segment again once the reader has caught up.
        if (!SeqInWindow(header.Seq, s.RecvSeq, ZORV_RECV_WINDOW)) return;
        InsertOutcome outcome;
        s.recvList = RecvList_Insert(header, id, s.recvList, payload, &outcome);
        if (outcome == InsertOutcome::NoMemory) return;
    }
    __Send_ACK(s.SID, s.ChID, header);
}

void CompleteCloseIfDone(ChannelSlot &s, bool traceFailedQuit) {
    if (s.bFinFlags != (ZORV_FIN_RECEIVED | ZORV_FIN_ACKED)) return;
    const int r = __Send_QUIT(s.SID, s.ChID);
    if (r < 0 && traceFailedQuit) TraceLog(0, "__Send_QUIT error!!!\n");
    Store(s.bRecvStop, 1);
}

// True when the packet's lengths are sound: the header is whole, and the
// payload is no longer than a segment and than what was read.
bool LengthsAreSound(int n, const PacketHeader &header) {
    return header.DataLen <= ZORV_MAX_DATA && header.DataLen <= n - ZORV_HEADER_SIZE;
}

// Acts on one valid packet (magic and lengths checked). Caller holds
// ghDataMutex. payload points at DataLen bytes behind the header.
void RecvDispatch(int32_t id, const PacketHeader &header, const uint8_t *payload) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    switch (header.MsgType) {
        case ZORV_MSG_HEARTBIT:
            TraceLog(2, "[_ZORVThreadRecv %d] ZORV_MSG_HEARTBIT!", id);
            ReloadWatchdog(s);
            __Send_ACK(s.SID, s.ChID, header);
            break;
        case ZORV_MSG_DATA:
        case ZORV_MSG_URGENT_DATA:
            HandleData(id, s, header, payload);
            break;
        case ZORV_MSG_FIN:
            TraceLog(2, "[_ZORVThreadRecv %d] ZORV_MSG_FIN!", id);
            __Send_ACK(s.SID, s.ChID, header);
            s.bFinFlags |= ZORV_FIN_RECEIVED;
            Store(s.bRemoteFin, 1);
            if (s.bFinFlags == (ZORV_FIN_RECEIVED | ZORV_FIN_ACKED)) {
                s.sendList = SendList_RemoveType(s.sendList, ZORV_MSG_FIN, id);
            }
            CompleteCloseIfDone(s, false);
            break;
        case ZORV_MSG_HEARTBIT_ACK:
            ReloadWatchdog(s);
            break;
        case ZORV_MSG_DATA_ACK:
        case ZORV_MSG_URGENT_DATA_ACK:
            TraceLog(3, "[_ZORVThreadRecv %d] ZORV_MSG_DATA_ACK[%ld]!", id,
                     static_cast<long>(header.Seq.Low));
            s.nAckCount = SaturatingIncrement(s.nAckCount);
            ReloadWatchdog(s);
            s.sendList = SendList_RemoveSeq(s.sendList, id, header.Seq);
            break;
        case ZORV_MSG_FIN_ACK:
            TraceLog(2, "[_ZORVThreadRecv %d] ZORV_MSG_FIN_ACK!", id);
            s.sendList = SendList_RemoveType(s.sendList, ZORV_MSG_FIN, id);
            s.bFinFlags |= ZORV_FIN_ACKED;
            CompleteCloseIfDone(s, true);
            break;
        default:
            TraceLog(2, "[_ZORVThreadRecv %d] MsgType Unknown!!", id);
            break;
    }
}

// A hold of ghDataMutex taken when first needed and kept until the end of
// the batch it belongs to. Blocks made before it for the batch's segments
// go into the channel's cache as the hold begins.
struct BatchHold {
    explicit BatchHold(int32_t channel) : id(channel) {}
    int32_t id;
    SegmentNode *blocks = nullptr;
    uint32_t segments = 0;
    std::optional<DataLock> lock;
};

void Hold(BatchHold &hold) {
    if (hold.lock.has_value()) return;
    hold.lock.emplace();
    hold.blocks = SegmentCacheStock(hold.id, hold.blocks, hold.segments);
}

// The MsgType of a read's result, 0 for anything that is not a packet.
uint8_t PacketType(int n, const uint8_t *packet) {
    PacketHeader header{};
    return n > 0 && DecodeHeader(packet, static_cast<size_t>(n), &header) ? header.MsgType : 0;
}

bool HandleOneRead(int32_t id, int n, const uint8_t *packet, BatchHold &hold) {
    ChannelSlot &s = Slot(id);
    if (SessionIsFatalReadError(n)) {
        Store(s.nLastError, n);
        TraceLog(2, FatalReadTrace(n), id);
        return true;
    }
    // Anything shorter than a header is not a packet: it is dropped unanswered.
    PacketHeader header{};
    const bool isPacket = n > 0 && DecodeHeader(packet, static_cast<size_t>(n), &header);
    if (isPacket && header.MsgType == ZORV_MSG_QUIT) {
        Store(s.bForceStop, 1);
        Hold(hold);
        s.sendList = SendList_RemoveType(s.sendList, ZORV_MSG_FIN, id);
        hold.lock.reset();
        TraceLog(2, "[_ZORVThreadRecv %d] ZORV_MSG_QUIT!", id);
        return true;
    }
    if (Load(s.bRecvStop) != 0) {
        TraceLog(2, "[_ZORVThreadRecv %d] Force Stop flag is set!", id);
        return true;
    }
    if (Load(s.bEstablished) != 0 && Load(s.bWdtHeartBit) < 1) {
        TraceLog(2, "[_ZORVThreadRecv %d] bWdtHeartBit timeout!", id);
        return true;
    }
    if (isPacket) {
        if (header.Magic != ZORV_MAGIC) {
            std::fputs("Invalid ZORV packet@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n", stdout);
            std::fflush(stdout);
        } else if (LengthsAreSound(n, header)) {
            Hold(hold);
            RecvDispatch(id, header, packet + ZORV_HEADER_SIZE);
        }
    }
    return Load(s.bRecvStop) != 0;
}

}  // namespace

bool RecvHandleRead(int32_t id, int n, const uint8_t *packet) {
    BatchHold hold(id);
    return HandleOneRead(id, n, packet, hold);
}

void RecvReadBatch(int32_t id, RecvBatch *batch) {
    const ChannelSlot &s = Slot(id);
    batch->count = 0;
    batch->segments = 0;
    int n = SessionRead(s.SID, batch->packet[0], ZORV_PACKET_BUF, s.ChID);
    for (;;) {
        const uint8_t type = PacketType(n, batch->packet[batch->count]);
        batch->length[batch->count++] = n;
        if (type == ZORV_MSG_DATA || type == ZORV_MSG_URGENT_DATA) ++batch->segments;
        // A result other than a packet ends the batch where a pass would
        // have ended; after a QUIT the worker reads nothing more.
        if (n <= 0 || type == ZORV_MSG_QUIT || batch->count == ZORV_RECV_BATCH) break;
        n = SessionReadNow(s.SID, batch->packet[batch->count], ZORV_PACKET_BUF, s.ChID);
        // Nothing waiting is no result of its own: the next read waits.
        if (n == PELU_ER_READ_TIMEOUT) break;
    }
}

bool RecvHandleBatch(int32_t id, const RecvBatch &batch) {
    // The segments' blocks are made before the lock, as a write makes its
    // own: new heap pages touched first under the one lock would stall
    // every channel. Only what the cache lacks (a hint without the lock).
    BatchHold hold(id);
    hold.segments = batch.segments;
    const uint32_t cached = SegmentCacheCount(id);
    if (hold.segments > cached) hold.blocks = SegmentBlocksAllocate(hold.segments - cached);
    bool exit = false;
    for (int i = 0; i < batch.count && !exit; ++i) {
        exit = HandleOneRead(id, batch.length[i], batch.packet[i], hold);
    }
    hold.lock.reset();
    SegmentBlocksFree(hold.blocks);
    return exit;
}

void RecvWorkerExit(int32_t id) {
    ChannelSlot &s = Slot(id);
    TraceLog(2, "[_ZORVThreadRecv %d] Exit!", id);
    Store(s.bForceStop, 1);
    Store(s.bRecvThreadState, ZORV_THREAD_ENDED);
}

uint32_t _ZORVThreadRecv(void *parameter) {
    const int32_t id = *static_cast<int32_t *>(parameter);
    MemoryFree(parameter);
    ChannelSlot &s = Slot(id);
    Store(s.bRecvThreadState, ZORV_THREAD_STARTED);
    TraceLog(2, "[_ZORVThreadRecv %d] start!", id);
    if (Load(s.bRecvStop) == 0) {
        auto *batch = static_cast<RecvBatch *>(MemoryAlloc(sizeof(RecvBatch)));
        bool exit = false;
        while (!exit) {
            Store(s.bRecvThreadState, ZORV_THREAD_RUNNING);
            if (batch != nullptr) {
                RecvReadBatch(id, batch);
                exit = RecvHandleBatch(id, *batch);
            } else {
                // Without the batch's memory the worker reads one packet a pass.
                uint8_t packet[ZORV_PACKET_BUF];
                exit =
                    RecvHandleRead(id, SessionRead(s.SID, packet, ZORV_PACKET_BUF, s.ChID), packet);
            }
        }
        MemoryFree(batch);
    }
    RecvWorkerExit(id);
    return 0;
}
