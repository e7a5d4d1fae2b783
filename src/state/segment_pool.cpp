#include "state/segment_pool.h"

#include <cstring>

#include "state/atomic_field.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "state/memory.h"

namespace {

constexpr size_t kBlockSize = sizeof(SegmentNode) + ZORV_MAX_DATA;

}  // namespace

SegmentNode *SegmentNodeTake(int32_t id) {
    ChannelSlot &s = Slot(id);
    SegmentNode *node = s.nodeCache;
    if (node != nullptr) {
        s.nodeCache = node->pNext;
        Store(s.nNodeCache, s.nNodeCache - 1);
    } else {
        node = static_cast<SegmentNode *>(MemoryAlloc(kBlockSize));
        if (node == nullptr) return nullptr;
    }
    // Clears the node only, including the stale cache link; the payload room keeps its old bytes.
    std::memset(node, 0, sizeof *node);
    node->nChannel = id;
    return node;
}

void SegmentNodeGive(SegmentNode *node) {
    ChannelSlot &s = Slot(node->nChannel);
    if (s.nNodeCache >= ZORV_NODE_CACHE) {
        FreeAfterDataUnlock(node);
        return;
    }
    node->pNext = s.nodeCache;
    s.nodeCache = node;
    Store(s.nNodeCache, s.nNodeCache + 1);
}

uint32_t SegmentCacheCount(int32_t id) {
    return Load(Slot(id).nNodeCache);
}

uint8_t *SegmentPayloadRoom(SegmentNode *node) {
    return reinterpret_cast<uint8_t *>(node + 1);
}

void SegmentCacheRelease(ChannelSlot &s) {
    SegmentBlocksFree(s.nodeCache);
    s.nodeCache = nullptr;
    Store(s.nNodeCache, 0);
}

SegmentNode *SegmentBlocksAllocate(uint32_t count) {
    SegmentNode *chain = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        auto *block = static_cast<SegmentNode *>(MemoryAlloc(kBlockSize));
        if (block == nullptr) break;
        block->pNext = chain;
        chain = block;
    }
    return chain;
}

SegmentNode *SegmentCacheStock(int32_t id, SegmentNode *chain, uint32_t wanted) {
    AssertDataLocked();
    ChannelSlot &s = Slot(id);
    // ZORV_NODE_CACHE does not cap this loop. With `wanted` at 100 the list may reach 100, and
    // given nodes then go to the heap until it drops below 64.
    while (chain != nullptr && s.nNodeCache < wanted) {
        SegmentNode *next = chain->pNext;
        chain->pNext = s.nodeCache;
        s.nodeCache = chain;
        Store(s.nNodeCache, s.nNodeCache + 1);
        chain = next;
    }
    return chain;
}

void SegmentBlocksFree(SegmentNode *chain) {
    while (chain != nullptr) {
        SegmentNode *next = chain->pNext;
        MemoryFree(chain);
        chain = next;
    }
}
