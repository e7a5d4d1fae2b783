// The library's global state and the channel table.
//
// Locking rules (the whole design rests on them):
// - ghTableMutex is held only while a slot is claimed, reset or released.
// - ghDataMutex is the one lock over the queues, buffers and counters of all
//   channels. The exported functions and both workers of every channel hold
//   it around each piece of work on a channel and release it before every
//   sleep and every session read. Every session write, and the session
//   queries of the rate adaptation, happen with it held.
// - No path holds both mutexes; no path takes a mutex it already holds.
// - Fields marked "atomic" are written by one thread and polled by another
//   without a lock; they are only accessed through Load/Store.
#pragma once

#include <cstdint>

#include "core/atomic_field.h"
#include "platform/platform.h"
#include "protocol/packet.h"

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

struct ChannelSlot {
    int32_t SID;
    uint8_t ChID;
    uint8_t bFlagAllowWrite;   // atomic; written by open/close
    int8_t bWdtHeartBit;       // atomic; reloaded by the receive worker, counted down by the sender
    uint8_t bFinFlags;         // data lock
    uint8_t bInUse;            // atomic; table lock for claiming
    uint8_t bEstablished;      // atomic
    uint8_t bSendThreadState;  // atomic; written by the send worker
    uint8_t bRecvThreadState;  // atomic; written by the receive worker
    uint8_t bForceStop;        // atomic; stop request to the send worker
    uint8_t bRecvStop;         // atomic; stop request to the receive worker
    uint16_t nLoopsPerSecond;  // data lock for writers; read unlocked by the send worker (atomic)
    int32_t nLastError;        // atomic; the session error that ended a worker
    SeqNo RecvSeq;             // data lock
    SeqNo SendSeq;             // data lock
    SegmentNode *sendList;     // data lock
    SegmentNode *recvList;     // data lock
    uint8_t *pReadBuf;         // data lock
    uint8_t *pWriteBuf;        // data lock
    uint16_t nReadLen;
    uint16_t nWritePending;
    uint16_t nReadPos;
    uint16_t nWriteFill;
    uint32_t nSendQueueBytes;  // data lock for writers; read unlocked by status (atomic)
    uint32_t nRecvQueueBytes;  // data lock for writers; read unlocked by status (atomic)
    uint16_t nBurst;
    uint16_t nRate;       // data lock; also read by other channels' votes (atomic)
    uint16_t nSentCount;  // data lock; also read by other channels' votes (atomic)
    uint16_t nAckCount;
    uint8_t nAdjustRound;
    uint8_t nSessionMode;
    uint8_t nGrowStreak;
    uint8_t bRemoteFin;  // atomic; set by the receive worker under the data lock
    uint32_t ListCount;  // atomic; nodes on sendList, FIN included
    uint32_t nRecvThreadId;
    uint32_t nSendThreadId;
    // Tails of the two lists, so appends and in-order inserts cost O(1).
    // Meaningful only while the matching head is not null.
    SegmentNode *sendTail;
    SegmentNode *recvTail;
};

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

// Claims the lowest free slot; returns its index or -1.
int SlotClaim();
// Resets a claimed slot and allocates its buffers; 0 or ZORV_ER_OUT_OF_MEMORY.
int SlotReset(int32_t id);
// Frees everything the slot owns and makes it free again; returns 0.
int SlotRelease(int32_t id);
// Switches debug mode on when the marker file "notimeout" exists.
void ReadDebugSwitch();
