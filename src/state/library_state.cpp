// The library's global state.
#include "state/library_state.h"

#include <cstdio>

int32_t gbInitialized = 0;
uint32_t gnMaxChannel = ZORV_DEFAULT_CHANNELS;
uint32_t gnRequestedChannels = ZORV_DEFAULT_CHANNELS;
PlatformMutex *ghTableMutex = nullptr;
PlatformMutex *ghDataMutex = nullptr;
ChannelSlot *gChannels = nullptr;
uint8_t gbDebugMode = 0;
uint8_t gbUrgentMode = 0;
int32_t gnCongestionState = 0;

// Looks in the current working directory, and only whether the file opens counts, not its
// contents. Without it gbDebugMode keeps its value, so this never switches debug mode off.
void ReadDebugSwitch() {
    std::FILE *marker = std::fopen("notimeout", "rb");
    if (marker == nullptr) return;
    Store(gbDebugMode, 1);
    std::fputs("ZORV_DebugMode ON\n", stdout);
    std::fflush(stdout);
    std::fclose(marker);
}
