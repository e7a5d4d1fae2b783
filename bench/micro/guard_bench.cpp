// Exported calls on different channels from as many threads at once: every
// call counts itself in and out of its channel's guard, so guards that share
// a cache line make the threads of unrelated channels wait for each other.
#include <ZORVAPIs.h>
#include <benchmark/benchmark.h>

namespace {

void BM_StatusCheckOwnChannel(benchmark::State &state) {
    static const int initialised = ZORV_Initialize();
    benchmark::DoNotOptimize(initialised);
    // Neighbouring ids: their guards and slots sit side by side in the table.
    const auto id = static_cast<int32_t>(state.thread_index());
    ChannelStatus status{};
    for (auto _ : state) {
        // An unused slot: the call counts in, finds no channel and counts out.
        benchmark::DoNotOptimize(ZORV_Status_Check(id, &status));
    }
}
BENCHMARK(BM_StatusCheckOwnChannel)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
