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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/thread_name.h"

namespace {

// The routine and its argument, handed to the new thread on the heap because
// a Win32 thread routine has its own signature and calling convention.
// The thread also holds a reference to the module that contains this code:
// a worker that has reported its end is still running here for a moment,
// and a program may unload the DLL right after ZORV_Destroy returns.
struct ThreadStartBlock {
    PlatformThreadRoutine routine;
    void *arg;
    HMODULE module;
    char name[kPlatformThreadNameChars + 1];
};

DWORD WINAPI ThreadTrampoline(LPVOID raw) {
    ThreadStartBlock block = *static_cast<ThreadStartBlock *>(raw);
    std::free(raw);
    if (block.name[0] != '\0') PlatformNameThisThread(block.name);
    const DWORD result = block.routine(block.arg);
    // Releases the module and ends the thread in one call that does not
    // return into it.
    FreeLibraryAndExitThread(block.module, result);
}

}  // namespace

bool PlatformThreadStart(PlatformThreadRoutine routine, void *arg, const char *name,
                         uint32_t *threadId) {
    // malloc, not operator new: the C++ runtime's allocator brings exception
    // support, and with it GCC's thread layer, into the DLL.
    auto *block = static_cast<ThreadStartBlock *>(std::malloc(sizeof(ThreadStartBlock)));
    if (block == nullptr) return false;
    *block = ThreadStartBlock{routine, arg, nullptr, {}};
    if (name != nullptr) std::strncpy(block->name, name, kPlatformThreadNameChars);
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&ThreadTrampoline), &block->module)) {
        std::free(block);
        return false;
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, kPlatformThreadStackBytes, ThreadTrampoline, block,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (thread == nullptr) {
        FreeLibrary(block->module);
        std::free(block);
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

bool PlatformMutexTryWait(PlatformMutex *mutex) {
    return WaitForSingleObject(static_cast<HANDLE>(mutex), 0) == WAIT_OBJECT_0;
}

void PlatformMutexRelease(PlatformMutex *mutex) {
    ReleaseMutex(static_cast<HANDLE>(mutex));
}

void PlatformMutexClose(PlatformMutex *mutex) {
    if (mutex == nullptr) return;
    CloseHandle(static_cast<HANDLE>(mutex));
}

void PlatformSpinPause() {
    YieldProcessor();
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

// mingw-w64's libstdc++ turns printf and vsnprintf into mingw's own
// formatter, which needs the C runtime's start-up code (atexit) that
// ZORVAPIs.dll goes without; msvcrt.dll's functions need nothing.
void PlatformFormatV(char *out, size_t size, const char *format, va_list args) {
    // _vsnprintf leaves a cut result unterminated.
    _vsnprintf(out, size - 1, format, args);
    out[size - 1] = '\0';
}

int PlatformPrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = __ms_vprintf(format, args);
    va_end(args);
    return n;
}
