#include "thread_name.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>

#include <cstring>
#endif

void PlatformNameThisThread(const char *name) {
#if defined(_WIN32)
    // Thread descriptions came with Windows 10 1607: looked up, so that the
    // DLL still loads on older systems, where threads stay unnamed.
    using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC proc =
        kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (proc == nullptr) return;
    wchar_t wide[kPlatformThreadNameChars + 1] = {};
    for (size_t i = 0; i < kPlatformThreadNameChars && name[i] != '\0'; ++i) {
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    }
    // Through void (*)(), the one cast between function types that GCC
    // accepts without a warning.
    reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc))(GetCurrentThread(), wide);
#elif defined(__linux__)
    // pthread_setname_np refuses a name past the limit: cut it here.
    char cut[kPlatformThreadNameChars + 1] = {};
    std::strncpy(cut, name, kPlatformThreadNameChars);
    pthread_setname_np(pthread_self(), cut);
#elif defined(__APPLE__)
    pthread_setname_np(name);
#else
    (void)name;
#endif
}
