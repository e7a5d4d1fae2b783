#include "state/data_lock.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "state/library_state.h"
#include "state/memory.h"

namespace {

// The counts of the queue at the lock, which every take that waits writes,
// on a line of their own: they shared one with the pointers to the table and
// to the mutex, which every piece of work reads, so each write cost the
// readers a miss, also inside the lock.
struct alignas(kPlatformCacheLine) DataLockQueue {
    std::atomic<int> waiters{0};
    // Takes of the lock that waited, so far (wrapping), so that a send pass
    // can tell when the threads it saw queued have had their turn.
    std::atomic<uint32_t> turns{0};
    std::atomic<bool> spinning{false};
};
DataLockQueue gQueue;

// Tries the lock every ZORV_LOCK_SPIN_PAUSES pauses, ZORV_LOCK_SPIN_TRIES
// times, unless another thread spins already; true once it has it.
bool SpinForData() {
    if (gQueue.spinning.exchange(true, std::memory_order_relaxed)) return false;
    bool taken = false;
    for (int t = 0; t < ZORV_LOCK_SPIN_TRIES && !taken; ++t) {
        for (int i = 0; i < ZORV_LOCK_SPIN_PAUSES; ++i) PlatformSpinPause();
        taken = PlatformMutexTryWait(ghDataMutex);
    }
    gQueue.spinning.store(false, std::memory_order_relaxed);
    return taken;
}

// What the holder of ghDataMutex gives back once it releases it, linked
// through each block's first bytes. Under ghDataMutex: only one thread
// holds it, so the list needs no thread-local storage (which would bring a
// thread runtime into the Windows DLL). On a line of its own, for the reason
// the queue's counts have one.
struct alignas(kPlatformCacheLine) FreedAfterUnlock {
    void *head = nullptr;
};
FreedAfterUnlock gFreed;

void ReleaseData() {
    void *block = gFreed.head;
    // Most holds free nothing: left unwritten, the line stays in the caches
    // of every core that reads it.
    if (block != nullptr) gFreed.head = nullptr;
    PlatformMutexRelease(ghDataMutex);
    while (block != nullptr) {
        void *next = nullptr;
        std::memcpy(&next, block, sizeof next);
        MemoryFree(block);
        block = next;
    }
}

// Counted so that a send pass can tell a queue at the lock. A lock found free
// is taken uncounted: it queued behind no one, and most takes (every idle
// pass) find it free, which would otherwise each write the counters' line.
void WaitForData(DataLockWait wait) {
    if (PlatformMutexTryWait(ghDataMutex)) return;
    const int ahead = gQueue.waiters.fetch_add(1, std::memory_order_relaxed);
    const bool spin = wait == DataLockWait::kMaySpin && ahead >= ZORV_LOCK_SPIN_QUEUE;
    if (!spin || !SpinForData()) PlatformMutexWait(ghDataMutex);
    gQueue.waiters.fetch_sub(1, std::memory_order_relaxed);
    gQueue.turns.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int DataLockWaiters() {
    return gQueue.waiters.load(std::memory_order_relaxed);
}

uint32_t BacklogPollMs(uint32_t left, uint32_t done, uint32_t slept, uint32_t previous) {
    if (done == 0) return std::clamp<uint32_t>(previous * 2, 1, ZORV_LOCK_BACKLOG_POLL_MAX_MS);
    // Rounded up: a poll that ends just short of the last turn costs a wake.
    const uint64_t ms = (uint64_t{left} * slept + done - 1) / done;
    return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 1, ZORV_LOCK_BACKLOG_POLL_MAX_MS));
}

int WaitOutDataLockBacklog(void (*sleep)(uint32_t ms)) {
    const int queued = DataLockWaiters();
    if (queued < ZORV_LOCK_BACKLOG) return 0;
    // Only the threads queued now go first. Those that queue later must not
    // hold the pass back: with hundreds of channels there is always a
    // queue, and every pass would wait out the bound.
    const uint32_t start = gQueue.turns.load(std::memory_order_relaxed);
    const uint32_t until = start + static_cast<uint32_t>(queued);
    int polls = 0;
    uint32_t slept = 0, poll = 1;
    for (;;) {
        const uint32_t now = gQueue.turns.load(std::memory_order_relaxed);
        const auto left = static_cast<int32_t>(until - now);
        if (left <= 0 || slept >= ZORV_LOCK_BACKLOG_WAIT_MS) break;
        // The first poll has no rate to go by.
        if (polls > 0) poll = BacklogPollMs(static_cast<uint32_t>(left), now - start, slept, poll);
        poll = std::min(poll, ZORV_LOCK_BACKLOG_WAIT_MS - slept);
        sleep(poll);
        slept += poll;
        ++polls;
    }
    return polls;
}

DataLock::DataLock() : DataLock(DataLockWait::kMaySpin) {}

void FreeAfterDataUnlock(void *block) {
    AssertDataLocked();
    std::memcpy(block, &gFreed.head, sizeof gFreed.head);
    gFreed.head = block;
}

#ifdef ZORV_LOCK_CHECKS
#include <cstdio>
#include <cstdlib>

namespace {

// A thread is known by the address of its own instance of this tag.
thread_local const char tThreadTag = 0;
std::atomic<const void *> gDataOwner{nullptr};
std::atomic<const void *> gTableOwner{nullptr};

[[noreturn]] void LockRuleBroken(const char *what) {
    std::fprintf(stderr, "ZORVAPIs lock rule broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void Acquired(std::atomic<const void *> &owner, void (*wait)(), const char *again) {
    if (owner.load() == &tThreadTag) LockRuleBroken(again);
    wait();
    owner.store(&tThreadTag);
}

void Released(std::atomic<const void *> &owner, void (*release)()) {
    owner.store(nullptr);
    release();
}

}  // namespace

DataLock::DataLock(DataLockWait wait) {
    if (gTableOwner.load() == &tThreadTag)
        LockRuleBroken("ghDataMutex taken with ghTableMutex held");
    if (gDataOwner.load() == &tThreadTag) LockRuleBroken("ghDataMutex taken twice");
    WaitForData(wait);
    gDataOwner.store(&tThreadTag);
}

DataLock::~DataLock() {
    Released(gDataOwner, ReleaseData);
}

TableLock::TableLock() {
    if (gDataOwner.load() == &tThreadTag)
        LockRuleBroken("ghTableMutex taken with ghDataMutex held");
    Acquired(
        gTableOwner, [] { PlatformMutexWait(ghTableMutex); }, "ghTableMutex taken twice");
}

TableLock::~TableLock() {
    Released(gTableOwner, [] { PlatformMutexRelease(ghTableMutex); });
}

void AssertDataLocked() {
    if (gDataOwner.load() != &tThreadTag) LockRuleBroken("ghDataMutex not held");
}

#else

DataLock::DataLock(DataLockWait wait) {
    WaitForData(wait);
}

DataLock::~DataLock() {
    ReleaseData();
}

TableLock::TableLock() {
    PlatformMutexWait(ghTableMutex);
}

TableLock::~TableLock() {
    PlatformMutexRelease(ghTableMutex);
}

void AssertDataLocked() {}

#endif
