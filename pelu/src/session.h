// The interface every session kind implements. The exported PELU_* calls look
// a session up in the registry and forward to it, so a new kind (UDP, say) only
// has to derive from Session.
#pragma once

#include "PELUAPIs.h"

namespace pelu {

class Session {
  public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    virtual ~Session() = default;

    // Arguments are already validated by the caller (api.cpp): data/buf are
    // non-null whenever their length is positive, lengths are 0..65535, info
    // is non-null. Each returns what the PELU_* call of the same name
    // returns, and may run on any thread, concurrently with the others; the
    // caller holds no lock.

    // Sends one datagram on channel ch: its length, or a negative error.
    virtual int Write(unsigned char ch, const char *data, int length) = 0;
    // Takes the oldest datagram of channel ch, waiting up to timeoutMs: its
    // length, or a negative error.
    virtual int Read(unsigned char ch, char *buf, int maxLength, unsigned int timeoutMs) = 0;
    // Fills info: 0, or a negative error.
    virtual int Check(SessionInfo *info) = 0;
    // Switches channel ch on / off: 0, or a negative error.
    virtual int ChannelOn(unsigned char ch) = 0;
    virtual int ChannelOff(unsigned char ch) = 0;
    // The AT value: the link's quality, or a negative error.
    virtual int LinkQuality() = 0;
    // The RT value: how often the caller should poll, in ms.
    virtual unsigned int PollInterval() = 0;

    // Called once, after the registry has forgotten the SID. Other threads may
    // still be inside calls on this object; those must end promptly with -22.
    virtual void Close() = 0;
};

}  // namespace pelu
