/*
 * Wraps malloc and free, with two atomic counters that make HeapAlloc return null on demand.
 */
#include "core/heap.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> gSuccessesLeft{0};
std::atomic<int> gFailuresLeft{0};

// After HeapFailAfter(2, 1), two calls use up the successes, the third fails, and later ones
// succeed.
bool ShouldFail() {
    if (gFailuresLeft.load(std::memory_order_relaxed) == 0) return false;
    if (gSuccessesLeft.load() > 0 && gSuccessesLeft.fetch_sub(1) > 0) return false;
    return gFailuresLeft.fetch_sub(1) > 0;
}
}  // namespace

void *HeapAlloc(size_t size) {
    if (ShouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void HeapFree(void *block) {
    std::free(block);
}

void HeapFailAfter(int successes, int failures) {
    gSuccessesLeft.store(successes);
    gFailuresLeft.store(failures);
}
