// The test versions of the library's seams (state/memory.h,
// state/thread_start.h): the plain heap and platform call, unless a test
// asked for failures.
#include "support/fault_injection.h"

#include <atomic>
#include <cstdlib>

#include "state/memory.h"
#include "state/thread_start.h"

namespace {

// Lets `successes` more calls through, then fails the next `failures`.
class FaultCounter {
  public:
    void Arm(int successes, int failures) {
        successesLeft_.store(successes);
        failuresLeft_.store(failures);
    }
    // Armed with (2, 1), calls one and two return false, call three returns true, and later calls
    // return false again.
    bool ShouldFail() {
        // While no failures are armed, calls leave here without using up a success.
        if (failuresLeft_.load(std::memory_order_relaxed) == 0) return false;
        // Two threads may both load 1 here; fetch_sub hands the last success to one, and the other
        // goes on to take a failure.
        if (successesLeft_.load() > 0 && successesLeft_.fetch_sub(1) > 0) return false;
        return failuresLeft_.fetch_sub(1) > 0;
    }

  private:
    std::atomic<int> successesLeft_{0};
    std::atomic<int> failuresLeft_{0};
};

FaultCounter gAllocations;
FaultCounter gThreadStarts;
std::atomic<long> gAllocationsAsked{0};
std::atomic<long> gFrees{0};

}  // namespace

void MemoryFailAfter(int successes, int failures) {
    gAllocations.Arm(successes, failures);
}

void ThreadStartFailAfter(int successes, int failures) {
    gThreadStarts.Arm(successes, failures);
}

long MemoryAllocations() {
    return gAllocationsAsked.load();
}

void *MemoryAlloc(size_t size) {
    gAllocationsAsked.fetch_add(1, std::memory_order_relaxed);
    if (gAllocations.ShouldFail()) return nullptr;
    // malloc(0) may return null, which a caller could not tell from a failed allocation.
    return std::malloc(size == 0 ? 1 : size);
}

long MemoryFrees() {
    return gFrees.load();
}

void MemoryFree(void *block) {
    // Null gives back no block, so it is not counted.
    if (block != nullptr) gFrees.fetch_add(1, std::memory_order_relaxed);
    std::free(block);
}

bool WorkerThreadStart(PlatformThreadRoutine routine, void *arg, const char *name,
                       uint32_t *threadId) {
    // An injected failure returns before any thread exists, so routine never runs and threadId is
    // not written.
    if (gThreadStarts.ShouldFail()) return false;
    return PlatformThreadStart(routine, arg, name, threadId);
}
