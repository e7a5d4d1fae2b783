// The four functions that frame the library's life.
#include <cstdint>
#include <cstdlib>

#include "ZORVAPIs.h"
#include "core/open_close.h"
#include "state/channel_guard.h"
#include "state/library_state.h"
#include "state/memory.h"
#include "state/trace.h"

namespace {

void CloseMutexes() {
    PlatformMutexClose(ghDataMutex);
    PlatformMutexClose(ghTableMutex);
    ghDataMutex = nullptr;
    ghTableMutex = nullptr;
}

// The blocks under the two tables, which start at the first cache line in
// them: calloc promises less alignment than their records ask for.
void *gChannelsBlock = nullptr;
void *gGuardsBlock = nullptr;

// count zeroed records of size bytes, starting on a cache line; the block to
// free in *block. The size is checked before it is computed, so a table too
// large for the address space fails here instead of wrapping.
void *CallocLineAligned(size_t count, size_t size, void **block) {
    const size_t lines = (count * size + kPlatformCacheLine - 1) / kPlatformCacheLine;
    *block = count != 0 && size > SIZE_MAX / count ? nullptr
                                                   : std::calloc(lines + 1, kPlatformCacheLine);
    if (*block == nullptr) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(*block);
    return reinterpret_cast<void *>((at + kPlatformCacheLine - 1) & ~(kPlatformCacheLine - 1));
}

void FreeTable() {
    std::free(gChannelsBlock);
    std::free(gGuardsBlock);
    gChannelsBlock = gGuardsBlock = nullptr;
    gChannels = nullptr;
    gChannelGuards = nullptr;
}

}  // namespace

extern "C" ZORV_API int ZORV_Initialize(void) {
    if (Load(gbInitialized) != 0) return ZORV_ER_ALREADY_INITIALIZED;
    ghTableMutex = PlatformMutexCreate();
    ghDataMutex = ghTableMutex != nullptr ? PlatformMutexCreate() : nullptr;
    if (ghDataMutex == nullptr) {
        TraceLog(0, "[ZORV_Initialize] Error: Create Mutex failed!");
        CloseMutexes();
        return ZORV_ER_MUTEX_CREATE_FAILED;
    }
    gnMaxChannel = gnRequestedChannels;
    gChannels = static_cast<ChannelSlot *>(
        CallocLineAligned(gnMaxChannel, sizeof(ChannelSlot), &gChannelsBlock));
    gChannelGuards = static_cast<ChannelGuard *>(
        CallocLineAligned(gnMaxChannel, sizeof(ChannelGuard), &gGuardsBlock));
    if (gChannels == nullptr || gChannelGuards == nullptr) {
        FreeTable();
        CloseMutexes();
        return ZORV_ER_OUT_OF_MEMORY;
    }
    Store(gbInitialized, 1);
    ReadDebugSwitch();
    return static_cast<int>(gnMaxChannel);
}

extern "C" ZORV_API int ZORV_DeInitialize(void) {
    if (Load(gbInitialized) == 0) return ZORV_ER_NOT_INITIALIZED;
    // Workers of a channel still open use the table: stop them first.
    for (uint32_t i = 0; i < gnMaxChannel; ++i) {
        if (Load(gChannels[i].bInUse) != 0) ChannelClose(static_cast<int32_t>(i));
    }
    FreeTable();
    CloseMutexes();
    Store(gbInitialized, 0);
    return 0;
}

extern "C" ZORV_API int ZORV_Set_Max_Channel_Number(uint32_t count) {
    if (count > ZORV_MAX_CHANNEL_LIMIT) return ZORV_ER_INVALID_ARGUMENT;
    if (count == 0) return 0;
    gnRequestedChannels = count;
    // The table in use keeps its size until it is de-initialised.
    if (Load(gbInitialized) == 0) gnMaxChannel = count;
    return static_cast<int>(count);
}

extern "C" ZORV_API int ZORV_GetZORVApiVer(void) {
    return static_cast<int>(ZORV_API_VERSION);
}
