// The four packet senders. Each writes exactly one packet with one
// PELU_Session_Write and returns that call's result unchanged (negative: a
// session error). None retries or logs. Callers hold ghDataMutex.
#pragma once

#include <cstdint>

#include "protocol/packet.h"

// Sends a queued segment: its header as it stands (current Tick) and payload.
int __Send_Data(int32_t SID, uint8_t ChID, const SegmentNode *segment);
// Acknowledges the packet whose header is given: type + 64, DataLen 0, the
// rest of the header echoed.
int __Send_ACK(int32_t SID, uint8_t ChID, const PacketHeader &header);
int __Send_HEARTBIT(int32_t SID, uint8_t ChID);
int __Send_QUIT(int32_t SID, uint8_t ChID);
