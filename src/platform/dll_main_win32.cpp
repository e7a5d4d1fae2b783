// The DLL's load hook. The library does no work when Windows loads or unloads
// it: everything is set up by ZORV_Initialize and given up by
// ZORV_DeInitialize, so the hook only reports success.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
