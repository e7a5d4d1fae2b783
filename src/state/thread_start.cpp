/*
 * Passes the request to the platform layer and returns its result unchanged.
 */
#include "state/thread_start.h"

bool WorkerThreadStart(PlatformThreadRoutine routine, void *arg, uint32_t *threadId) {
    return PlatformThreadStart(routine, arg, threadId);
}
