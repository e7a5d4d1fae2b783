// usrsctp over the same simulated link: SCTP in user space on AF_CONN
// sockets, one ordered reliable stream, its packets carried as datagrams on
// a PELU loopback pair (one datagram per SCTP packet).
//
// Settings: path MTU fixed at 1300 bytes (a ZORV packet is 20 + 1280), 4 MB
// socket buffers (more than the bandwidth-delay product of every link in the
// sweep), Nagle off, every other parameter at usrsctp's default (CRC32c on,
// RTO.min 1 s, initial RTO 3 s).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "transport.h"

namespace {

constexpr uint16_t kPort = 5001;
constexpr unsigned char kChid = 1;
constexpr uint32_t kPathMtu = 1300;
constexpr int kSocketBuffer = 4 << 20;

// One end of the link as usrsctp sees it: an AF_CONN address names a link
// end, not a peer. A packet addressed to end k leaves through end k's
// session; a packet read at end k enters the stack with address k, which
// becomes both its source and its destination. So the connecting socket
// connects to its own end's address, and the listener is bound to the other.
struct Interface {
    int sid = -1;
    std::atomic<bool> closed{false};
};

int ConnOutput(void *addr, void *buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
    auto *end = static_cast<Interface *>(addr);
    if (end->closed) return 0;
    PELU_Session_Write(end->sid, static_cast<const char *>(buffer), static_cast<int>(length),
                       kChid);
    return 0;  // a datagram the link drops is lost, as on a network
}

std::once_flag gInitOnce;

void InitStack() {
    std::call_once(gInitOnce, [] {
        usrsctp_init(0, ConnOutput, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
    });
}

// usrsctp may still send from its timer thread after a socket is closed, so
// interfaces live as long as the process.
Interface *NewInterface() {
    static std::mutex mutex;
    static std::deque<Interface> all;
    std::lock_guard<std::mutex> lock(mutex);
    return &all.emplace_back();
}

sockaddr_conn AddressOf(Interface *ifc) {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(kPort);
    a.sconn_addr = ifc;
    return a;
}

// Wakes waiting readers and writers when usrsctp reports a socket event.
struct Waker {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t events = 0;
};

void Upcall(struct socket * /*so*/, void *arg, int /*flags*/) {
    auto *w = static_cast<Waker *>(arg);
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        ++w->events;
    }
    w->cv.notify_all();
}

class SctpPair : public StreamPair {
  public:
    explicit SctpPair(const LinkSpec &link) {
        InitStack();
        stats0_ = Stat();
        const PELU_LoopbackConfig cfg = LoopbackConfigFor(link);
        int sids[2] = {-1, -1};
        if (PELU_Loopback_Create(&cfg, &sids[0], &sids[1]) != 0) return;
        for (int side = 0; side < 2; ++side) {
            ifc_[side] = NewInterface();
            ifc_[side]->sid = sids[side];
            PELU_Session_Channel_ON(sids[side], kChid);
            usrsctp_register_address(ifc_[side]);
            pumps_[side] = std::thread([this, side] { Pump(side); });
        }
        ok_ = Connect();
    }

    ~SctpPair() override {
        Abort();
        for (auto &t : pumps_) {
            if (t.joinable()) t.join();
        }
        for (Interface *ifc : ifc_) {
            if (ifc != nullptr) usrsctp_deregister_address(ifc);
        }
    }

    std::string Impl() const override { return "usrsctp"; }
    bool ok() const override { return ok_; }

    bool Write(int side, const char *data, size_t n) override {
        InCall call(this);
        while (n > 0) {
            if (stop_) return false;
            sctp_sndinfo info{};
            const ssize_t r = usrsctp_sendv(sock_[side], data, n, nullptr, 0, &info, sizeof info,
                                            SCTP_SENDV_SNDINFO, 0);
            if (r > 0) {
                data += r;
                n -= static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                Wait(side, 10);
                continue;
            }
            return false;
        }
        return true;
    }

    long Read(int side, char *buf, size_t n, int timeoutMs) override {
        InCall call(this);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (stop_) return kReadFailed;
            sctp_rcvinfo info{};
            socklen_t infoLen = sizeof info;
            unsigned int infoType = 0;
            int flags = 0;
            const ssize_t r = usrsctp_recvv(sock_[side], buf, n, nullptr, nullptr, &info, &infoLen,
                                            &infoType, &flags);
            if (r > 0) {
                if ((flags & MSG_NOTIFICATION) != 0) continue;
                return static_cast<long>(r);
            }
            if (r == 0) return kReadEnd;
            if (errno != EWOULDBLOCK && errno != EAGAIN) return kReadFailed;
            if (std::chrono::steady_clock::now() >= deadline) return kReadTimeout;
            Wait(side, 10);
        }
    }

    bool FinishSending(int side) override {
        InCall call(this);
        return !stop_ && usrsctp_shutdown(sock_[side], SHUT_WR) == 0;
    }
    void CloseReceiving(int /*side*/) override {}

    void Abort() override {
        if (stop_.exchange(true)) return;
        // No socket is closed under a call that is still using it.
        while (active_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int side = 0; side < 2; ++side) {
            waker_[side].cv.notify_all();
            if (sock_[side] != nullptr) {
                usrsctp_set_upcall(sock_[side], nullptr, nullptr);
                usrsctp_close(sock_[side]);
                sock_[side] = nullptr;
            }
        }
        for (Interface *ifc : ifc_) {
            if (ifc == nullptr) continue;
            ifc->closed = true;
            PELU_Session_Close(ifc->sid);
        }
    }

    TransferStats Stats(int side) override {
        TransferStats st;
        PELU_LinkCounters c{};
        if (PELU_Loopback_GetCounters(ifc_[side]->sid, &c) == 0)
            st.datagrams = static_cast<double>(c.sent);
        // The stack's counters are process-wide; only this pair runs now.
        const sctpstat now = Stat();
        st.retransmissions =
            static_cast<double>(now.sctps_sendretransdata - stats0_.sctps_sendretransdata);
        return st;
    }

  private:
    // Counts a call in for its whole length (stop_ is tested after).
    struct InCall {
        explicit InCall(SctpPair *p) : pair(p) { ++pair->active_; }
        ~InCall() { --pair->active_; }
        InCall(const InCall &) = delete;
        InCall &operator=(const InCall &) = delete;
        SctpPair *pair;
    };

    static sctpstat Stat() {
        sctpstat s{};
        usrsctp_get_stat(&s);
        return s;
    }

    // Carries datagrams from the link into the stack.
    void Pump(int side) {
        std::vector<char> buf(65536);
        while (!stop_) {
            const int n = PELU_Session_Read(ifc_[side]->sid, buf.data(),
                                            static_cast<int>(buf.size()), 100, kChid);
            if (n > 0) {
                usrsctp_conninput(ifc_[side], buf.data(), static_cast<size_t>(n), 0);
            } else if (n == PELU_ER_SESSION_CLOSE_BY_REMOTE ||
                       n == PELU_ER_REMOTE_TIMEOUT_DISCONNECT) {
                break;
            }
        }
    }

    void Wait(int side, int ms) {
        Waker &w = waker_[side];
        std::unique_lock<std::mutex> lock(w.mutex);
        const uint64_t seen = w.events;
        w.cv.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return w.events != seen || stop_; });
    }

    static void Configure(struct socket *s) {
        const int one = 1;
        usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
        usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }

    static void FixMtu(struct socket *s, Interface *peer) {
        sctp_paddrparams pp{};
        const sockaddr_conn a = AddressOf(peer);
        std::memcpy(&pp.spp_address, &a, sizeof a);
        pp.spp_flags = SPP_PMTUD_DISABLE;
        pp.spp_pathmtu = kPathMtu;
        usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
    }

    bool Connect() {
        struct socket *listener =
            usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
        sock_[0] = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
        if (listener == nullptr || sock_[0] == nullptr) return false;
        Configure(listener);
        Configure(sock_[0]);
        sockaddr_conn a = AddressOf(ifc_[0]);
        sockaddr_conn b = AddressOf(ifc_[1]);
        if (usrsctp_bind(listener, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0 ||
            usrsctp_listen(listener, 1) != 0 ||
            usrsctp_bind(sock_[0], reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            usrsctp_connect(sock_[0], reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            usrsctp_close(listener);
            return false;
        }
        sock_[1] = usrsctp_accept(listener, nullptr, nullptr);
        usrsctp_close(listener);
        if (sock_[1] == nullptr) return false;
        FixMtu(sock_[0], ifc_[0]);
        FixMtu(sock_[1], ifc_[1]);
        for (int side = 0; side < 2; ++side) {
            usrsctp_set_non_blocking(sock_[side], 1);
            usrsctp_set_upcall(sock_[side], Upcall, &waker_[side]);
        }
        return true;
    }

    Interface *ifc_[2] = {nullptr, nullptr};
    struct socket *sock_[2] = {nullptr, nullptr};
    std::thread pumps_[2];
    Waker waker_[2];
    std::atomic<bool> stop_{false};
    std::atomic<int> active_{0};
    bool ok_ = false;
    sctpstat stats0_{};
};

}  // namespace

std::unique_ptr<StreamPair> MakeSctpPair(const LinkSpec &link) {
    return std::make_unique<SctpPair>(link);
}
