// The operating system as the channel library sees it: threads, mutexes and
// sleeping. One implementation file per OS is picked by the build; nothing
// else in the library includes an OS header for these.
//
// Contract:
// - PlatformThreadStart runs routine(arg) on a new thread that is never
//   joined; it reports a 32-bit id that is unique within the process.
// - Mutexes are unnamed, start unowned and are NOT recursive: a thread must
//   never wait for a mutex that it already holds. Waiting has no time limit.
// - PlatformSleepMs sleeps at least the given number of milliseconds.
#pragma once

#include <cstdint>

using PlatformThreadRoutine = uint32_t (*)(void *arg);
struct PlatformMutex;

// Returns true and stores the new thread's id, or false when no thread could
// be started (then routine never runs and arg is untouched).
bool PlatformThreadStart(PlatformThreadRoutine routine, void *arg, uint32_t *threadId);

// Returns a new mutex, or nullptr when none could be created.
PlatformMutex *PlatformMutexCreate();
void PlatformMutexWait(PlatformMutex *mutex);
void PlatformMutexRelease(PlatformMutex *mutex);
void PlatformMutexClose(PlatformMutex *mutex);

void PlatformSleepMs(uint32_t ms);
