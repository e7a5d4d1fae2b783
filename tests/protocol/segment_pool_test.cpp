// Segment nodes as one block each from a per-channel cache: freed nodes are
// reused without the allocator, the cache keeps at most its bound, a node
// goes back to the channel it came from, and the release frees the cache.
#include "state/segment_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "protocol/segment_queue.h"
#include "support/fault_injection.h"
#include "support/library_fixture.h"
#include "support/packet_builder.h"

namespace {

class SegmentPoolTest : public PreparedSlotTest {
  protected:
    SegmentNode *Append(uint32_t low, uint16_t len = 100) {
        PacketHeader h = MakeHeader(ZORV_MSG_DATA);
        h.DataLen = len;
        h.Seq = {low, 0};
        const std::vector<uint8_t> payload = Bytes(len, static_cast<uint8_t>(low));
        SegmentNode *head =
            Locked([&] { return SendList_Append(h, id_, slot().sendList, payload.data()); });
        if (head != nullptr) slot().sendList = head;
        return head;
    }

    void Ack(uint32_t low) {
        slot().sendList = Locked([&] {
            return SendList_RemoveSeq(slot().sendList, id_, SeqNo{low, 0});
        });
    }
};

TEST_F(SegmentPoolTest, FreedNodesAreReusedWithoutTheAllocator) {
    ASSERT_NE(Append(0), nullptr);
    SegmentNode *first = slot().sendList;
    Ack(0);
    EXPECT_EQ(slot().nNodeCache, 1u);
    // With the allocator failing, the cached block still serves, payload and all.
    MemoryFailAfter(0, 100);
    ASSERT_NE(Append(1, ZORV_MAX_DATA), nullptr);
    EXPECT_EQ(slot().sendList, first);
    EXPECT_EQ(slot().sendList->pData, reinterpret_cast<uint8_t *>(first + 1));
    EXPECT_EQ(slot().sendList->Header.Seq.Low, 1u);
    EXPECT_EQ(slot().sendList->pNext, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(first->pData, first->pData + ZORV_MAX_DATA),
              Bytes(ZORV_MAX_DATA, 1));
    EXPECT_EQ(slot().nNodeCache, 0u);
    // Once the cache is empty a failure is a failure again.
    EXPECT_EQ(Append(2), nullptr);
    MemoryFailAfter(0, 0);
    EXPECT_EQ(slot().ListCount, 1u);
}

TEST_F(SegmentPoolTest, TheCacheKeepsAtMostItsBound) {
    const uint32_t made = ZORV_NODE_CACHE + 6;
    for (uint32_t low = 0; low < made; ++low) ASSERT_NE(Append(low), nullptr);
    for (uint32_t low = 0; low < made; ++low) Ack(low);
    EXPECT_EQ(slot().sendList, nullptr);
    EXPECT_EQ(slot().nNodeCache, ZORV_NODE_CACHE);
    MemoryFailAfter(0, 100);
    for (uint32_t low = 0; low < ZORV_NODE_CACHE; ++low) ASSERT_NE(Append(100 + low), nullptr);
    EXPECT_EQ(Append(500), nullptr) << "the bound, not more, was kept";
    MemoryFailAfter(0, 0);
}

// Beyond the cache a freed node goes back to the heap only once the lock is
// released, whichever way it left its list: the heap's own work (giving
// pages back to the system) must not stall the other channels.
TEST_F(SegmentPoolTest, NodesBeyondTheCacheAreFreedOnceTheLockIsReleased) {
    constexpr uint32_t kBeyond = 5;
    constexpr uint32_t kMade = ZORV_NODE_CACHE + kBeyond;
    struct Way {
        const char *name;
        std::function<void(uint32_t low)> queue;
        std::function<void(uint32_t low)> take;  // with the lock held
    };
    const Way ways[] = {
        {"acknowledged", [this](uint32_t low) { Append(low); },
         [this](uint32_t low) {
             slot().sendList = SendList_RemoveSeq(slot().sendList, id_, SeqNo{low, 0});
         }},
        {"read",
         [this](uint32_t low) {
             PacketHeader h = MakeHeader(ZORV_MSG_DATA);
             h.DataLen = 10;
             h.Seq = {low, 0};
             const std::vector<uint8_t> payload = Bytes(10);
             slot().recvList =
                 Locked([&] { return RecvList_Insert(h, id_, slot().recvList, payload.data()); });
         },
         [this](uint32_t) {
             uint8_t dest[ZORV_MAX_DATA];
             PacketHeader out{};
             slot().recvList = RecvList_Pop(slot().recvList, dest, &out);
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        SegmentCacheRelease(slot());
        for (uint32_t low = 0; low < kMade; ++low) way.queue(low);
        ASSERT_EQ(slot().nNodeCache, 0u);
        const long before = MemoryFrees();
        Locked([&] {
            for (uint32_t low = 0; low < kMade; ++low) way.take(low);
            EXPECT_EQ(MemoryFrees(), before) << "nothing freed with the lock held";
            return 0;
        });
        EXPECT_EQ(MemoryFrees() - before, static_cast<long>(kBeyond));
        EXPECT_EQ(slot().nNodeCache, ZORV_NODE_CACHE);
        EXPECT_EQ(slot().sendList, nullptr);
        EXPECT_EQ(slot().recvList, nullptr);
    }
}

TEST_F(SegmentPoolTest, ReceivedNodesGoBackToTheirChannelAndTheReleaseFreesTheCache) {
    PacketHeader h = MakeHeader(ZORV_MSG_DATA);
    h.DataLen = 20;
    const std::vector<uint8_t> payload = Bytes(20, 7);
    slot().recvList =
        Locked([&] { return RecvList_Insert(h, id_, slot().recvList, payload.data()); });
    ASSERT_NE(slot().recvList, nullptr);
    EXPECT_EQ(slot().recvList->nChannel, id_);
    uint8_t dest[ZORV_MAX_DATA];
    PacketHeader out{};
    slot().recvList = Locked([&] { return RecvList_Pop(slot().recvList, dest, &out); });
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + 20), payload);
    EXPECT_EQ(slot().nNodeCache, 1u);

    // A FIN has no payload pointer, though its block has the room.
    slot().sendList = Locked([&] { return __Queue_FIN(id_, slot().sendList); });
    ASSERT_NE(slot().sendList, nullptr);
    EXPECT_EQ(slot().sendList->pData, nullptr);
    EXPECT_EQ(slot().nNodeCache, 0u);

    slot().sendList =
        Locked([&] { return SendList_RemoveType(slot().sendList, ZORV_MSG_FIN, id_); });
    ASSERT_EQ(slot().nNodeCache, 1u);
    // The release frees the cached block (the sanitizer builds' leak check
    // would report it otherwise) and leaves the slot's cache empty.
    SlotRelease(id_);
    EXPECT_EQ(slot().nodeCache, nullptr);
    EXPECT_EQ(slot().nNodeCache, 0u);
}

}  // namespace
