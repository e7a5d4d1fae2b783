/*
 * Supplies a hand-prepared channel slot whose packets end in a recording callback instead of a
 * network. The first BenchSlot initialises the library and creates the one session that later
 * slots share. Each slot is prepared before the lock is taken and released after it is dropped,
 * and the list helpers work on it in between.
 */
#include "bench_slot.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "protocol/segment_queue.h"
#include "state/segment_pool.h"
#include "support/prepared_slot.h"

namespace {

std::atomic<uint64_t> gPackets{0};
uint8_t gLastPacket[ZORV_PACKET_BUF];

int RecordWrite(void *, unsigned char, const char *data, int length) {
    // The buffer holds ZORV_PACKET_BUF bytes, so length must not exceed that. Returning length
    // reports the packet as written in full.
    std::memcpy(gLastPacket, data, static_cast<size_t>(length));
    gPackets.fetch_add(1, std::memory_order_relaxed);
    return length;
}

int NothingToRead(void *, unsigned char, char *, int, unsigned int) {
    return PELU_ER_READ_TIMEOUT;
}

int Session() {
    static const int sid = [] {
        PELU_SessionOps ops{};
        ops.Write = RecordWrite;
        ops.Read = NothingToRead;
        ZORV_Initialize();
        return PELU_Session_Create_Custom(&ops, nullptr);
    }();
    return sid;
}

int32_t PrepareEstablishedSlot() {
    const int32_t id = PrepareSlot(Session(), 5);
    if (id >= 0) EstablishSlot(id);  // the session's default mode is 2
    return id;
}

}  // namespace

BenchSlot::BenchSlot() : id(PrepareEstablishedSlot()) {
    lock_.emplace();
}

void BenchSlot::Relock() const {
    lock_.reset();
    lock_.emplace();
}

BenchSlot::~BenchSlot() {
    // The lock must go first, so that SlotRelease runs without this object holding it. A negative
    // id means preparation failed and there is no slot to release.
    lock_.reset();
    if (id >= 0) SlotRelease(id);
}

uint64_t RecordedPackets() {
    return gPackets.load();
}

PacketHeader DataHeader(uint32_t seq, uint16_t length) {
    PacketHeader h = MakeHeader(ZORV_MSG_DATA);
    h.DataLen = length;
    h.Seq = SeqNo{seq, 0};
    return h;
}

const uint8_t *Payload() {
    static const std::vector<uint8_t> payload(ZORV_MAX_DATA, 0xA5);
    return payload.data();
}

void QueueSegments(int32_t id, uint32_t first, uint32_t count) {
    ChannelSlot &s = Slot(id);
    for (uint32_t i = 0; i < count; ++i) {
        s.sendList = SendList_Append(DataHeader(first + i), id, s.sendList, Payload());
    }
    // The next number to send follows the queued ones: first 0 and count 100 queue 0..99 and leave
    // 100 here.
    s.SendSeq = SeqNo{first + count, 0};
}

void ClearRecvList(int32_t id) {
    ChannelSlot &s = Slot(id);
    while (s.recvList != nullptr) {
        // The link is read before the node is given back, since the node may not be touched
        // afterwards.
        SegmentNode *next = s.recvList->pNext;
        SegmentNodeGive(s.recvList);
        s.recvList = next;
    }
    Store(s.nRecvQueueBytes, 0);
}

void RemoveRecvNode(int32_t id, uint32_t seq) {
    ChannelSlot &s = Slot(id);
    SegmentNode *prev = nullptr;
    for (SegmentNode *node = s.recvList; node != nullptr; prev = node, node = node->pNext) {
        if (node->Header.Seq.Low != seq) continue;
        if (prev == nullptr) {
            s.recvList = node->pNext;
        } else {
            prev->pNext = node->pNext;
        }
        // Removing the last node moves the tail to its predecessor, or to null when the list is
        // now empty.
        if (s.recvTail == node) s.recvTail = prev;
        Store(s.nRecvQueueBytes, Load(s.nRecvQueueBytes) - node->Header.DataLen);
        SegmentNodeGive(node);
        return;
    }
}
