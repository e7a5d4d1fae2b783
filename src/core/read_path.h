// The read path: handing the peer's bytes to the application in order.
#pragma once

#include <cstdint>

// Loads the next in-order segment of recvList into pReadBuf, or leaves the
// read buffer empty (nReadLen 0). Caller holds ghDataMutex.
void FetchReadSegment(int32_t id);
