/*
 * Forwards to the C heap; a zero size asks for one byte, so a null result means the allocation
 * failed.
 */
#include "state/memory.h"

#include <cstdlib>

void *MemoryAlloc(size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void MemoryFree(void *block) {
    std::free(block);
}
