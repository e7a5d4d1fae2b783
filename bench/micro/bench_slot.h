// A library with one channel slot prepared by hand (tests/support), without
// worker threads, on a caller-supplied session that records the last packet
// written and counts them, so one list operation or one send walk can be
// timed alone.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/packet.h"
#include "state/data_lock.h"
#include "state/library_state.h"

// Initialises the library once and prepares a fresh slot that looks
// established in session mode 2 (nBurst 180), released again at the end of
// its scope. ghDataMutex is held meanwhile, as the library's own callers
// hold it around list operations and walks.
class BenchSlot {
  public:
    BenchSlot();
    ~BenchSlot();
    BenchSlot(const BenchSlot &) = delete;
    BenchSlot &operator=(const BenchSlot &) = delete;

    // Releases ghDataMutex and takes it again: nodes given back beyond the
    // channel's cache are freed at a release, and a loop that gives nodes
    // back must let that happen (outside its timed part) or grow the heap.
    void Relock() const;

    const int32_t id;

  private:
    mutable std::optional<DataLock> lock_;
};

// Packets written to the recording session so far.
uint64_t RecordedPackets();

// A DATA header with the given sequence number and payload length.
PacketHeader DataHeader(uint32_t seq, uint16_t length = ZORV_MAX_DATA);
// A payload of ZORV_MAX_DATA bytes.
const uint8_t *Payload();

// Appends `count` DATA segments with sequence numbers first, first + 1, ...
void QueueSegments(int32_t id, uint32_t first, uint32_t count);
// Frees every node of the slot's recvList.
void ClearRecvList(int32_t id);
// Unlinks and frees the recvList node with sequence number seq (the
// benchmarks' own walk, not the library's).
void RemoveRecvNode(int32_t id, uint32_t seq);
