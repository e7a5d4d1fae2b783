// `--rendezvous NAME --via HOST:PORT` on listen and send, and
// `zorvcat introduce PORT`: peers behind NATs meet through an introducer.
#pragma once

#include <PELUAPIs.h>

#include <string>

namespace CLI {
class App;
}

struct RendezvousOptions {
    std::string name;  // empty: no rendezvous
    std::string via;   // HOST:PORT or [IPv6]:PORT of the introducer
    bool Wanted() const { return !name.empty(); }
};

// Adds --rendezvous and --via, each needing the other.
void AddRendezvousOptions(CLI::App &command, RendezvousOptions &options);

// Meets the peer through the introducer from bind:localPort. Returns
// kExitOk with *sid set, or an exit code after a message.
int RendezvousSession(const RendezvousOptions &options, const char *bind, unsigned localPort,
                      unsigned timeoutMs, const PELU_UdpOptions &opts,
                      const PELU_UdpSecurity &security, int *sid);

struct IntroduceOptions {
    unsigned port = 0;
    std::string bind;
};

// `zorvcat introduce PORT`: serves until SIGINT or SIGTERM, then exits 0.
int RunIntroduce(const IntroduceOptions &options);
