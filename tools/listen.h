// `zorvcat listen PORT [-o FILE]`: receives one stream.
#pragma once

#include <string>

#include "rendezvous.h"
#include "security_options.h"
#include "stream_setup.h"

struct ListenOptions {
    StreamOptions stream;
    SecurityOptions security;
    RendezvousOptions rendezvous;  // set: PORT is the local port, and optional
    unsigned port = 0;
    std::string bind;
    std::string output;  // empty: standard output
};

// stdoutData: the descriptor that carries data meant for standard output
// (-1: none could be kept).
int RunListen(const ListenOptions &options, int stdoutData);
