/* A program that uses the DLLs without import libraries: both are loaded with
 * LoadLibraryA, every function the headers declare and every name in each
 * export table is resolved with GetProcAddress by its plain name, data
 * crosses a loopback pair through the resolved pointers, and both DLLs are
 * unloaded again (the channels' worker threads keep ZORVAPIs.dll loaded until
 * they have left it). Both DLLs carry the library's version in a version
 * resource. Built with stdcall as the default, like
 * stdcall_default_test.c, so the PFN_ types must carry the convention. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "api_table.h"

/* main demands exactly as many named exports as this list holds, ten, so adding an export to
   ZORVAPIs.dll means adding its name here too. */
static const char *const kZorvNames[] = {
    "ZORV_Initialize",    "ZORV_DeInitialize", "ZORV_Set_Max_Channel_Number",
    "ZORV_GetZORVApiVer", "ZORV_Create",       "ZORV_Destroy",
    "ZORV_Status_Check",  "ZORV_Write",        "ZORV_Write_UrgentData",
    "ZORV_Read"};
/* A lower bound for main: a missing name fails, while further exports of PELUAPIs.dll beyond this
   list are accepted. */
static const char *const kPeluNames[] = {"PELU_Session_Write",
                                         "PELU_Session_Read",
                                         "PELU_Session_Check",
                                         "PELU_Session_Channel_ON",
                                         "PELU_Session_Channel_OFF",
                                         "AT",
                                         "RT",
                                         "PELU_Session_Close",
                                         "PELU_Session_Create_Custom",
                                         "PELU_Loopback_DefaultConfig",
                                         "PELU_Loopback_Create",
                                         "PELU_Loopback_FailWrites",
                                         "PELU_Loopback_FailReads",
                                         "PELU_Loopback_SetLinkQuality",
                                         "PELU_Loopback_SetSessionMode",
                                         "PELU_Loopback_SetPollInterval",
                                         "PELU_Loopback_SetImpairment",
                                         "PELU_Loopback_GetCounters",
                                         "PELU_Udp_DefaultOptions",
                                         "PELU_Udp_Listen",
                                         "PELU_Udp_ListenerPort",
                                         "PELU_Udp_Accept",
                                         "PELU_Udp_CloseListener",
                                         "PELU_Udp_Connect",
                                         "PELU_Udp_GetCounters",
                                         "PELU_Loopback_DefaultConfigEx",
                                         "PELU_Loopback_CreateEx",
                                         "PELU_Capture_Open",
                                         "PELU_Capture_Write",
                                         "PELU_Capture_Close",
                                         "PELU_Udp_ListenSecure",
                                         "PELU_Udp_ConnectSecure",
                                         "PELU_Udp_GetSecurityInfo",
                                         "PELU_Key_Generate",
                                         "PELU_Udp_SetListenerLimits",
                                         "PELU_Udp_GetPeerAddress",
                                         "PELU_Udp_GetPathInfo",
                                         "PELU_Udp_Rendezvous",
                                         "PELU_Udp_RendezvousVia",
                                         "PELU_Introducer_Start",
                                         "PELU_Introducer_Port",
                                         "PELU_Introducer_Stop"};

/* Every name of the module's export table resolves; returns how many there
 * are, or -1. */
static int ResolveExportTable(HMODULE module, const char *dll) {
    /* A handle from LoadLibraryA is the address where the image is mapped, so the relative
       addresses in its headers become pointers by adding base. */
    const BYTE *base = (const BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *dir =
        &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    /* -1 and not 0 marks failure, and main's two count checks both reject it. */
    if (dir->Size == 0) {
        fprintf(stderr, "%s has no export table\n", dll);
        return -1;
    }
    const IMAGE_EXPORT_DIRECTORY *exports =
        (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
    /* The name array holds relative addresses of strings, not pointers, hence the second addition
       of base inside the loop. Exports that have an ordinal but no name do not appear in it. */
    const DWORD *names = (const DWORD *)(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const char *name = (const char *)(base + names[i]);
        /* This goes from the table to the lookup, so it would accept a decorated name such as
           _ZORV_Read@16 too; ResolveNames, which starts from the plain names, is what catches
           that. */
        if (GetProcAddress(module, name) == NULL) {
            fprintf(stderr, "%s exports %s, but GetProcAddress does not find it\n", dll, name);
            return -1;
        }
    }
    return (int)exports->NumberOfNames;
}

static int ResolveNames(HMODULE module, const char *dll, const char *const *names, int count) {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        if (GetProcAddress(module, names[i]) == NULL) {
            fprintf(stderr, "%s: GetProcAddress(\"%s\") failed\n", dll, names[i]);
            /* Counting on instead of returning lets one run report every missing name. */
            ++failures;
        }
    }
    return failures;
}

/* Through void (*)(void), the generic function pointer type that casts to any
 * other without a warning. */
/* The DLL's version resource holds the library's version: 1.3.7.0, as
 * ZORV_GetZORVApiVer reports it (0x01030700). */
static int CheckVersionResource(HMODULE module, const char *dll) {
    char path[MAX_PATH];
    /* Asking for the path of the loaded module ties the check to the file that LoadLibraryA
       picked, not to another of the same name elsewhere on the search path. */
    if (GetModuleFileNameA(module, path, sizeof path) == 0) return 1;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    static char info[4096];
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    /* The order matters, as each call needs the result of the one before. A resource over 4096
       bytes is refused before it is read, so info cannot overflow. The query for the root block
       leaves fixed pointing into info, so it is valid while info keeps this content. */
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(path, 0, size, info) ||
        !VerQueryValueA(info, "\\", (void **)&fixed, &length) || length < sizeof *fixed) {
        fprintf(stderr, "%s has no version resource\n", dll);
        return 1;
    }
    if (fixed->dwFileVersionMS != 0x00010003u || fixed->dwFileVersionLS != 0x00070000u ||
        fixed->dwProductVersionMS != 0x00010003u || fixed->dwProductVersionLS != 0x00070000u) {
        fprintf(stderr, "%s says version %lx.%lx\n", dll, (unsigned long)fixed->dwFileVersionMS,
                (unsigned long)fixed->dwFileVersionLS);
        return 1;
    }
    return 0;
}

/* A name that is not found gives a null pointer here without any message; main guards against
   calling one by skipping the exchange when ResolveNames has counted a failure. */
#define RESOLVE(module, type, name) ((type)(void (*)(void))GetProcAddress((module), (name)))

/* True once Windows has unloaded the DLL (within about two seconds). */
static int Unloaded(const char *dll) {
    for (int i = 0; i < 200; ++i) {
        /* GetModuleHandleA takes no reference, so polling does not itself keep the DLL loaded. 200
           rounds of 10 ms give the two seconds. */
        if (GetModuleHandleA(dll) == NULL) return 1;
        Sleep(10);
    }
    return 0;
}

/* The C runtime calls main as cdecl, so the convention must be spelled out under the stdcall
   default. */
int __cdecl main(void) {
    HMODULE pelu = LoadLibraryA("PELUAPIs.dll");
    HMODULE zorv = LoadLibraryA("ZORVAPIs.dll");
    if (pelu == NULL || zorv == NULL) {
        fprintf(stderr, "LoadLibraryA failed: %lu\n", GetLastError());
        return 1;
    }
    int failures = 0;
    failures += ResolveNames(zorv, "ZORVAPIs.dll", kZorvNames,
                             (int)(sizeof kZorvNames / sizeof kZorvNames[0]));
    failures += ResolveNames(pelu, "PELUAPIs.dll", kPeluNames,
                             (int)(sizeof kPeluNames / sizeof kPeluNames[0]));
    failures += CheckVersionResource(zorv, "ZORVAPIs.dll");
    failures += CheckVersionResource(pelu, "PELUAPIs.dll");
    const int zorvExports = ResolveExportTable(zorv, "ZORVAPIs.dll");
    const int peluExports = ResolveExportTable(pelu, "PELUAPIs.dll");
    /* An exact match catches a stray export as well as a lost one. */
    if (zorvExports != (int)(sizeof kZorvNames / sizeof kZorvNames[0])) {
        fprintf(stderr, "ZORVAPIs.dll exports %d names\n", zorvExports);
        ++failures;
    }
    if (peluExports < (int)(sizeof kPeluNames / sizeof kPeluNames[0])) ++failures;

    const ApiTable api = {
        RESOLVE(zorv, PFN_ZORV_GetZORVApiVer, "ZORV_GetZORVApiVer"),
        RESOLVE(zorv, PFN_ZORV_Initialize, "ZORV_Initialize"),
        RESOLVE(zorv, PFN_ZORV_DeInitialize, "ZORV_DeInitialize"),
        RESOLVE(zorv, PFN_ZORV_Create, "ZORV_Create"),
        RESOLVE(zorv, PFN_ZORV_Write, "ZORV_Write"),
        RESOLVE(zorv, PFN_ZORV_Read, "ZORV_Read"),
        RESOLVE(zorv, PFN_ZORV_Status_Check, "ZORV_Status_Check"),
        RESOLVE(zorv, PFN_ZORV_Destroy, "ZORV_Destroy"),
        RESOLVE(pelu, PFN_PELU_Loopback_DefaultConfig, "PELU_Loopback_DefaultConfig"),
        RESOLVE(pelu, PFN_PELU_Loopback_Create, "PELU_Loopback_Create"),
        RESOLVE(pelu, PFN_PELU_Loopback_SetPollInterval, "PELU_Loopback_SetPollInterval"),
        RESOLVE(pelu, PFN_PELU_Session_Close, "PELU_Session_Close")};
    /* Any failure so far, a wrong version included, skips the exchange, since the table may hold
       null pointers. */
    if (failures == 0) failures += ExchangeOverLoopback(&api);

    /* From here on the pointers in api must not be called, as the code behind them may be
       unmapped. */
    if (!FreeLibrary(zorv) || !FreeLibrary(pelu)) ++failures;
    /* A successful FreeLibrary only drops a reference, and a worker may still hold ZORVAPIs.dll,
       so the unloading is polled for, up to about two seconds per DLL. */
    if (!Unloaded("ZORVAPIs.dll") || !Unloaded("PELUAPIs.dll")) {
        fprintf(stderr, "a DLL is still loaded after FreeLibrary\n");
        ++failures;
    }
    if (failures != 0) {
        fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    /* Both counts are real here: a -1 would have been counted as a failure above. */
    printf("loaded, resolved %d + %d exports by name, moved data, unloaded\n", zorvExports,
           peluExports);
    return 0;
}
