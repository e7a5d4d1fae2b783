// The test versions of the library's seams (state/memory.h,
// state/thread_start.h): the plain heap and platform call, unless a test
// asked for failures.
#include "support/fault_injection.h"

#include <atomic>
#include <cstdlib>

#include "state/memory.h"
#include "state/thread_start.h"

namespace {

std::atomic<int> gSuccessesLeft{0};
std::atomic<int> gFailuresLeft{0};
std::atomic<int> gThreadStartFailures{0};

bool AllocationShouldFail() {
    if (gFailuresLeft.load(std::memory_order_relaxed) == 0) return false;
    if (gSuccessesLeft.load() > 0 && gSuccessesLeft.fetch_sub(1) > 0) return false;
    return gFailuresLeft.fetch_sub(1) > 0;
}

}  // namespace

void MemoryFailAfter(int successes, int failures) {
    gSuccessesLeft.store(successes);
    gFailuresLeft.store(failures);
}

void ThreadStartFailNext(int count) {
    gThreadStartFailures.store(count);
}

void *MemoryAlloc(size_t size) {
    if (AllocationShouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void MemoryFree(void *block) {
    std::free(block);
}

bool WorkerThreadStart(PlatformThreadRoutine routine, void *arg, uint32_t *threadId) {
    if (gThreadStartFailures.load() > 0 && gThreadStartFailures.fetch_sub(1) > 0) return false;
    return PlatformThreadStart(routine, arg, threadId);
}
