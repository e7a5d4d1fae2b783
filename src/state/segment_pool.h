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
// Gives a node back to its channel's cache, or to the heap when the cache is
// full. Caller holds ghDataMutex (or is the slot's release).
void SegmentNodeGive(SegmentNode *node);
// The payload room of a node.
uint8_t *SegmentPayloadRoom(SegmentNode *node);
// Frees every block in the slot's cache (at release).
void SegmentCacheRelease(ChannelSlot &s);
