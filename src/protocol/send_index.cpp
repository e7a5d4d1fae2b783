/*
 * Finds sendList nodes by Seq through hash buckets in the slot, each a singly linked chain with a
 * first and a last pointer. The bucket is worked out again from the node's header on each call, so
 * a node's Seq must not change between SendIndex_Add and SendIndex_Remove.
 */
#include "protocol/send_index.h"

#include <cstdint>

#include "state/data_lock.h"

namespace {

// Consecutive numbers fall into consecutive buckets; the High word only
// moves the run along.
uint32_t BucketOf(const SeqNo &seq) {
    // The mask needs a power of two as bucket count. With High 0, Low n then falls into bucket n
    // modulo that count.
    return (seq.Low ^ (seq.High * 0x9E3779B1u)) & (ZORV_SEND_INDEX_BUCKETS - 1);
}

}  // namespace

void SendIndex_Add(ChannelSlot &s, SegmentNode *node) {
    AssertDataLocked();
    // Behind the bucket's last node: a bucket keeps the list's order.
    const uint32_t b = BucketOf(node->Header.Seq);
    node->pIndexNext = nullptr;
    if (s.sendIndex[b] == nullptr) {
        s.sendIndex[b] = node;
    } else {
        s.sendIndexTail[b]->pIndexNext = node;
    }
    s.sendIndexTail[b] = node;
}

SegmentNode *SendIndex_Find(const ChannelSlot &s, const SeqNo &seq) {
    AssertDataLocked();
    for (SegmentNode *n = s.sendIndex[BucketOf(seq)]; n != nullptr; n = n->pIndexNext) {
        if (n->Header.Seq.Low == seq.Low && n->Header.Seq.High == seq.High) return n;
    }
    return nullptr;
}

void SendIndex_Remove(ChannelSlot &s, SegmentNode *node) {
    AssertDataLocked();
    const uint32_t b = BucketOf(node->Header.Seq);
    SegmentNode *prev = nullptr;
    SegmentNode *n = s.sendIndex[b];
    while (n != nullptr && n != node) {
        prev = n;
        n = n->pIndexNext;
    }
    if (n == node) {
        (prev == nullptr ? s.sendIndex[b] : prev->pIndexNext) = node->pIndexNext;
        // If the node was alone, prev is null and both bucket pointers end up null.
        if (s.sendIndexTail[b] == node) s.sendIndexTail[b] = prev;
    }
    node->pIndexNext = nullptr;
}
