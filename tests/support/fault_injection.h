// Fault injection through the library's two seams, memory and thread start.
// Linked into the test-support library only: the shipped library has the
// plain versions (src/state/memory.cpp, src/state/thread_start.cpp).
#pragma once

// After `successes` more allocations succeed, the next `failures` fail.
// MemoryFailAfter(0, 0) switches failures off.
void MemoryFailAfter(int successes, int failures);

// Allocations asked of the library's heap so far, failed ones included.
long MemoryAllocations();
// Blocks given back to the library's heap so far.
long MemoryFrees();

// The same for worker thread starts.
void ThreadStartFailAfter(int successes, int failures);
