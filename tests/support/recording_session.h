// A scripted peer for unit tests: a caller-supplied session that records
// every packet the library writes and replays packets the test queues.
#pragma once

#include <PELUAPIs.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct RecordedPacket {
    uint8_t chid;
    std::vector<uint8_t> bytes;
};

class RecordingSession {
  public:
    RecordingSession();
    ~RecordingSession();
    RecordingSession(const RecordingSession &) = delete;
    RecordingSession &operator=(const RecordingSession &) = delete;

    int sid() const { return sid_; }

    // What the library wrote, in order; Take clears the record.
    std::vector<RecordedPacket> Written();
    std::vector<RecordedPacket> TakeWritten();
    // Calls of ChannelOn/ChannelOff, as "on:N" / "off:N".
    std::vector<std::string> ChannelCalls();

    // Queues a datagram for the library's next read.
    void QueueRead(std::vector<uint8_t> packet);
    // Queues a read that returns this code (an error, or 0) in its turn.
    void QueueReadResult(int result);
    // Reads queued and not yet taken.
    size_t PendingReads();
    // Result of a read when nothing is queued (default: a read timeout,
    // after a 1 ms pause so a worker cannot spin).
    void SetIdleReadResult(int result);
    // Every write returns this code when negative (0: writes succeed).
    void SetWriteResult(int result);
    void SetSessionMode(uint8_t mode);
    void SetCheckResult(int result);
    void SetLinkQuality(int value);
    void SetPollInterval(unsigned int ms);
    int writeCalls();

  private:
    static int Write(void *user, unsigned char chid, const char *data, int length);
    static int Read(void *user, unsigned char chid, char *buffer, int size, unsigned int timeoutMs);
    static int Check(void *user, SessionInfo *info);
    static int ChannelOn(void *user, unsigned char chid);
    static int ChannelOff(void *user, unsigned char chid);
    static int LinkQuality(void *user);
    static unsigned int PollInterval(void *user);

    std::mutex mutex_;
    int sid_ = -1;
    std::vector<RecordedPacket> written_;
    std::vector<std::string> channelCalls_;
    struct ScriptedRead {
        int result;  // returned when packet is empty
        std::vector<uint8_t> packet;
    };
    std::deque<ScriptedRead> reads_;
    int idleReadResult_ = PELU_ER_READ_TIMEOUT;
    int writeResult_ = 0;
    int writeCalls_ = 0;
    uint8_t mode_ = 2;
    int checkResult_ = 0;
    int linkQuality_ = 0;
    unsigned int pollInterval_ = 0;
};
