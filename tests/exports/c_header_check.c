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
_Static_assert(offsetof(SessionInfo, Mode) == 0, "the mode is byte 0");

/* The session library's records are the same on 32- and 64-bit Linux and on
 * 32-bit Windows. They are pinned field by field because the platforms align
 * 8-byte members differently (4 on 32-bit Linux, 8 on Windows), which would
 * shift any field placed after a lone 4-byte one. */
_Static_assert(sizeof(PELU_LinkImpairment) == 40, "PELU_LinkImpairment is 40 bytes");
_Static_assert(offsetof(PELU_LinkImpairment, lossRate) == 0, "field order");
_Static_assert(offsetof(PELU_LinkImpairment, duplicateRate) == 8, "field order");
_Static_assert(offsetof(PELU_LinkImpairment, reorderRate) == 16, "field order");
_Static_assert(offsetof(PELU_LinkImpairment, delayMs) == 24, "field order");
_Static_assert(offsetof(PELU_LinkImpairment, jitterMs) == 28, "field order");
_Static_assert(offsetof(PELU_LinkImpairment, bandwidthBytesPerSec) == 32, "field order");
_Static_assert(offsetof(PELU_LinkImpairment, queueLimitBytes) == 36, "field order");

_Static_assert(sizeof(PELU_LoopbackConfig) == 96, "PELU_LoopbackConfig is 96 bytes");
_Static_assert(offsetof(PELU_LoopbackConfig, aToB) == 0, "field order");
_Static_assert(offsetof(PELU_LoopbackConfig, bToA) == 40, "field order");
_Static_assert(offsetof(PELU_LoopbackConfig, seed) == 80, "field order");
_Static_assert(offsetof(PELU_LoopbackConfig, sessionMode) == 84, "field order");
_Static_assert(offsetof(PELU_LoopbackConfig, linkQuality) == 88, "field order");
_Static_assert(offsetof(PELU_LoopbackConfig, pollIntervalMs) == 92, "field order");
/* Later fields are added behind capturePath, never inside base. */
_Static_assert(offsetof(PELU_LoopbackConfigEx, structSize) == 0, "structSize comes first");
_Static_assert(offsetof(PELU_LoopbackConfigEx, capturePath) ==
                   offsetof(PELU_LoopbackConfigEx, base) + sizeof(PELU_LoopbackConfig),
               "capturePath follows base");

_Static_assert(sizeof(PELU_LinkCounters) == 40, "PELU_LinkCounters is 40 bytes");
_Static_assert(offsetof(PELU_LinkCounters, sent) == 0, "field order");
_Static_assert(offsetof(PELU_LinkCounters, delivered) == 8, "field order");
_Static_assert(offsetof(PELU_LinkCounters, dropped) == 16, "field order");
_Static_assert(offsetof(PELU_LinkCounters, duplicated) == 24, "field order");
_Static_assert(offsetof(PELU_LinkCounters, reordered) == 32, "field order");

_Static_assert(sizeof(PELU_UdpOptions) == 16, "PELU_UdpOptions is 16 bytes");
_Static_assert(offsetof(PELU_UdpOptions, sessionMode) == 0, "field order");
_Static_assert(offsetof(PELU_UdpOptions, peerTimeoutMs) == 4, "field order");
_Static_assert(offsetof(PELU_UdpOptions, keepaliveMs) == 8, "field order");
_Static_assert(offsetof(PELU_UdpOptions, pollIntervalMs) == 12, "field order");

_Static_assert(sizeof(PELU_UdpCounters) == 48, "PELU_UdpCounters is 48 bytes");
_Static_assert(offsetof(PELU_UdpCounters, datagramsSent) == 0, "field order");
_Static_assert(offsetof(PELU_UdpCounters, datagramsReceived) == 8, "field order");
_Static_assert(offsetof(PELU_UdpCounters, droppedForeign) == 16, "field order");
_Static_assert(offsetof(PELU_UdpCounters, droppedMalformed) == 24, "field order");
_Static_assert(offsetof(PELU_UdpCounters, droppedQueueFull) == 32, "field order");
_Static_assert(offsetof(PELU_UdpCounters, droppedSendBusy) == 40, "field order");

/* A table of seven callbacks, one pointer each, in declaration order. */
#define ZORV_FN_SIZE sizeof(void (*)(void))
_Static_assert(sizeof(PELU_SessionOps) == 7 * ZORV_FN_SIZE, "PELU_SessionOps is 7 pointers");
_Static_assert(offsetof(PELU_SessionOps, Write) == 0 * ZORV_FN_SIZE, "field order");
_Static_assert(offsetof(PELU_SessionOps, Read) == 1 * ZORV_FN_SIZE, "field order");
_Static_assert(offsetof(PELU_SessionOps, Check) == 2 * ZORV_FN_SIZE, "field order");
_Static_assert(offsetof(PELU_SessionOps, ChannelOn) == 3 * ZORV_FN_SIZE, "field order");
_Static_assert(offsetof(PELU_SessionOps, ChannelOff) == 4 * ZORV_FN_SIZE, "field order");
_Static_assert(offsetof(PELU_SessionOps, LinkQuality) == 5 * ZORV_FN_SIZE, "field order");
_Static_assert(offsetof(PELU_SessionOps, PollInterval) == 6 * ZORV_FN_SIZE, "field order");

int main(void) {
    if (ZORV_GetZORVApiVer() != 0x01030700) {
        fprintf(stderr, "unexpected version %x\n", (unsigned)ZORV_GetZORVApiVer());
        return 1;
    }
    if (ZORV_DeInitialize() != ZORV_ER_NOT_INITIALIZED) return 1;
    return 0;
}
