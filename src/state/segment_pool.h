// Where segment nodes come from: one heap block per segment, the node with
// room for a whole payload behind it, and a small cache of such blocks per
// channel. A busy channel frees about as many nodes as it makes (the
// acknowledgements and the reader give them back), so it seldom reaches the
// allocator, and channels on many cores do not queue up in it.
#pragma once

#include <cstdint>

#include "state/segment.h"

struct ChannelSlot;

// Most freed blocks a channel keeps (about 86 KB).
constexpr uint16_t ZORV_NODE_CACHE = 64;

// A zeroed node of channel id with its payload room, from the channel's
// cache or the heap; nullptr when the allocation fails. pData is left null.
// Caller holds ghDataMutex.
SegmentNode *SegmentNodeTake(int32_t id);
// Gives a node back to its channel's cache, or, when the cache is full, to
// the heap once the caller releases ghDataMutex. Caller holds ghDataMutex.
void SegmentNodeGive(SegmentNode *node);
// The blocks in channel id's cache, read without ghDataMutex: a hint for a
// write that allocates before it takes the lock, since other threads may
// take or give blocks meanwhile.
uint32_t SegmentCacheCount(int32_t id);
// The payload room of a node.
uint8_t *SegmentPayloadRoom(SegmentNode *node);
// Frees every block in the slot's cache (at release).
void SegmentCacheRelease(ChannelSlot &s);

// Most blocks one write takes from the heap before the lock (about 1.4 MB).
constexpr uint32_t ZORV_WRITE_BLOCKS = 1024;

// Up to `count` blocks from the heap as a chain through pNext (fewer when
// memory runs out), for a write to make before it takes ghDataMutex: new data
// grows the heap with system calls and first touches of its pages, which
// under the one lock would stall every channel. No lock needed.
SegmentNode *SegmentBlocksAllocate(uint32_t count);
// Moves blocks from `chain` into channel id's cache until the cache holds
// `wanted`, and returns the rest of the chain. Caller holds ghDataMutex.
SegmentNode *SegmentCacheStock(int32_t id, SegmentNode *chain, uint32_t wanted);
// Frees a chain from SegmentBlocksAllocate. No lock needed.
void SegmentBlocksFree(SegmentNode *chain);
