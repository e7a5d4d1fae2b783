/*
 * Keeps a table of library calls in progress and a thread that aborts the process when one
 * overruns its deadline. A CallWatch object adds its entry when constructed and removes it when
 * destroyed, so the guarded call has to run within that object's scope. The mutex lets calling
 * threads change the table while the watchdog scans it. CallWatchStop joins the thread, so it must
 * follow CallWatchStart.
 */
#include "stress/call_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
    const char *name;
    int id;
    Clock::time_point deadline;
    Clock::time_point start;
};

std::mutex gMutex;
std::condition_variable gWake;
std::map<uint64_t, Call> gCalls;
uint64_t gNext = 1;
bool gStop = false;
uint64_t gSeed = 0;
std::thread gThread;

void Watch() {
    std::unique_lock<std::mutex> lock(gMutex);
    while (!gStop) {
        // The wait releases gMutex so that calls can register meanwhile. A timeout, a notify and a
        // spurious wake-up all lead to the same scan, so an overrun is noticed up to about 200 ms
        // late.
        gWake.wait_for(lock, std::chrono::milliseconds(200));
        const auto now = Clock::now();
        for (const auto &[token, call] : gCalls) {
            if (now <= call.deadline) continue;
            std::fprintf(stderr,
                         "zorv_stress: %s on channel %d has not returned after %.1f s, past its "
                         "limit of %.1f s (seed %llu)\n",
                         call.name, call.id,
                         std::chrono::duration<double>(now - call.start).count(),
                         std::chrono::duration<double>(call.deadline - call.start).count(),
                         static_cast<unsigned long long>(gSeed));
            std::fflush(stderr);
            std::abort();
        }
    }
}

}  // namespace

void CallWatchStart(uint64_t seed) {
    gSeed = seed;
    gStop = false;
    gThread = std::thread(Watch);
}

void CallWatchStop() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gStop = true;
    }
    gWake.notify_all();
    gThread.join();
}

CallWatch::CallWatch(const char *call, int id, double limitSeconds) {
    const auto now = Clock::now();
    const auto limit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    std::lock_guard<std::mutex> lock(gMutex);
    // A fresh token keys each entry, because several threads may have the same call open on the
    // same channel.
    token_ = gNext++;
    gCalls.emplace(token_, Call{call, id, now + limit, now});
}

CallWatch::~CallWatch() {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.erase(token_);
}
