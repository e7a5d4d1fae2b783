// One pass of the send worker over a sendList of N unacknowledged segments,
// in the mode-2 regime with the starting budget (180 a pass): what the
// worker does every 20 ms while the peer's acknowledgements are missing.
#include <benchmark/benchmark.h>

#include "bench_slot.h"
#include "transmit/send_worker.h"

namespace {

void NoSleep(uint32_t) {}

void BM_SendWalk(benchmark::State &state) {
    const BenchSlot slot;
    const int32_t id = slot.id;
    const auto n = static_cast<uint32_t>(state.range(0));
    QueueSegments(id, 0, n);
    SendWorkerState st = SendWorkerInit(id, NoSleep);
    // Settle into the steady cycle first: every segment sent at least once.
    for (uint32_t i = 0; i < n / 100 + 12; ++i) SendWalk(st, true, 0);
    const uint64_t before = RecordedPackets();
    for (auto _ : state) {
        const uint32_t sent = SendWalk(st, true, 0);
        benchmark::DoNotOptimize(sent);
        Store(Slot(id).nSentCount, 0);
    }
    state.counters["sent_per_pass"] =
        static_cast<double>(RecordedPackets() - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendWalk)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
