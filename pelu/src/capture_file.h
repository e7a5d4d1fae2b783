// A packet capture of what a session carried: a classic pcap file (raw IPv4
// link type) in which every datagram is a UDP datagram between two fixed
// endpoints, so Wireshark and tshark dissect it like a UDP session's traffic.
// Direction 0 is end A (192.0.2.1, port 40001) to end B (192.0.2.2, port
// 40000); direction 1 the reverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

namespace pelu {

// The session token of the DATA header that wraps a channel datagram which
// never had one (loopback and caller-supplied sessions): "LOOP".
inline constexpr std::uint32_t kCaptureToken = 0x4C4F4F50u;

class CaptureFile {
  public:
    // Creates (truncates) the file and writes the pcap header; nullptr when
    // it cannot be opened.
    static std::unique_ptr<CaptureFile> Open(const char *path);
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // One channel datagram, wrapped in the 9-byte DATA header of a UDP
    // session on channel ch. False once a write to the file failed.
    bool WriteChannel(std::size_t direction, unsigned char ch, const void *data,
                      std::size_t length);
    // A UDP payload as it stands (a whole session datagram, or any bytes).
    bool WriteRaw(std::size_t direction, const void *data, std::size_t length);

  private:
    explicit CaptureFile(std::FILE *file) : file_(file) {}
    bool WriteRecord(std::size_t direction, const std::uint8_t *prefix, std::size_t prefixLength,
                     const void *data, std::size_t length);

    std::mutex mu_;  // guards file_ and failed_: records from several threads stay whole
    std::FILE *file_;
    bool failed_ = false;
};

}  // namespace pelu
