// Win32 threads, mutexes and sleeping behind platform.h.
//
// Mutexes are kernel mutex objects rather than critical sections because the
// library's contract only needs create / wait without limit / release /
// close, and a mutex handle fits the opaque PlatformMutex pointer as is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <new>

#include "platform/platform.h"

namespace {

// The routine and its argument, handed to the new thread on the heap because
// a Win32 thread routine has its own signature and calling convention.
struct ThreadStartBlock {
    PlatformThreadRoutine routine;
    void *arg;
};

DWORD WINAPI ThreadTrampoline(LPVOID raw) {
    ThreadStartBlock block = *static_cast<ThreadStartBlock *>(raw);
    delete static_cast<ThreadStartBlock *>(raw);
    return block.routine(block.arg);
}

}  // namespace

bool PlatformThreadStart(PlatformThreadRoutine routine, void *arg, uint32_t *threadId) {
    auto *block = new (std::nothrow) ThreadStartBlock{routine, arg};
    if (block == nullptr) return false;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ThreadTrampoline, block, 0, &id);
    if (thread == nullptr) {
        delete block;
        return false;
    }
    // Threads are never joined: the handle is not needed, and closing it does
    // not stop the thread.
    CloseHandle(thread);
    if (threadId != nullptr) *threadId = static_cast<uint32_t>(id);
    return true;
}

PlatformMutex *PlatformMutexCreate() {
    // Unnamed, and not owned by the creating thread.
    return static_cast<PlatformMutex *>(CreateMutexW(nullptr, FALSE, nullptr));
}

void PlatformMutexWait(PlatformMutex *mutex) {
    WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
}

void PlatformMutexRelease(PlatformMutex *mutex) {
    ReleaseMutex(static_cast<HANDLE>(mutex));
}

void PlatformMutexClose(PlatformMutex *mutex) {
    if (mutex == nullptr) return;
    CloseHandle(static_cast<HANDLE>(mutex));
}

void PlatformSleepMs(uint32_t ms) {
    // Sleep counts in clock ticks (15.6 ms by default) and may return up to a
    // tick early; the contract is "at least", so the rest is slept again.
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const long long needed = (static_cast<long long>(ms) * frequency.QuadPart + 999) / 1000;
    DWORD chunk = static_cast<DWORD>(ms);
    for (;;) {
        Sleep(chunk);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const long long left = needed - (now.QuadPart - start.QuadPart);
        if (left <= 0) return;
        chunk = static_cast<DWORD>((left * 1000 + frequency.QuadPart - 1) / frequency.QuadPart);
    }
}
