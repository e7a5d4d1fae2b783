// A UDP session peer written from the documented wire format
// (docs/session-wire-format.md) instead of PELU's own: one connected socket
// to a PELU listener, a receive thread that answers keepalives and queues
// DATA per channel, and a caller-supplied PELU session over it so ZORV
// channels run on it. Because the test owns the socket, it can also send
// anything it likes from the real peer's address.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class RawUdpPeer {
  public:
    RawUdpPeer() = default;
    ~RawUdpPeer();
    RawUdpPeer(const RawUdpPeer &) = delete;
    RawUdpPeer &operator=(const RawUdpPeer &) = delete;

    // Connects to 127.0.0.1:port and starts the receive thread. False when no
    // socket could be made.
    bool Open(unsigned short port, uint32_t token);
    // Sends HELLO every 200 ms until HELLO_ACK arrives or timeoutMs passes.
    bool Greet(int timeoutMs);
    // Registers the caller-supplied PELU session; returns its SID.
    int CreateSession();
    // Sends raw bytes from the session's socket (errors ignored, as UDP).
    void SendRaw(const uint8_t *data, size_t size);
    uint32_t token() const { return token_; }
    bool ended() const { return ended_.load(); }
    // Closes the PELU session (if any), stops the thread, closes the socket.
    void Close();

  private:
    static int Write(void *user, unsigned char ch, const char *data, int length);
    static int Read(void *user, unsigned char ch, char *buffer, int size, unsigned int timeoutMs);
    static int ChannelOn(void *user, unsigned char ch);
    static int ChannelOff(void *user, unsigned char ch);
    void ReceiveLoop();
    void SendControl(uint8_t type, const uint8_t *body, size_t bodySize);

    int fd_ = -1;
    int sid_ = -1;
    uint32_t token_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> greeted_{false};
    std::atomic<bool> ended_{false};  // BYE received
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::array<std::deque<std::vector<char>>, 256> queues_;
    std::array<bool, 256> on_{};
};
