/*
 * Passes each thread start straight to the platform, neither retrying nor tracing failures.
 */
#include "state/thread_start.h"

bool WorkerThreadStart(PlatformThreadRoutine routine, void *arg, const char *name,
                       uint32_t *threadId) {
    return PlatformThreadStart(routine, arg, name, threadId);
}
