// Exit codes of zorvcat, distinct per kind of failure.
#pragma once

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;    // bad arguments
constexpr int kExitSetup = 3;    // the library or the session could not be set up
constexpr int kExitNoPeer = 4;   // the peer never answered
constexpr int kExitCorrupt = 5;  // the stream arrived incomplete or damaged
