/* Built as C: the public headers compile without C++, the public record has
 * the size and offsets that callers rely on, and the library links and
 * answers from C. */
#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <stddef.h>
#include <stdio.h>

_Static_assert(sizeof(ChannelStatus) == 12, "ChannelStatus is 12 bytes");
_Static_assert(offsetof(ChannelStatus, nMissedHeartbeats) == 0, "field order");
_Static_assert(offsetof(ChannelStatus, nHeartbeatLimit) == 2, "field order");
_Static_assert(offsetof(ChannelStatus, nSendQueueBytes) == 4, "field order");
_Static_assert(offsetof(ChannelStatus, nRecvQueueBytes) == 8, "field order");
_Static_assert(sizeof(SessionInfo) == 64, "SessionInfo is 64 bytes");

int main(void) {
    if (ZORV_GetZORVApiVer() != 0x01030700) {
        fprintf(stderr, "unexpected version %x\n", (unsigned)ZORV_GetZORVApiVer());
        return 1;
    }
    if (ZORV_DeInitialize() != ZORV_ER_NOT_INITIALIZED) return 1;
    return 0;
}
