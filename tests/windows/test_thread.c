/* A thread for the tests built with stdcall as the default: mingw-w64's
 * Win32 declarations only link under the normal default, so the calls into
 * Windows live here, in a file built without -mrtd. */
#include <windows.h>

#include "api_table.h"

typedef struct ThreadStart {
    void(__cdecl *routine)(void *);
    void *arg;
} ThreadStart;

static DWORD WINAPI Trampoline(LPVOID raw) {
    ThreadStart start = *(ThreadStart *)raw;
    HeapFree(GetProcessHeap(), 0, raw);
    start.routine(start.arg);
    return 0;
}

void *__cdecl TestThreadStart(void(__cdecl *routine)(void *), void *arg) {
    ThreadStart *start = (ThreadStart *)HeapAlloc(GetProcessHeap(), 0, sizeof *start);
    if (start == NULL) return NULL;
    start->routine = routine;
    start->arg = arg;
    HANDLE thread = CreateThread(NULL, 0, Trampoline, start, 0, NULL);
    if (thread == NULL) HeapFree(GetProcessHeap(), 0, start);
    return thread;
}

void __cdecl TestThreadJoin(void *thread) {
    WaitForSingleObject((HANDLE)thread, INFINITE);
    CloseHandle((HANDLE)thread);
}
