/* The exported functions that the Windows tests call, held as pointers of
 * the headers' PFN_ types: filled from the import libraries (the functions'
 * own addresses) or from GetProcAddress. */
#ifndef ZORV_TESTS_API_TABLE_H
#define ZORV_TESTS_API_TABLE_H

#include <PELUAPIs.h>
#include <ZORVAPIs.h>

typedef struct ApiTable {
    PFN_ZORV_GetZORVApiVer GetZORVApiVer;
    PFN_ZORV_Initialize Initialize;
    PFN_ZORV_DeInitialize DeInitialize;
    PFN_ZORV_Create Create;
    PFN_ZORV_Write Write;
    PFN_ZORV_Read Read;
    PFN_ZORV_Status_Check StatusCheck;
    PFN_ZORV_Destroy Destroy;
    PFN_PELU_Loopback_DefaultConfig LoopbackDefaultConfig;
    PFN_PELU_Loopback_Create LoopbackCreate;
    PFN_PELU_Loopback_SetPollInterval LoopbackSetPollInterval;
    PFN_PELU_Session_Close SessionClose;
} ApiTable;

/* Calls through a pointer or an import with the stack pointer read before
 * and after: a callee of another calling convention than the caller assumes
 * leaves it moved (the tests are built with stdcall as the default, where a
 * cdecl callee pops nothing). Counts a mismatch in *failures. */
#define ZORV_BALANCED(failures, call)                                        \
    do {                                                                     \
        void *esp_before_;                                                   \
        void *esp_after_;                                                    \
        __asm__ volatile("movl %%esp, %0" : "=r"(esp_before_)::"memory");    \
        call;                                                                \
        __asm__ volatile("movl %%esp, %0" : "=r"(esp_after_)::"memory");     \
        if (esp_before_ != esp_after_) {                                     \
            fprintf(stderr, "stack pointer moved by %d bytes in: %s\n",      \
                    (int)((char *)esp_after_ - (char *)esp_before_), #call); \
            ++*(failures);                                                   \
        }                                                                    \
    } while (0)

/* A thread that runs routine(arg), and waiting for its end (test_thread.c).
 * Returns NULL when no thread could be started. */
void *__cdecl TestThreadStart(void(__cdecl *routine)(void *), void *arg);
void __cdecl TestThreadJoin(void *thread);

/* Opens channel 1 on both ends of a loopback pair, moves a message each way,
 * checks the status record, closes both ends at once and de-initialises.
 * Prints what went wrong; returns the number of failures. */
int ExchangeOverLoopback(const ApiTable *api);

#endif
