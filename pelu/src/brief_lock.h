// Taking a mutex that is only ever held for short stretches (a copy of a
// datagram, a swap of two vectors): some tries first, a pause apart, before
// sleeping in the kernel. A thread asleep on such a mutex costs whoever
// releases it a wake, a system call, and for a channel queue that thread is
// often a pusher holding its caller's lock, which every channel waits for.
// A pusher asleep there stalls them all the same.
#pragma once

#include <mutex>

namespace pelu {

// About 4 us on the machines measured: longer than the holds, far shorter
// than a sleep and a wake.
inline constexpr int kBriefLockTries = 200;

inline void CpuPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// Locks `lock`, which does not own its mutex yet.
inline void LockBriefly(std::unique_lock<std::mutex> &lock) {
    for (int i = 0; i < kBriefLockTries; ++i) {
        if (lock.try_lock()) return;
        CpuPause();
    }
    lock.lock();
}

}  // namespace pelu
