// Heap in use, for the tests that check memory is given back (glibc only).
// Sanitizer allocators keep freed memory in quarantine: there the figure says
// nothing about leaks (LeakSanitizer reports those at exit instead).
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_HEAP_QUARANTINED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORV_HEAP_QUARANTINED 1
#endif
#endif

#ifdef ZORV_HEAP_QUARANTINED
inline constexpr bool kHeapComparable = false;
#else
inline constexpr bool kHeapComparable = true;
#endif

inline size_t HeapInUse() {
    return mallinfo2().uordblks;
}
