// The acknowledgement index of a channel's sendList: every node of the list
// hashed by its Seq into the slot's sendIndex buckets, chained through
// pIndexNext in the list's order. An acknowledgement finds its segment here
// in a step or two instead of walking a list that may hold thousands of
// segments; the one acknowledged is most often the oldest of its bucket, so
// it is the first node looked at.
// Every operation runs with ghDataMutex held by its caller.
#pragma once

#include "state/library_state.h"

// Adds a node that has just been linked at the tail of the sendList.
void SendIndex_Add(ChannelSlot &s, SegmentNode *node);
// The node that comes first on the sendList among those numbered seq, or
// nullptr.
SegmentNode *SendIndex_Find(const ChannelSlot &s, const SeqNo &seq);
// Takes a node of the list out of the index.
void SendIndex_Remove(ChannelSlot &s, SegmentNode *node);
