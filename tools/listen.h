// `zorvcat listen PORT [-o FILE]`: receives one stream.
#pragma once

#include <string>

#include "stream_setup.h"

struct ListenOptions {
    StreamOptions stream;
    unsigned port = 0;
    std::string bind;
    std::string output;  // empty: standard output
};

int RunListen(const ListenOptions &options);
