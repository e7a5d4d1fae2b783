// The segment lists at queue lengths 10 to 100 000. Each case times only the
// operation named (manual timing); setting the list up and taking it down
// again is left out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "bench_slot.h"
#include "protocol/segment_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void Lengths(benchmark::internal::Benchmark *b) {
    for (int n : {10, 100, 1000, 10000, 100000}) b->Arg(n);
    b->UseManualTime();
}

void DrainSendList(int32_t id) {
    ChannelSlot &s = Slot(id);
    while (s.sendList != nullptr)
        s.sendList = SendList_RemoveSeq(s.sendList, id, s.sendList->Header.Seq);
}

// Appending until the list holds N segments.
void BM_SendList_Append(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    ChannelSlot &s = Slot(id);
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        const auto t = Clock::now();
        for (uint32_t i = 0; i < n; ++i)
            s.sendList = SendList_Append(DataHeader(i), id, s.sendList, Payload());
        state.SetIterationTime(Since(t));
        DrainSendList(id);
        slot.Relock();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendList_Append)->Apply(Lengths);

// Acknowledgements in order: each removes the head of an N-segment list.
void BM_SendList_RemoveSeq_Head(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    ChannelSlot &s = Slot(id);
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        QueueSegments(id, 0, n);
        const auto t = Clock::now();
        for (uint32_t i = 0; i < n; ++i)
            s.sendList = SendList_RemoveSeq(s.sendList, id, SeqNo{i, 0});
        state.SetIterationTime(Since(t));
        slot.Relock();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendList_RemoveSeq_Head)->Apply(Lengths);

// The acknowledgement of the newest segment while every older one is still
// queued (their first transmissions were lost): a scan of the whole list.
void BM_SendList_RemoveSeq_Tail(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    ChannelSlot &s = Slot(id);
    const auto n = static_cast<uint32_t>(state.range(0));
    QueueSegments(id, 0, n);
    for (auto _ : state) {
        const auto t = Clock::now();
        s.sendList = SendList_RemoveSeq(s.sendList, id, SeqNo{n - 1, 0});
        state.SetIterationTime(Since(t));
        s.sendList = SendList_Append(DataHeader(n - 1), id, s.sendList, Payload());
        slot.Relock();
    }
    state.SetItemsProcessed(state.iterations());
    DrainSendList(id);
}
BENCHMARK(BM_SendList_RemoveSeq_Tail)->Apply(Lengths);

// Segments arriving in order until N are queued unread.
void BM_RecvList_Insert_InOrder(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    ChannelSlot &s = Slot(id);
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        const auto t = Clock::now();
        for (uint32_t i = 0; i < n; ++i)
            s.recvList = RecvList_Insert(DataHeader(i), id, s.recvList, Payload());
        state.SetIterationTime(Since(t));
        ClearRecvList(id);
        slot.Relock();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecvList_Insert_InOrder)->Apply(Lengths);

// A retransmission filling a hole at a random place among N queued
// segments (every other one missing).
void BM_RecvList_Insert_OutOfOrder(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    ChannelSlot &s = Slot(id);
    const auto n = static_cast<uint32_t>(state.range(0));
    for (uint32_t i = 0; i < n; ++i)
        s.recvList = RecvList_Insert(DataHeader(2 * i), id, s.recvList, Payload());
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> hole(0, n - 2);
    for (auto _ : state) {
        const uint32_t seq = 2 * hole(rng) + 1;
        const auto t = Clock::now();
        s.recvList = RecvList_Insert(DataHeader(seq), id, s.recvList, Payload());
        state.SetIterationTime(Since(t));
        RemoveRecvNode(id, seq);
        slot.Relock();
    }
    state.SetItemsProcessed(state.iterations());
    ClearRecvList(id);
}
BENCHMARK(BM_RecvList_Insert_OutOfOrder)->Apply(Lengths);

// Reading: taking N segments off the head into the read buffer.
void BM_RecvList_Pop(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    ChannelSlot &s = Slot(id);
    const auto n = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> dest(ZORV_MAX_DATA);
    for (auto _ : state) {
        for (uint32_t i = 0; i < n; ++i)
            s.recvList = RecvList_Insert(DataHeader(i), id, s.recvList, Payload());
        PacketHeader h{};
        const auto t = Clock::now();
        while (s.recvList != nullptr) s.recvList = RecvList_Pop(s.recvList, dest.data(), &h);
        state.SetIterationTime(Since(t));
        benchmark::DoNotOptimize(dest.data());
        slot.Relock();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecvList_Pop)->Apply(Lengths);

}  // namespace
