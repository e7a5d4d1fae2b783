// Feeds arbitrary datagrams into the receive path of an established channel
// and reads the channel in between, without threads: the slot is prepared by
// hand the way the unit tests prepare one, and the fuzzer plays the receive
// worker by calling RecvHandleRead for each datagram.
//
// Input: records of [u16 little-endian control][datagram bytes]. The low 11
// bits of the control give the datagram's length (capped at 1400 and at what
// is left of the input); the top 5 bits pick an action after the datagram is
// fed (see kReadSizes and Act).
//
// Oracle: a shadow model of the DATA and urgent segments that were fed
// (first copy per sequence number wins; numbers below the reader's position
// or beyond the receive window are ignored). After every step recvList must hold only fed segments
// with their exact payloads, in ascending order; the receive byte counter must match recvList plus
// the unread rest of the read buffer; the sendList counters must match the sendList; and every byte
// ZORV_Read hands out must be the next byte of the shadow stream. Any violation traps.
#include <PELUAPIs.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "ZORVAPIs.h"
#include "protocol/packet.h"
#include "protocol/recv_worker.h"
#include "state/library_state.h"
#include "support/prepared_slot.h"

namespace {

constexpr size_t kMaxDatagram = 1400;
constexpr uint32_t kSeqLowMax = 0xF0000000u;

// Read sizes for actions 1..20: around segment boundaries and beyond.
constexpr uint32_t kReadSizes[] = {0,    1,    2,    3,    7,    19,   20,   100,  640,  1279,
                                   1280, 1281, 1300, 2559, 2560, 2561, 4000, 6400, 9999, 65536};
constexpr uint32_t kReadActions = sizeof kReadSizes / sizeof kReadSizes[0];
// Write sizes for the write actions (ordinary and urgent).
constexpr int32_t kWriteSizes[] = {1, 700, 1280, 3000};

int gSid = -1;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Outgoing packets must be whole packets of at most one segment.
int SessionWrite(void *, unsigned char, const char *data, int length) {
    Check(data != nullptr && length >= ZORV_HEADER_SIZE &&
          length <= ZORV_HEADER_SIZE + ZORV_MAX_DATA);
    return length;
}

int SessionRead(void *, unsigned char, char *, int, unsigned int) {
    return PELU_ER_READ_TIMEOUT;
}

uint64_t Key(const SeqNo &s) {
    return (static_cast<uint64_t>(s.High) << 32) | s.Low;
}

// Counting order of sequence numbers, written out independently of the
// library's own SeqIncrement.
uint64_t NextKey(uint64_t key) {
    uint32_t low = static_cast<uint32_t>(key);
    uint32_t high = static_cast<uint32_t>(key >> 32);
    if (low < kSeqLowMax) {
        ++low;
    } else {
        low = 0;
        ++high;
    }
    return (static_cast<uint64_t>(high) << 32) | low;
}

uint32_t U32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Where a number stands in counting order; numbers that counting never
// produces have no place.
bool CountingIndex(uint64_t key, uint64_t *index) {
    const auto low = static_cast<uint32_t>(key);
    if (low > kSeqLowMax) return false;
    *index = (key >> 32) * (uint64_t{kSeqLowMax} + 1) + low;
    return true;
}

// Whether key is at most ZORV_RECV_WINDOW - 1 numbers past base.
bool InWindow(uint64_t key, uint64_t base) {
    uint64_t k = 0, b = 0;
    return CountingIndex(key, &k) && CountingIndex(base, &b) && k >= b && k - b < ZORV_RECV_WINDOW;
}

// What the reader should see: every stored segment by number, and the
// reader's position (segment `cur`, `off` bytes of it handed out).
struct Shadow {
    std::map<uint64_t, std::vector<uint8_t>> segments;
    uint64_t cur = 0;
    size_t off = 0;

    // The first number whose bytes the reader has not started on.
    uint64_t ReadPoint() const { return off > 0 ? NextKey(cur) : cur; }

    // recvSeq: the channel's next number to read as the datagram arrives. A
    // segment beyond the receive window from it is dropped unacknowledged,
    // so a later copy of that number, with other bytes, may be the one kept.
    void Feed(const uint8_t *packet, size_t n, uint64_t recvSeq) {
        if (n < static_cast<size_t>(ZORV_HEADER_SIZE)) return;
        if (U32(packet) != ZORV_MAGIC) return;
        const uint8_t type = packet[4];
        if (type != ZORV_MSG_DATA && type != ZORV_MSG_URGENT_DATA) return;
        const size_t len = static_cast<size_t>(packet[6] | (packet[7] << 8));
        if (len > static_cast<size_t>(ZORV_MAX_DATA) || len > n - ZORV_HEADER_SIZE) return;
        const uint64_t key = (static_cast<uint64_t>(U32(packet + 12)) << 32) | U32(packet + 8);
        if (key < ReadPoint() || !InWindow(key, recvSeq)) return;
        segments.emplace(
            key, std::vector<uint8_t>(packet + ZORV_HEADER_SIZE, packet + ZORV_HEADER_SIZE + len));
    }

    // The library handed out these bytes: each must be the next of the stream.
    void Consume(const uint8_t *bytes, size_t n) {
        for (size_t i = 0; i < n;) {
            auto it = segments.find(cur);
            Check(it != segments.end());
            if (off < it->second.size()) {
                Check(bytes[i] == it->second[off]);
                ++off;
                ++i;
            } else {
                cur = NextKey(cur);
                off = 0;
            }
        }
    }

    // Bytes that are ready in order, and the empty segments among them (each
    // may end a read attempt early).
    void Ready(size_t *bytes, size_t *empties) const {
        *bytes = 0;
        *empties = 0;
        uint64_t key = cur;
        size_t at = off;
        for (auto it = segments.find(key); it != segments.end(); it = segments.find(key)) {
            if (it->second.empty()) ++*empties;
            *bytes += it->second.size() - at;
            at = 0;
            key = NextKey(key);
        }
    }
};

struct Run {
    int32_t id = -1;
    Shadow shadow;
    bool ended = false;  // the worker would have exited
};

void CheckSlot(const Run &run) {
    const ChannelSlot &s = Slot(run.id);
    uint64_t queued = 0;
    bool first = true;
    uint64_t last = 0;
    for (const SegmentNode *n = s.recvList; n != nullptr; n = n->pNext) {
        const PacketHeader &h = n->Header;
        Check(h.MsgType == ZORV_MSG_DATA || h.MsgType == ZORV_MSG_URGENT_DATA);
        Check(h.DataLen <= ZORV_MAX_DATA);
        const uint64_t key = Key(h.Seq);
        Check(first || key > last);
        first = false;
        last = key;
        auto it = run.shadow.segments.find(key);
        Check(it != run.shadow.segments.end());
        Check(it->second.size() == h.DataLen);
        Check(h.DataLen == 0 || std::memcmp(it->second.data(), n->pData, h.DataLen) == 0);
        queued += h.DataLen;
    }
    Check(s.nReadPos <= s.nReadLen && s.nReadLen <= ZORV_MAX_DATA);
    queued += static_cast<uint64_t>(s.nReadLen - s.nReadPos);
    Check(Load(s.nRecvQueueBytes) == queued);

    uint32_t count = 0;
    uint64_t sendBytes = 0;
    const SegmentNode *prev = nullptr;
    for (const SegmentNode *n = s.sendList; n != nullptr; prev = n, n = n->pNext) {
        ++count;
        sendBytes += n->Header.DataLen;
        Check(n->pNext != nullptr || s.sendTail == n);
        Check(n->pPrev == prev);
    }
    Check(Load(s.ListCount) == count);
    Check(Load(s.nSendQueueBytes) == sendBytes);
}

bool IsReadCode(int r) {
    return r == ZORV_ER_TIMEOUT || r == ZORV_ER_END_OF_DATA || r == ZORV_ER_CHANNEL_STOPPED;
}

// One ZORV_Read without waiting; returns its result after checking it.
int ReadOnce(Run &run, uint32_t size) {
    std::vector<char> buf(size);
    const int r = ZORV_Read(run.id, buf.data(), size, 0);
    if (r > 0) {
        Check(static_cast<uint32_t>(r) <= size);
        run.shadow.Consume(reinterpret_cast<const uint8_t *>(buf.data()), static_cast<size_t>(r));
    } else {
        Check(IsReadCode(r));
    }
    CheckSlot(run);
    return r;
}

// An acknowledgement that the library processed must leave no segment of
// that number on the sendList.
void CheckAcked(const Run &run, const uint8_t *packet, size_t n) {
    if (n < static_cast<size_t>(ZORV_HEADER_SIZE) || U32(packet) != ZORV_MAGIC) return;
    if (packet[4] != ZORV_MSG_DATA_ACK && packet[4] != ZORV_MSG_URGENT_DATA_ACK) return;
    const size_t len = static_cast<size_t>(packet[6] | (packet[7] << 8));
    if (len > static_cast<size_t>(ZORV_MAX_DATA) || len > n - ZORV_HEADER_SIZE) return;
    const uint64_t key = (static_cast<uint64_t>(U32(packet + 12)) << 32) | U32(packet + 8);
    for (const SegmentNode *s = Slot(run.id).sendList; s != nullptr; s = s->pNext) {
        Check(s->Header.MsgType == ZORV_MSG_FIN || Key(s->Header.Seq) != key);
    }
}

void Act(Run &run, unsigned action, uint32_t salt) {
    if (action == 0) return;
    if (action <= kReadActions) {
        ReadOnce(run, kReadSizes[action - 1]);
        return;
    }
    const unsigned w = action - kReadActions - 1;  // 0..10
    if (w < 8) {
        // Data of our own on the sendList, so acknowledgements find something.
        const int32_t size = kWriteSizes[w % 4];
        std::vector<char> data(static_cast<size_t>(size), static_cast<char>(salt));
        if (w < 4) {
            Check(ZORV_Write(run.id, data.data(), size) == size);
        } else {
            ZORV_Write_UrgentData(ZORV_URGENT_GUARD, run.id, data.data(), size);
        }
    } else {
        ChannelStatus status{};
        Check(ZORV_Status_Check(run.id, &status) == 0);
        Check(status.nRecvQueueBytes == Load(Slot(run.id).nRecvQueueBytes));
        Check(status.nHeartbeatLimit == 10);
    }
    CheckSlot(run);
}

// After the input: everything that is ready in order must come out.
void Drain(Run &run) {
    size_t ready = 0;
    size_t empties = 0;
    run.shadow.Ready(&ready, &empties);
    size_t misses = 0;
    while (true) {
        const int r = ReadOnce(run, 4096);
        size_t left = 0;
        size_t e = 0;
        run.shadow.Ready(&left, &e);
        if (r > 0) continue;
        if (run.ended) break;  // a gap after the end stops the reader
        if (left == 0) break;
        // Only a ready empty segment may end an attempt with nothing copied.
        Check(r == ZORV_ER_TIMEOUT && ++misses <= empties + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Invalid packets are reported on standard output; keep it quiet.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    PELU_SessionOps ops{};
    ops.Write = SessionWrite;
    ops.Read = SessionRead;
    gSid = PELU_Session_Create_Custom(&ops, nullptr);
    Check(gSid >= 0);
    ZORV_Set_Max_Channel_Number(4);
    Check(ZORV_Initialize() == 4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Run run;
    run.id = PrepareSlot(gSid, 5);
    Check(run.id >= 0);
    EstablishSlot(run.id);

    size_t at = 0;
    while (at + 2 <= size && !run.ended) {
        const unsigned control = static_cast<unsigned>(data[at] | (data[at + 1] << 8));
        at += 2;
        size_t n = control & 0x07FFu;
        if (n > kMaxDatagram) n = kMaxDatagram;
        if (n > size - at) n = size - at;
        // An exact-size copy, so a read past the datagram is caught.
        std::vector<uint8_t> packet(data + at, data + at + n);
        at += n;
        run.shadow.Feed(packet.data(), n, Key(Slot(run.id).RecvSeq));
        const uint8_t none = 0;
        if (RecvHandleRead(run.id, static_cast<int>(n), n > 0 ? packet.data() : &none)) {
            RecvWorkerExit(run.id);
            run.ended = true;
        }
        CheckSlot(run);
        if (!run.ended) CheckAcked(run, packet.data(), n);
        const unsigned action = control >> 11;
        if (!run.ended || (action >= 1 && action <= kReadActions)) {
            Act(run, action, static_cast<uint32_t>(at));
        }
    }
    Drain(run);
    SlotRelease(run.id);
    return 0;
}
