// A session that forwards every call to another one and counts the FIN
// packets that the peer sends on one channel.
//
// The channel library tells its caller neither that the peer closed its end
// nor how a close ended: ZORV_Destroy returns 0 either way. A peer that
// closes its end gracefully sends FIN; a listener that fails (or is stopped
// or killed) drops its channel without one. So the sender opens its channel
// on this session and, once every byte has been acknowledged, takes the
// peer's FIN as the listener's word that it wrote everything.
#pragma once

#include <PELUAPIs.h>

#include <atomic>
#include <cstdint>

class CloseWatchSession {
  public:
    // Wraps session (which this object then owns) for channel number channel.
    CloseWatchSession(int session, uint8_t channel);
    // Closes the wrapper, then the wrapped session.
    ~CloseWatchSession();
    CloseWatchSession(const CloseWatchSession &) = delete;
    CloseWatchSession &operator=(const CloseWatchSession &) = delete;

    // The session to open the channel on: >= 0, or the error of registering it.
    int Sid() const { return sid_; }
    // FIN packets that came from the peer on the channel so far.
    uint32_t FinsFromPeer() const { return fins_.load(); }

  private:
    static int Write(void *user, unsigned char ChID, const char *data, int length);
    static int Read(void *user, unsigned char ChID, char *buffer, int size, unsigned int timeoutMs);
    static int Check(void *user, SessionInfo *info);
    static int ChannelOn(void *user, unsigned char ChID);
    static int ChannelOff(void *user, unsigned char ChID);
    static int LinkQuality(void *user);
    static unsigned int PollInterval(void *user);

    int session_;
    uint8_t channel_;
    int sid_ = -1;
    std::atomic<uint32_t> fins_{0};
};
