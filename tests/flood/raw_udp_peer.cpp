/*
 * Speaks a small datagram protocol over a loopback UDP socket and offers it to the session library
 * as a custom session. Open must come first, as it stores the token and starts the receive thread;
 * Greet then repeats its hello until an answer arrives, and CreateSession registers the callbacks.
 * The receive thread sorts data into one queue per channel, and Read takes it out again. The
 * queues and channel switches are shared under one mutex, with a condition variable to wake
 * readers.
 */
#include "flood/raw_udp_peer.h"

#include <PELUAPIs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

constexpr uint8_t kHello = 1;
constexpr uint8_t kHelloAck = 2;
constexpr uint8_t kData = 3;
constexpr uint8_t kKeepalive = 4;
constexpr uint8_t kKeepaliveAck = 5;
constexpr uint8_t kBye = 6;
// Three fixed bytes, the type, the channel and a four-byte token make nine.
constexpr size_t kHeader = 9;
constexpr size_t kMaxBody = 1400;
// Like the library's own queues: a channel nobody reads cannot grow forever.
constexpr size_t kQueueLimit = 4096;

// The token is written high byte first, so 0x01020304 becomes 1, 2, 3, 4 in bytes 5 to 8. Token
// reads it back the same way, and out must hold at least nine bytes.
void Header(uint8_t type, uint8_t channel, uint32_t token, uint8_t *out) {
    out[0] = 0x50;
    out[1] = 0x55;
    out[2] = 1;
    out[3] = type;
    out[4] = channel;
    out[5] = static_cast<uint8_t>(token >> 24);
    out[6] = static_cast<uint8_t>(token >> 16);
    out[7] = static_cast<uint8_t>(token >> 8);
    out[8] = static_cast<uint8_t>(token);
}

uint32_t Token(const uint8_t *p) {
    return static_cast<uint32_t>(p[5]) << 24 | static_cast<uint32_t>(p[6]) << 16 |
           static_cast<uint32_t>(p[7]) << 8 | p[8];
}

}  // namespace

RawUdpPeer::~RawUdpPeer() {
    Close();
}

bool RawUdpPeer::Open(unsigned short port, uint32_t token) {
    // Stored before the thread starts, because ReceiveLoop compares it without a lock.
    token_ = token;
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing. It fixes the destination for send and makes the
    // kernel pass on only datagrams from that address.
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return false;
    thread_ = std::thread(&RawUdpPeer::ReceiveLoop, this);
    return true;
}

bool RawUdpPeer::Greet(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!greeted_.load() && std::chrono::steady_clock::now() < until) {
        SendControl(kHello, nullptr, 0);
        // Datagrams can get lost, so the hello is repeated about every 200 ms. The inner loop
        // ignores the deadline, so the call may overrun timeoutMs by one such round.
        for (int i = 0; i < 20 && !greeted_.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return greeted_.load();
}

int RawUdpPeer::CreateSession() {
    // Callbacks that are not set here stay null. The object itself is handed over as user data, so
    // it must outlive the session.
    PELU_SessionOps ops{};
    ops.Write = &RawUdpPeer::Write;
    ops.Read = &RawUdpPeer::Read;
    ops.ChannelOn = &RawUdpPeer::ChannelOn;
    ops.ChannelOff = &RawUdpPeer::ChannelOff;
    sid_ = PELU_Session_Create_Custom(&ops, this);
    return sid_;
}

void RawUdpPeer::SendRaw(const uint8_t *data, size_t size) {
    (void)::send(fd_, data, size, MSG_DONTWAIT);
}

void RawUdpPeer::SendControl(uint8_t type, const uint8_t *body, size_t bodySize) {
    // There is room for four body bytes, so bodySize must not exceed 4; the calls here pass 0 or
    // 4.
    uint8_t out[kHeader + 4];
    Header(type, 0, token_, out);
    if (bodySize > 0) std::memcpy(out + kHeader, body, bodySize);
    SendRaw(out, kHeader + bodySize);
}

// The order matters: the session ends first, since its callbacks use this object, and the socket
// is closed only after the thread that polls it has been joined. Reset members make a second call,
// such as the one from the destructor, harmless.
void RawUdpPeer::Close() {
    if (sid_ >= 0) {
        PELU_Session_Close(sid_);
        sid_ = -1;
    }
    if (thread_.joinable()) {
        SendControl(kBye, nullptr, 0);
        stop_ = true;
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void RawUdpPeer::ReceiveLoop() {
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit bounds how long the loop takes to notice stop_ when no traffic arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        // The signed comparison also catches the -1 of a failed recv, and it must come before the
        // header bytes are read.
        if (n < static_cast<ssize_t>(kHeader)) continue;
        const auto size = static_cast<size_t>(n);
        if (buf[0] != 0x50 || buf[1] != 0x55 || buf[2] != 1 || Token(buf.data()) != token_) {
            continue;
        }
        switch (buf[3]) {
            case kHelloAck:
                greeted_ = true;
                break;
            case kKeepalive:
                if (size == kHeader + 4) SendControl(kKeepaliveAck, buf.data() + kHeader, 4);
                break;
            case kBye:
                ended_ = true;
                cv_.notify_all();
                break;
            case kData: {
                if (size - kHeader > kMaxBody) break;
                std::lock_guard<std::mutex> lock(mu_);
                auto &q = queues_[buf[4]];
                // Data for a channel that is off, or whose queue is full, is dropped, as a
                // datagram link may do.
                if (on_[buf[4]] && q.size() < kQueueLimit) {
                    q.emplace_back(buf.begin() + kHeader, buf.begin() + n);
                    cv_.notify_all();
                }
                break;
            }
            default:
                break;
        }
    }
}

int RawUdpPeer::Write(void *user, unsigned char ch, const char *data, int length) {
    auto *self = static_cast<RawUdpPeer *>(user);
    if (self->ended_.load()) return PELU_ER_SESSION_CLOSE_BY_REMOTE;
    if (length < 0 || static_cast<size_t>(length) > kMaxBody) return PELU_ER_INVALID_ARGUMENT;
    uint8_t out[kHeader + kMaxBody];
    Header(kData, ch, self->token_, out);
    if (length > 0) std::memcpy(out + kHeader, data, static_cast<size_t>(length));
    self->SendRaw(out, kHeader + static_cast<size_t>(length));
    // The full length is reported even if the socket dropped the datagram, so recovery is left to
    // the layer above.
    return length;
}

int RawUdpPeer::Read(void *user, unsigned char ch, char *buffer, int size, unsigned int timeoutMs) {
    auto *self = static_cast<RawUdpPeer *>(user);
    std::unique_lock<std::mutex> lock(self->mu_);
    auto &q = self->queues_[ch];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The end of the session is tested before the queue, so items still queued after a bye are
        // not handed out.
        if (self->ended_.load()) return PELU_ER_SESSION_CLOSE_BY_REMOTE;
        if (!self->on_[ch]) return PELU_ER_CH_NOT_ON;
        if (!q.empty()) break;
        // The wait can end without data for this channel, because one condition variable serves
        // all of them. The loop then checks again against the same deadline.
        if (self->cv_.wait_until(lock, until) == std::cv_status::timeout && q.empty()) {
            return PELU_ER_READ_TIMEOUT;
        }
    }
    const std::vector<char> item = std::move(q.front());
    q.pop_front();
    // One call takes one datagram. With 1400 bytes queued and a size of 1000, it returns 1000 and
    // the rest is discarded.
    const int n = std::min(size, static_cast<int>(item.size()));
    std::memcpy(buffer, item.data(), static_cast<size_t>(n));
    return n;
}

int RawUdpPeer::ChannelOn(void *user, unsigned char ch) {
    auto *self = static_cast<RawUdpPeer *>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->on_[ch] = true;
    return 0;
}

int RawUdpPeer::ChannelOff(void *user, unsigned char ch) {
    auto *self = static_cast<RawUdpPeer *>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->on_[ch] = false;
    // Clearing the queue keeps old data from a later ChannelOn, and the wake-up lets a waiting
    // Read return PELU_ER_CH_NOT_ON at once.
    self->queues_[ch].clear();
    self->cv_.notify_all();
    return 0;
}
