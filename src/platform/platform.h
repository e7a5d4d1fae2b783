// The operating system as the channel library sees it: threads, mutexes and
// sleeping. One implementation file per OS is picked by the build; nothing
// else in the library includes an OS header for these.
//
// Contract:
// - PlatformThreadStart runs routine(arg) on a new thread that is never
//   joined; it reports a 32-bit id that is unique within the process. The
//   thread's stack is reserved at kPlatformThreadStackBytes. The thread
//   carries `name` where the OS keeps thread names, for debuggers and
//   profilers (cut to kPlatformThreadNameChars).
// - Mutexes are unnamed, start unowned and are NOT recursive: a thread must
//   never wait for a mutex that it already holds. Waiting has no time limit.
// - PlatformSleepMs sleeps at least the given number of milliseconds.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/thread_name.h"

// The stack reserved for each thread: small, so that the largest channel
// table (4096 channels, two workers each) fits the address space of a 32-bit
// process (8192 x 128 KB = 1 GB). The workers' deepest use over the whole
// test suite is about 8 KB (14 KB under AddressSanitizer); the rest is room
// for the callbacks of a caller-supplied session, which run on these threads.
constexpr size_t kPlatformThreadStackBytes = 128 * 1024;

using PlatformThreadRoutine = uint32_t (*)(void *arg);
struct PlatformMutex;

// Returns true and stores the new thread's id, or false when no thread could
// be started (then routine never runs and arg is untouched).
bool PlatformThreadStart(PlatformThreadRoutine routine, void *arg, const char *name,
                         uint32_t *threadId);

// Returns a new mutex, or nullptr when none could be created.
PlatformMutex *PlatformMutexCreate();
void PlatformMutexWait(PlatformMutex *mutex);
// Takes the mutex if it is free right now; false, without waiting, if not.
bool PlatformMutexTryWait(PlatformMutex *mutex);
void PlatformMutexRelease(PlatformMutex *mutex);
void PlatformMutexClose(PlatformMutex *mutex);

void PlatformSleepMs(uint32_t ms);
// One pause of a spinning thread: tells the processor that it spins.
void PlatformSpinPause();
// The unit in which cores share memory, 64 bytes on x86-64 and most ARM64
// cores: data that different cores write belongs in different lines.
constexpr size_t kPlatformCacheLine = 64;

// Asks the processor to start loading the cache line at p, which the caller
// is about to write: a hint only, with no effect on what the program does.
inline void PlatformPrefetchForWrite(const void *p) {
    __builtin_prefetch(p, 1);
}

// Formatted output through the C runtime of the OS: like vsnprintf (out is
// always terminated, a longer result is cut; size > 0) and printf. On Windows
// these are msvcrt.dll's own, not the formatter mingw-w64 would link into the
// DLL with its start-up code.
void PlatformFormatV(char *out, size_t size, const char *format, va_list args);
__attribute__((format(printf, 3, 4))) inline void PlatformFormat(char *out, size_t size,
                                                                 const char *format, ...) {
    va_list args;
    va_start(args, format);
    PlatformFormatV(out, size, format, args);
    va_end(args);
}
int PlatformPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
