// POSIX threads, mutexes and sleeping behind platform.h.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/thread_name.h"

struct PlatformMutex {
    pthread_mutex_t handle;
};

namespace {

struct ThreadStartBlock {
    PlatformThreadRoutine routine;
    void *arg;
    char name[kPlatformThreadNameChars + 1];
};

// Ids count up from 1 because pthread_t is opaque and need not fit 32 bits; they stay unique until
// the counter wraps.
std::atomic<uint32_t> gNextThreadId{1};

void *ThreadTrampoline(void *raw) {
    ThreadStartBlock block = *static_cast<ThreadStartBlock *>(raw);
    delete static_cast<ThreadStartBlock *>(raw);
    if (block.name[0] != '\0') PlatformNameThisThread(block.name);
    block.routine(block.arg);
    return nullptr;
}

}  // namespace

bool PlatformThreadStart(PlatformThreadRoutine routine, void *arg, const char *name,
                         uint32_t *threadId) {
    auto *block = new (std::nothrow) ThreadStartBlock{routine, arg, {}};
    if (block == nullptr) return false;
    if (name != nullptr) std::strncpy(block->name, name, kPlatformThreadNameChars);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete block;
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, kPlatformThreadStackBytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, ThreadTrampoline, block);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete block;
        return false;
    }
    if (threadId != nullptr) *threadId = gNextThreadId.fetch_add(1);
    return true;
}

PlatformMutex *PlatformMutexCreate() {
    auto *mutex = new (std::nothrow) PlatformMutex;
    if (mutex == nullptr) return nullptr;
    if (pthread_mutex_init(&mutex->handle, nullptr) != 0) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

void PlatformMutexWait(PlatformMutex *mutex) {
    pthread_mutex_lock(&mutex->handle);
}

bool PlatformMutexTryWait(PlatformMutex *mutex) {
    // Any nonzero result, such as EBUSY for a mutex that is held, counts as not taken.
    return pthread_mutex_trylock(&mutex->handle) == 0;
}

void PlatformMutexRelease(PlatformMutex *mutex) {
    pthread_mutex_unlock(&mutex->handle);
}

void PlatformMutexClose(PlatformMutex *mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->handle);
    delete mutex;
}

void PlatformSleepMs(uint32_t ms) {
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left back into request, so the loop sleeps only the
    // rest; any other error ends it.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void PlatformSpinPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

void PlatformFormatV(char *out, size_t size, const char *format, va_list args) {
    std::vsnprintf(out, size, format, args);
}

int PlatformPrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vprintf(format, args);
    va_end(args);
    return n;
}
