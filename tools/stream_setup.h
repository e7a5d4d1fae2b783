// What `listen` and `send` share: the channel, the session and time limits.
#pragma once

#include <PELUAPIs.h>

#include <cstdint>
#include <string>

namespace CLI {
class App;
}

struct StreamOptions {
    unsigned channel = 1;
    unsigned mode = 2;
    unsigned connectTimeoutMs = 10000;  // waiting for the peer's session and channel
    unsigned peerTimeoutMs = 10000;     // silence after which the session ends
    bool progress = false;
};

// Adds the shared options to a subcommand.
void AddStreamOptions(CLI::App &command, StreamOptions &options);

// The UDP session options that the stream options ask for.
PELU_UdpOptions UdpSessionOptions(const StreamOptions &options);

// Initialises the library and opens the channel on session sid. Returns
// kExitOk with *channel set, or the exit code after a message (the library
// is then de-initialised and the session closed).
int OpenChannel(int sid, const StreamOptions &options, int *channel);

// "ZORV_ER_TIMEOUT (-10007)" and the like, for messages.
std::string DescribeResult(int result);
