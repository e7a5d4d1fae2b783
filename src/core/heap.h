// Every allocation of the library goes through here, so tests can make the
// n-th allocation fail and check that nothing is lost or leaked.
#pragma once

#include <cstddef>

void *HeapAlloc(size_t size);
void HeapFree(void *block);

// Fault injection for tests: after `successes` more allocations succeed, the
// next `failures` fail. HeapFailAfter(0, 0) switches failures off.
void HeapFailAfter(int successes, int failures);
