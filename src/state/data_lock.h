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
// At most this many milliseconds of polls before a send pass takes the lock
// anyway.
constexpr uint32_t ZORV_LOCK_BACKLOG_WAIT_MS = 250;
// The longest single poll. Each poll is a wake of the send worker: with 128
// busy channels some 300 threads queue at the lock and a pass waits about
// 10 ms for them, ten wakes in polls of 1 ms. Polls sized to the turns left
// take the pass past its queue in two or three, and it goes on no later than
// one such poll after its queue has gone.
constexpr uint32_t ZORV_LOCK_BACKLOG_POLL_MAX_MS = 8;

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
// sleeping through `sleep`, until each of them has had its turn at the lock,
// for at most ZORV_LOCK_BACKLOG_WAIT_MS in all. Returns the number of polls
// that slept. Called without the lock.
int WaitOutDataLockBacklog(void (*sleep)(uint32_t ms));

// The next poll of that wait, in ms: the time that the `left` turns still to
// come take at the rate of the `done` turns seen in the `slept` ms so far,
// from 1 to ZORV_LOCK_BACKLOG_POLL_MAX_MS. Twice the last poll (`previous`)
// while no turn has been seen, since the rate is then unknown.
uint32_t BacklogPollMs(uint32_t left, uint32_t done, uint32_t slept, uint32_t previous);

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
