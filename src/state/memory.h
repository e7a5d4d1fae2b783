// Every allocation of the library goes through here. The library links the
// plain heap (state/memory.cpp); the tests link a version that can make the
// n-th allocation fail (tests/support/fault_injection.cpp), so they can
// check that nothing is lost or leaked.
#pragma once

#include <cstddef>

void *MemoryAlloc(size_t size);
void MemoryFree(void *block);
