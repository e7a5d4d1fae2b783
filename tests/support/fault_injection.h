// Fault injection through the library's two seams, memory and thread start.
// Linked into the test-support library only: the shipped library has the
// plain versions (src/state/memory.cpp, src/state/thread_start.cpp).
#pragma once

// After `successes` more allocations succeed, the next `failures` fail.
// MemoryFailAfter(0, 0) switches failures off.
void MemoryFailAfter(int successes, int failures);

// The next `count` worker thread starts fail (0: none).
void ThreadStartFailNext(int count);
