// The introducer service: one UDP socket and a thread that answers
// REGISTERs from an IntroducerTable, so two peers behind NATs learn each
// other's public endpoint. It never sees keys or session data.
#pragma once

#include <cstdint>

#include "PELUAPIs.h"

namespace pelu::udp {

// An introducer id >= 0, or PELU_ER_ADDRESS / PELU_ER_SOCKET /
// PELU_ER_OUT_OF_MEMORY.
int StartIntroducer(const char *bindAddress, std::uint16_t port, PELU_LogFunction log, void *user);
// The bound port, or PELU_ER_INVALID_ARGUMENT for an unknown id.
int IntroducerPort(int id);
// Stops the thread and closes the socket. 0 or PELU_ER_INVALID_ARGUMENT.
int StopIntroducer(int id);

}  // namespace pelu::udp
