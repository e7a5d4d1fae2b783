// The two library mutexes as scoped locks, and the check that a function
// which needs ghDataMutex runs with it held.
//
// Every wait for ghDataMutex or ghTableMutex is the construction of one of
// these objects and every release its destruction, so a lock is always
// given back by the code that took it, on every path, and never across a
// sleep or a session read that happens outside the object's scope.
#pragma once

#include <cstdint>

// How a DataLock waits when it finds a queue: kMaySpin lets it spin for the
// lock first (ZORV_LOCK_SPIN_QUEUE); a send pass sleeps only, since a
// spinner takes the lock ahead of the waiters that sleep, and a pass that
// went first would keep the receive workers' acknowledgements waiting.
enum class DataLockWait { kMaySpin, kSleepOnly };

class DataLock {
  public:
    DataLock();
    explicit DataLock(DataLockWait wait);
    ~DataLock();
    DataLock(const DataLock &) = delete;
    DataLock &operator=(const DataLock &) = delete;
};

class TableLock {
  public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// Threads waiting for ghDataMutex in a DataLock right now.
int DataLockWaiters();

// Threads waiting for ghDataMutex from which on a send pass lets them go
// first: with every channel on one lock, a send worker that takes it at
// once while this many are queued adds segments faster than the receive
// workers (queued behind it) can acknowledge them, and the queue grows
// until the segments are sent again unacknowledged. Below it nothing
// changes; one busy channel has at most four threads that take the lock
// (two receive workers, a writer and a reader).
constexpr int ZORV_LOCK_BACKLOG = 8;
// At most this many 1 ms polls before a send pass takes the lock anyway.
constexpr int ZORV_LOCK_BACKLOG_POLLS = 250;

// Waiters ahead from which a thread that finds the lock taken spins for it
// before it sleeps, one such thread at a time. When every waiter sleeps, a
// released lock stays free until the kernel has run one of them: with 32 to
// 128 busy channels that was a fifth to a third of the time. One busy
// channel (four threads at most) never spins, so it costs no CPU there.
constexpr int ZORV_LOCK_SPIN_QUEUE = 4;
// The spin: a try of the lock every so many pauses, so many times (about
// 40 us on the machines measured, longer than most holds of the lock).
constexpr int ZORV_LOCK_SPIN_PAUSES = 16;
constexpr int ZORV_LOCK_SPIN_TRIES = 128;

// When ZORV_LOCK_BACKLOG or more threads wait for ghDataMutex, polls,
// sleeping 1 ms through `sleep`, until each of them has had its turn at the
// lock, at most ZORV_LOCK_BACKLOG_POLLS times. Returns the number of polls
// that slept. Called without the lock.
int WaitOutDataLockBacklog(void (*sleep)(uint32_t ms));

// Frees block once the calling thread releases ghDataMutex, which it holds
// now: the release takes the blocks given back during its hold and frees
// them without the lock. A free can make the heap give pages back to the
// system, and the next segments then fault them in again: system calls and
// page faults that, under the one lock, every channel would wait for. The
// block must be able to hold a pointer: its first bytes become the link.
void FreeAfterDataUnlock(void *block);

// Stops the process when the calling thread does not hold ghDataMutex. Active
// in debug, sanitizer and fuzzing builds (ZORV_LOCK_CHECKS); does nothing in
// release builds. Those builds also stop a thread that waits for a mutex it
// already holds, which would otherwise hang.
void AssertDataLocked();
