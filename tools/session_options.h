// What `listen` and `send` share: the channel, the session and time limits.
#pragma once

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

// "ZORV_ER_TIMEOUT (-10007)" and the like, for messages.
std::string DescribeResult(int result);
