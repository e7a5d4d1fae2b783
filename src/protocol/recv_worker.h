// The receive worker: the only reader of a channel's session channel. It
// reads one packet at a time, acknowledges what must be acknowledged, and
// applies each packet to the channel under ghDataMutex.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

// Data segments stored ahead of the reader: at most this many numbers from
// RecvSeq on (about 20 MB of payload).
constexpr uint32_t ZORV_RECV_WINDOW = 16384;

// Thread routine; parameter is a heap block holding the channel id, which
// the worker frees. Returns 0.
uint32_t _ZORVThreadRecv(void *parameter);

// The steps of one pass that follow the session read: n is the read's result
// and packet the receive buffer. Returns true when the worker must exit.
// Takes ghDataMutex itself where needed.
bool RecvHandleRead(int32_t id, int n, const uint8_t *packet);

// Acts on one valid packet (magic and lengths checked). Caller holds
// ghDataMutex. payload points at DataLen bytes behind the header.
void RecvDispatch(int32_t id, const PacketHeader &header, const uint8_t *payload);

// The worker's way out: trace, stop the send worker, state 3. After this the
// slot may be released at any moment.
void RecvWorkerExit(int32_t id);
