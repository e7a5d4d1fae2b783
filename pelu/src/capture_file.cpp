/*
 * Builds a pcap file byte by byte, without a capture library. Open writes the 24-byte file header;
 * after that WriteChannel and WriteRaw both go through WriteRecord, which puts made-up IPv4 and
 * UDP headers around the payload and appends one record. The packet is assembled in local memory
 * before mu_ is taken, so the lock covers only failed_ and the file output. Once a write fails,
 * failed_ stays set and later calls return false without touching the file.
 */
#include "capture_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace pelu {

namespace {

// Stored low byte first (D4 C3 B2 A1). Readers infer the byte order of the pcap headers from this,
// so those must all go through PutLe16 and PutLe32.
constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4u;  // microsecond timestamps
constexpr std::uint32_t kLinkTypeRaw = 101;        // the record starts at the IP header
// The largest packet built here is 20 + 8 + 65507 = 65535 bytes, so no stored record exceeds this
// limit.
constexpr std::uint32_t kSnapLength = 65535;
constexpr std::size_t kIpHeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
// The IPv4 total length is 16 bits; longer payloads are cut in the record
// (the record's original length still tells the true size).
constexpr std::size_t kMaxUdpPayload = 65535 - kIpHeaderSize - kUdpHeaderSize;

// The address is in wire order, the port in host order until PutBe16 writes it.
struct Endpoint {
    std::uint8_t address[4];
    std::uint16_t port;
};
// TEST-NET-1 addresses: never a real host's.
constexpr Endpoint kEndA = {{192, 0, 2, 1}, 40001};
constexpr Endpoint kEndB = {{192, 0, 2, 2}, 40000};

void PutLe32(std::uint32_t v, std::uint8_t *out) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void PutLe16(std::uint16_t v, std::uint8_t *out) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

// Takes a size_t so that lengths can be passed directly, but keeps only the low 16 bits; callers
// must stay within 65535.
void PutBe16(std::size_t v, std::uint8_t *out) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

// Ones' complement sum of the ten big-endian header words. The checksum field itself must still be
// zero when this runs.
std::uint16_t IpChecksum(const std::uint8_t *header) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kIpHeaderSize; i += 2) {
        sum += static_cast<std::uint32_t>(header[i]) << 8 | header[i + 1];
    }
    // Folds the carries back into the low 16 bits. An empty raw packet from A to B sums to
    // 0x24930, which folds to 0x4932 and is returned inverted as 0xB6CD.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::Open(const char *path) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    std::FILE *file = std::fopen(path, "wb");
    if (file == nullptr) {
        return nullptr;
    }
    // Bytes 8 to 15, the time zone offset and timestamp accuracy, stay zero.
    std::uint8_t header[24] = {};
    PutLe32(kPcapMagic, header);
    PutLe16(2, header + 4);  // format version 2.4
    PutLe16(4, header + 6);
    PutLe32(kSnapLength, header + 16);
    PutLe32(kLinkTypeRaw, header + 20);
    // This may only fill the stdio buffer, so a full disk can go unnoticed until the first record
    // is flushed.
    if (std::fwrite(header, sizeof header, 1, file) != 1) {
        std::fclose(file);
        return nullptr;
    }
    return std::unique_ptr<CaptureFile>(new CaptureFile(file));
}

CaptureFile::~CaptureFile() {
    std::fclose(file_);
}

bool CaptureFile::WriteChannel(std::size_t direction, unsigned char ch, const void *data,
                               std::size_t length) {
    const std::uint8_t session[9] = {0x50,
                                     0x55,
                                     1,
                                     3,  // DATA
                                     ch,
                                     static_cast<std::uint8_t>(kCaptureToken >> 24),
                                     static_cast<std::uint8_t>(kCaptureToken >> 16),
                                     static_cast<std::uint8_t>(kCaptureToken >> 8),
                                     static_cast<std::uint8_t>(kCaptureToken)};
    return WriteRecord(direction, session, sizeof session, data, length);
}

bool CaptureFile::WriteRaw(std::size_t direction, const void *data, std::size_t length) {
    return WriteRecord(direction, nullptr, 0, data, length);
}

bool CaptureFile::WriteRecord(std::size_t direction, const std::uint8_t *prefix,
                              std::size_t prefixLength, const void *data, std::size_t length) {
    // The two lengths differ only for oversized input. A 65507-byte channel datagram has whole =
    // 65516 and kept = 65507, so its last 9 bytes are cut, and the record stores 65535 bytes with
    // an original length of 65544.
    const std::size_t whole = prefixLength + length;
    const std::size_t kept = std::min(whole, kMaxUdpPayload);
    const Endpoint &src = direction == 0 ? kEndA : kEndB;
    const Endpoint &dst = direction == 0 ? kEndB : kEndA;

    std::vector<std::uint8_t> packet(kIpHeaderSize + kUdpHeaderSize + kept);
    std::uint8_t *ip = packet.data();
    ip[0] = 0x45;  // IPv4, 20-byte header
    PutBe16(packet.size(), ip + 2);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;    // TTL
    ip[9] = 17;    // UDP
    std::memcpy(ip + 12, src.address, 4);
    std::memcpy(ip + 16, dst.address, 4);
    // Comes after every other IP header field is set, since the sum covers them all; bytes 10 and
    // 11 are still zero from the vector's initialisation.
    PutBe16(IpChecksum(ip), ip + 10);
    std::uint8_t *udp = ip + kIpHeaderSize;
    PutBe16(src.port, udp);
    PutBe16(dst.port, udp + 2);
    PutBe16(kUdpHeaderSize + kept, udp + 4);  // checksum 0: none, allowed over IPv4
    std::uint8_t *payload = udp + kUdpHeaderSize;
    const std::size_t fromPrefix = std::min(prefixLength, kept);
    // WriteRaw passes a null prefix, and memcpy must not get a null pointer even for zero bytes.
    // The check on data below does the same for empty datagrams.
    if (fromPrefix > 0) {
        std::memcpy(payload, prefix, fromPrefix);
    }
    if (kept > fromPrefix) {
        std::memcpy(payload + fromPrefix, data, kept - fromPrefix);
    }

    // Read before the lock is taken, so records from competing threads can land in the file
    // slightly out of time order.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    std::uint8_t record[16];
    PutLe32(static_cast<std::uint32_t>(micros / 1000000), record);
    PutLe32(static_cast<std::uint32_t>(micros % 1000000), record + 4);
    PutLe32(static_cast<std::uint32_t>(packet.size()), record + 8);
    PutLe32(static_cast<std::uint32_t>(kIpHeaderSize + kUdpHeaderSize + whole), record + 12);

    std::lock_guard lock(mu_);
    // After a partial write, a reader would take the next record's bytes for the rest of the
    // broken one, so nothing more is appended.
    if (failed_) {
        return false;
    }
    // Flushed per record, so a capture is readable while the session runs and
    // complete if the process dies.
    failed_ = std::fwrite(record, sizeof record, 1, file_) != 1 ||
              std::fwrite(packet.data(), packet.size(), 1, file_) != 1 || std::fflush(file_) != 0;
    return !failed_;
}

}  // namespace pelu
