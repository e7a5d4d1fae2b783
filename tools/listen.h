// `zorvcat listen PORT [-o FILE]`: receives one stream. With --output-dir
// (and --keep-open) listen_many.h takes over.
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
    // Each peer's stream into a file of its own in this directory (empty:
    // one stream to output).
    std::string outputDir;
    bool keepOpen = false;    // go on accepting peers (with outputDir)
    unsigned count = 0;       // stop after accepting this many peers (0: no limit)
    unsigned maxPeers = 100;  // peers received at once; more are refused
};

// stdoutData: the descriptor that carries data meant for standard output
// (-1: none could be kept).
int RunListen(const ListenOptions &options, int stdoutData);
