// `zorvcat listen PORT [-o FILE]`: receives one stream.
#pragma once

#include <string>

#include "security_options.h"
#include "session_options.h"

struct ListenOptions {
    StreamOptions stream;
    SecurityOptions security;
    unsigned port = 0;
    std::string bind;
    std::string output;  // empty: standard output
};

int RunListen(const ListenOptions &options);
