// `zorvcat demo`: two peers in one process over the loopback link.
#pragma once

#include <cstdint>
#include <string>

struct DemoOptions {
    double megabytes = 20.0;
    double loss = 0.05;
    double duplicate = 0.02;
    double reorder = 0.05;
    unsigned delayMs = 10;
    unsigned jitterMs = 0;
    unsigned mode = 2;
    unsigned seed = 1;
    bool progress = false;
    std::string capture;  // pcap file of every datagram the link delivers; empty: none
};

// Returns the process exit code.
int RunDemo(const DemoOptions &options);
