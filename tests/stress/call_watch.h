// A watchdog over calls into the library: each call is registered with the
// longest time it may take, and a thread aborts the process (with a message
// naming the call and the seed) when one runs past its limit.
#pragma once

#include <cstdint>

// Starts the watchdog thread; seed goes into the message.
void CallWatchStart(uint64_t seed);
void CallWatchStop();

class CallWatch {
  public:
    CallWatch(const char *call, int id, double limitSeconds);
    ~CallWatch();
    CallWatch(const CallWatch &) = delete;
    CallWatch &operator=(const CallWatch &) = delete;

  private:
    uint64_t token_;
};
