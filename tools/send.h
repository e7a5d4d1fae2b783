// `zorvcat send HOST PORT [FILE]`: sends a file or standard input.
#pragma once

#include <string>

#include "rendezvous.h"
#include "security_options.h"
#include "stream_setup.h"

struct SendOptions {
    StreamOptions stream;
    SecurityOptions security;
    RendezvousOptions rendezvous;  // set: no HOST and PORT
    std::string host;
    unsigned port = 0;
    std::string input;  // empty or "-": standard input
    double queueLimitMB = 4.0;
};

int RunSend(const SendOptions &options);
