#include "protocol/send_index.h"

#include <cstdint>

#include "state/data_lock.h"

namespace {

// Consecutive numbers fall into consecutive buckets; the High word only
// moves the run along.
uint32_t BucketOf(const SeqNo &seq) {
    return (seq.Low ^ (seq.High * 0x9E3779B1u)) & (ZORV_SEND_INDEX_BUCKETS - 1);
}

}  // namespace

void SendIndex_Add(ChannelSlot &s, SegmentNode *node) {
    AssertDataLocked();
    // New nodes go to the front of their bucket, so of two nodes with the
    // same number the older, earlier on the list, is the later in the bucket.
    SegmentNode *&bucket = s.sendIndex[BucketOf(node->Header.Seq)];
    node->pIndexNext = bucket;
    bucket = node;
}

SegmentNode *SendIndex_Find(const ChannelSlot &s, const SeqNo &seq) {
    AssertDataLocked();
    SegmentNode *found = nullptr;
    for (SegmentNode *n = s.sendIndex[BucketOf(seq)]; n != nullptr; n = n->pIndexNext) {
        if (SeqCompare(n->Header.Seq, seq) == 0) found = n;
    }
    return found;
}

void SendIndex_Remove(ChannelSlot &s, SegmentNode *node) {
    AssertDataLocked();
    SegmentNode **link = &s.sendIndex[BucketOf(node->Header.Seq)];
    while (*link != nullptr && *link != node) link = &(*link)->pIndexNext;
    if (*link == node) *link = node->pIndexNext;
    node->pIndexNext = nullptr;
}
