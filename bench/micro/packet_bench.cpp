// The packet codec and the DATA sender.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_slot.h"
#include "protocol/packet_senders.h"
#include "protocol/segment_queue.h"

namespace {

void BM_EncodeHeader(benchmark::State &state) {
    PacketHeader h = DataHeader(12345);
    uint8_t out[ZORV_HEADER_SIZE];
    for (auto _ : state) {
        // Makes the compiler treat h as possibly changed, so the encoding can't be worked out
        // ahead of the loop. The sequence number also moves on each time, so successive headers
        // differ.
        benchmark::DoNotOptimize(h);
        EncodeHeader(h, out);
        benchmark::DoNotOptimize(out);
        ++h.Seq.Low;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeHeader);

void BM_DecodeHeader(benchmark::State &state) {
    uint8_t wire[ZORV_HEADER_SIZE];
    EncodeHeader(DataHeader(12345), wire);
    PacketHeader h{};
    for (auto _ : state) {
        // The wire bytes are encoded once before the loop; marking them here keeps the decoder
        // from being reduced to a known answer.
        benchmark::DoNotOptimize(wire);
        const bool ok = DecodeHeader(wire, sizeof wire, &h);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeHeader);

// One DATA packet built and handed to a caller-supplied session that copies
// it: the whole cost of one transmission below the send walk.
void BM_SendData(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    ChannelSlot &s = Slot(id);
    const auto length = static_cast<uint16_t>(state.range(0));
    // One segment is queued and stays at the head, so each pass sends the same packet again and
    // list work stays out of the timing. Payload() holds ZORV_MAX_DATA bytes, which covers both
    // lengths registered below.
    s.sendList = SendList_Append(DataHeader(7, length), id, s.sendList, Payload());
    for (auto _ : state) {
        const int r = __Send_Data(s.SID, s.ChID, s.sendList);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendData)->Arg(64)->Arg(ZORV_MAX_DATA);

// The yardstick: copying one segment's payload.
void BM_Memcpy(benchmark::State &state) {
    uint8_t to[ZORV_MAX_DATA];
    for (auto _ : state) {
        std::memcpy(to, Payload(), ZORV_MAX_DATA);
        benchmark::DoNotOptimize(to);
        // Forces the copied bytes to count as written to memory; otherwise repeated identical
        // copies could be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * ZORV_MAX_DATA);
}
BENCHMARK(BM_Memcpy);

}  // namespace
