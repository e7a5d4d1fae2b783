// How the library starts its worker threads. The library links the plain
// platform call (state/thread_start.cpp); the tests link a version that can
// make the next starts fail (tests/support/fault_injection.cpp).
#pragma once

#include <cstdint>

#include "platform/platform.h"

bool WorkerThreadStart(PlatformThreadRoutine routine, void *arg, const char *name,
                       uint32_t *threadId);
