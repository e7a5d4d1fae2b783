// The receive worker: the only reader of a channel's session channel. It
// reads one packet at a time, outside the lock: after each blocking read it
// also takes, without waiting, what the session already holds (a batch).
// It then applies the batch in order under one hold of ghDataMutex,
// acknowledging what must be acknowledged, exactly as if each packet had
// come by its own read.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

// Data segments stored ahead of the reader: at most this many numbers from
// RecvSeq on (about 20 MB of payload).
constexpr uint32_t ZORV_RECV_WINDOW = 16384;

// Thread routine; parameter is a heap block holding the channel id, which
// the worker frees. Returns 0.
uint32_t _ZORVThreadRecv(void *parameter);

// Most datagrams taken into one batch: one blocking read and the rest
// without waiting. Bounds how long the lock is held at a time. With many
// channels on the one lock a receive worker waits long for each hold, and
// one that has fallen behind must catch up in few of them, or its peer
// sends the segments again before their acknowledgements arrive (at 128
// busy channels 64 datagrams a hold left 1 to 3 % of the segments sent
// twice, 256 well under 1 %). The buffer (about 350 KB) is a heap block of
// the worker's; on Linux only the pages a backlog fills become resident.
// Elsewhere 64 (about 90 KB): a 32-bit process must fit thousands of
// workers into its address space beside their stacks, and Windows charges
// a heap block's full size against the commit limit when it is allocated.
#if defined(__linux__)
constexpr int ZORV_RECV_BATCH = sizeof(void *) >= 8 ? 256 : 64;
#else
constexpr int ZORV_RECV_BATCH = 64;
#endif

// The results of consecutive reads, in order. Every one but the last is a
// packet (a positive length); the last may be any result.
struct RecvBatch {
    int count;
    // The DATA and urgent DATA packets among them: the most segments the
    // batch can store, and so the blocks it may need.
    uint32_t segments;
    int length[ZORV_RECV_BATCH];
    uint8_t packet[ZORV_RECV_BATCH][ZORV_PACKET_BUF];
};

// The steps of one pass that follow the session read: n is the read's result
// and packet the receive buffer. Returns true when the worker must exit.
// Takes ghDataMutex itself where needed.
bool RecvHandleRead(int32_t id, int n, const uint8_t *packet);

// Fills batch from the channel's session: one read that waits, then, while
// the last result was a packet other than a QUIT and room is left, reads
// that do not wait, until one finds nothing. Holds no lock.
void RecvReadBatch(int32_t id, RecvBatch *batch);

// RecvHandleRead for each result of the batch in order, with ghDataMutex
// taken once, by the first packet that needs it, and held to the end of the
// batch. Returns true when the worker must exit; the results behind the one
// that ended it are dropped, as a stopped worker would never have read them.
bool RecvHandleBatch(int32_t id, const RecvBatch &batch);

// The worker's way out: trace, stop the send worker, state 3. After this the
// slot may be released at any moment.
void RecvWorkerExit(int32_t id);
