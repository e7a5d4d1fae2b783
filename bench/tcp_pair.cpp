// The kernel's TCP over 127.0.0.1: the reference for a clean link.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "transport.h"

namespace {

// Connects two kernel TCP sockets to each other within one process and offers them as the two
// sides of a StreamPair. The constructor does all the connecting, and ok() tells whether both ends
// exist, so it has to be checked before any transfer. Reads and writes pass through TcpSendAll and
// TcpRead, which also serve callers holding a bare socket and translate socket results into the
// StreamPair codes. The descriptors stay open until the destructor, even after a stream is
// finished or aborted.
class TcpPair : public StreamPair {
  public:
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, so the kernel picks a free one; getsockname then writes it
        // into addr, which connect needs below.
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(listener);
            return;
        }
        fd_[0] = socket(AF_INET, SOCK_STREAM, 0);
        // Connecting and accepting on one thread does not deadlock, because the kernel completes
        // the handshake through the listen backlog before accept is called.
        if (fd_[0] >= 0 && connect(fd_[0], reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            fd_[1] = accept(listener, nullptr, nullptr);
        }
        close(listener);
        const int one = 1;
        for (int fd : fd_) {
            // Turns off Nagle's algorithm, so small writes are not held back waiting for
            // acknowledgements.
            if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        ok_ = fd_[0] >= 0 && fd_[1] >= 0;
    }
    ~TcpPair() override {
        for (int &fd : fd_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }

    std::string Impl() const override { return "tcp"; }
    bool ok() const override { return ok_; }

    bool Write(int side, const char *data, size_t n) override {
        return TcpSendAll(fd_[side], data, n);
    }
    long Read(int side, char *buf, size_t n, int timeoutMs) override {
        return TcpRead(fd_[side], buf, n, timeoutMs);
    }

    // Closes one direction only: the peer still reads what is queued, then gets kReadEnd.
    bool FinishSending(int side) override { return shutdown(fd_[side], SHUT_WR) == 0; }
    void CloseReceiving(int /*side*/) override {}
    void Abort() override {
        for (int fd : fd_) {
            // shutdown wakes threads blocked on the socket, while the descriptor number stays
            // reserved until the destructor and cannot be reused under them.
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        }
    }

    TransferStats Stats(int side) override {
        TransferStats st;
        tcp_info info{};
        socklen_t len = sizeof info;
        // If the query fails the count stays NaN, meaning unknown and not zero.
        if (getsockopt(fd_[side], IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
            st.retransmissions = info.tcpi_total_retrans;
        }
        return st;
    }

  private:
    int fd_[2] = {-1, -1};
    bool ok_ = false;
};

}  // namespace

bool TcpSendAll(int fd, const char *data, size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return where SIGPIPE would end the process.
        const ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

long TcpRead(int fd, char *buf, size_t n, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready == 0) return kReadTimeout;
    if (ready < 0) return errno == EINTR ? kReadTimeout : kReadFailed;
    const ssize_t r = recv(fd, buf, n, 0);
    if (r > 0) return static_cast<long>(r);
    // recv reports the end of the stream as 0, which is the value of kReadTimeout here, so it must
    // be mapped to kReadEnd.
    if (r == 0) return kReadEnd;
    return errno == EINTR || errno == EAGAIN ? kReadTimeout : kReadFailed;
}

std::unique_ptr<StreamPair> MakeTcpPair() {
    return std::make_unique<TcpPair>();
}
