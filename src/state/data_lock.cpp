#include "state/data_lock.h"

#include "state/library_state.h"

#ifdef ZORV_LOCK_CHECKS
#include <atomic>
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

void Acquired(std::atomic<const void *> &owner, PlatformMutex *mutex, const char *again) {
    if (owner.load() == &tThreadTag) LockRuleBroken(again);
    PlatformMutexWait(mutex);
    owner.store(&tThreadTag);
}

void Released(std::atomic<const void *> &owner, PlatformMutex *mutex) {
    owner.store(nullptr);
    PlatformMutexRelease(mutex);
}

}  // namespace

DataLock::DataLock() {
    if (gTableOwner.load() == &tThreadTag)
        LockRuleBroken("ghDataMutex taken with ghTableMutex held");
    Acquired(gDataOwner, ghDataMutex, "ghDataMutex taken twice");
}

DataLock::~DataLock() {
    Released(gDataOwner, ghDataMutex);
}

TableLock::TableLock() {
    if (gDataOwner.load() == &tThreadTag)
        LockRuleBroken("ghTableMutex taken with ghDataMutex held");
    Acquired(gTableOwner, ghTableMutex, "ghTableMutex taken twice");
}

TableLock::~TableLock() {
    Released(gTableOwner, ghTableMutex);
}

void AssertDataLocked() {
    if (gDataOwner.load() != &tThreadTag) LockRuleBroken("ghDataMutex not held");
}

#else

DataLock::DataLock() {
    PlatformMutexWait(ghDataMutex);
}

DataLock::~DataLock() {
    PlatformMutexRelease(ghDataMutex);
}

TableLock::TableLock() {
    PlatformMutexWait(ghTableMutex);
}

TableLock::~TableLock() {
    PlatformMutexRelease(ghTableMutex);
}

void AssertDataLocked() {}

#endif
