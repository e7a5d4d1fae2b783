// Thread names, for debuggers, profilers and `top -H`. Both libraries
// compile this one file into themselves, each for its own threads.
#pragma once

#include <cstddef>

// Linux keeps 15 characters of a thread's name; longer names are cut.
constexpr size_t kPlatformThreadNameChars = 15;

// Names the calling thread where the OS keeps thread names, and does nothing
// elsewhere. The thread names itself because macOS allows nothing else.
void PlatformNameThisThread(const char *name);
