// The library's global state and the channel table.
//
// Locking rules (the whole design rests on them; docs/design.md has them
// with the layering):
// - ghTableMutex is held only while a slot is claimed, reset or released;
//   nothing else runs under it.
// - ghDataMutex is the one lock over the queues, buffers and counters of all
//   channels. The exported functions and both workers of every channel hold
//   it around each piece of work on a channel and release it before every
//   sleep and every session read. Every session write, and the session
//   queries of the rate adaptation, happen with it held.
// - Both are taken only through DataLock and TableLock (state/data_lock.h);
//   functions that need ghDataMutex begin with AssertDataLocked().
// - No path holds both mutexes; no path takes a mutex it already holds.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "state/atomic_field.h"
#include "state/segment.h"

constexpr uint32_t ZORV_API_VERSION = 0x01030700u;
constexpr uint32_t ZORV_DEFAULT_CHANNELS = 128;
constexpr int8_t ZORV_WATCHDOG_RELOAD = 10;

// Worker states (bSendThreadState, bRecvThreadState).
constexpr uint8_t ZORV_THREAD_NOT_STARTED = 0;
constexpr uint8_t ZORV_THREAD_STARTED = 1;
constexpr uint8_t ZORV_THREAD_RUNNING = 2;
constexpr uint8_t ZORV_THREAD_ENDED = 3;

// bFinFlags bits.
constexpr uint8_t ZORV_FIN_RECEIVED = 1;
constexpr uint8_t ZORV_FIN_ACKED = 2;

// The fields of a channel record, grouped by what guards them. A group is a
// base of ChannelSlot, so the fields keep their plain names (s.SID, s.nRate)
// and a reset value-initialises whole groups and cannot miss a field.

// The claim: written under ghTableMutex only, read anywhere (atomic).
struct SlotClaimField {
    uint8_t bInUse;
};

// Fixed after open: set by the reset and by ZORV_Create before the workers
// start (the buffers' addresses at the reset), then only read, without a
// lock, until the slot is released.
struct SlotFixedFields {
    int32_t SID;
    uint8_t ChID;
    // Written as each worker starts; only the opening and closing thread
    // reads them. 0: that worker was never started.
    uint32_t nRecvThreadId;
    uint32_t nSendThreadId;
    uint8_t *pReadBuf;   // ZORV_MAX_DATA bytes; contents under ghDataMutex
    uint8_t *pWriteBuf;  // ZORV_MAX_DATA bytes; contents under ghDataMutex
};

// Polled: read by other threads without a lock. The counters change under
// ghDataMutex (whichever thread holds it); the flags, states and nLastError
// are single stores, some from more than one thread (bForceStop, nLastError).
// Every write is a Store and every read that no lock orders against the
// writes a Load (state/atomic_field.h): single atomic accesses.
struct SlotPolledFields {
    uint8_t bFlagAllowWrite;   // written by open and close
    int8_t bWdtHeartBit;       // reloaded by the receive worker, counted down by the sender
    uint8_t bEstablished;      // written by ZORV_Create
    uint8_t bSendThreadState;  // written by the send worker
    uint8_t bRecvThreadState;  // written by the receive worker
    uint8_t bForceStop;        // stop request to the send worker
    uint8_t bRecvStop;         // stop request to the receive worker
    uint8_t bRemoteFin;        // set by the receive worker
    int32_t nLastError;        // the session error that ended a worker
    uint16_t nLoopsPerSecond;  // send-worker rounds a second; read by its round counter
    uint16_t nRate;            // also read by other channels' votes
    uint16_t nSentCount;       // also read by other channels' votes
    uint32_t ListCount;        // nodes on sendList, FIN included
    uint32_t nSendQueueBytes;  // read by ZORV_Status_Check
    uint32_t nRecvQueueBytes;  // read by ZORV_Status_Check
};

// Data lock: read and written only with ghDataMutex held.
struct SlotLockedFields {
    uint8_t bFinFlags;
    uint8_t nSessionMode;
    SeqNo RecvSeq;
    SeqNo SendSeq;
    SegmentNode *sendList;
    SegmentNode *recvList;
    // Tails of the two lists, so appends and in-order inserts cost O(1).
    // Meaningful only while the matching head is not null.
    SegmentNode *sendTail;
    SegmentNode *recvTail;
    // Blocks of freed nodes kept for the next segments (state/segment_pool.h).
    SegmentNode *nodeCache;
    uint16_t nNodeCache;  // written under ghDataMutex; a write reads it before (Load)
    uint16_t nReadLen;
    uint16_t nReadPos;
    uint16_t nWritePending;
    uint16_t nWriteFill;
    uint16_t nBurst;
    uint16_t nAckCount;
};

// The send worker's own: touched only by the rate step of the channel's
// send worker (which holds ghDataMutex for it, as for everything else).
struct SlotSendWorkerFields {
    uint8_t nAdjustRound;
    uint8_t nGrowStreak;
};

// Data lock as well, apart from the other locked fields: 16 KB that each
// segment touches at one place only, kept behind the fields that every piece
// of work on the channel reads and writes, so that those share a few lines.
struct SlotSendIndexFields {
    // Every sendList node by its Seq (protocol/send_index.h), so that an
    // acknowledgement finds its segment without walking the list: the first
    // and the last node of each bucket.
    SegmentNode *sendIndex[ZORV_SEND_INDEX_BUCKETS];
    SegmentNode *sendIndexTail[ZORV_SEND_INDEX_BUCKETS];
};

// Aligned to a cache line, so that the busy fields of one channel never
// share a line with those of its neighbour in the table, which other
// threads on other cores write.
struct alignas(kPlatformCacheLine) ChannelSlot : SlotClaimField,
                                                 SlotFixedFields,
                                                 SlotPolledFields,
                                                 SlotLockedFields,
                                                 SlotSendWorkerFields,
                                                 SlotSendIndexFields {};

extern int32_t gbInitialized;         // atomic
extern uint32_t gnMaxChannel;         // size of the table in use
extern uint32_t gnRequestedChannels;  // size for the next ZORV_Initialize
extern PlatformMutex *ghTableMutex;
extern PlatformMutex *ghDataMutex;
extern ChannelSlot *gChannels;
extern uint8_t gbDebugMode;        // atomic
extern uint8_t gbUrgentMode;       // data lock
extern int32_t gnCongestionState;  // data lock

// True when id indexes the table in use.
inline bool ChannelIdInRange(int32_t id) {
    return id >= 0 && static_cast<uint32_t>(id) < gnMaxChannel;
}

inline ChannelSlot &Slot(int32_t id) {
    return gChannels[id];
}

// Claims the lowest free slot; returns its index or -1. Takes ghTableMutex.
int SlotClaim();
// Resets a claimed slot and allocates its buffers; 0 or ZORV_ER_OUT_OF_MEMORY.
// Takes ghTableMutex.
int SlotReset(int32_t id);
// Frees everything the slot owns and gives back its claim; returns 0. Takes
// ghTableMutex.
int SlotRelease(int32_t id);
// Switches debug mode on when the marker file "notimeout" exists.
void ReadDebugSwitch();
