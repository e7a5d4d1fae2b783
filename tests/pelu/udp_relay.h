// A man in the middle for UDP sessions on 127.0.0.1: the connecting side
// talks to the relay's front port, the relay talks to the listener from its
// back socket. It records every datagram it forwards, lets the test inject
// its own (forged, flipped, replayed) in either direction from the right
// address, and can close its front port for a while, so that the kernel
// answers the connecting side with "port unreachable", or move its back
// socket to a new port, as a NAT that rebinds.
#ifndef TESTS_PELU_UDP_RELAY_H
#define TESTS_PELU_UDP_RELAY_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pelu/udp_test_util.h"

namespace udp_test {

enum class Direction { kToListener, kToSender };

class Relay {
  public:
    // Called on the relay's thread for each datagram before it is
    // forwarded; false drops it.
    using Observer = std::function<bool(Relay &, Direction, const Bytes &)>;

    explicit Relay(std::uint16_t listenerPort) : listenerPort_(listenerPort) {
        front_ = OpenOn(0);
        back_ = OpenOn(0);
        frontPort_ = PortOf(front_);
        thread_ = std::thread([this] { Run(); });
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    ~Relay() {
        stop_ = true;
        thread_.join();
        test_socket::Close(front_);
        test_socket::Close(back_);
    }

    std::uint16_t Port() const { return frontPort_; }
    void Observe(Observer o) {
        std::lock_guard lock(mu_);
        observer_ = std::move(o);
    }

    // Sends d as if the relay forwarded it (from the right address).
    void Inject(Direction dir, const Bytes &d) {
        if (dir == Direction::kToListener) {
            std::lock_guard lock(backMu_);
            SendTo(back_, listenerPort_, d);
        } else if (senderPort_ != 0) {
            std::lock_guard lock(frontMu_);
            if (front_ >= 0) SendTo(front_, senderPort_, d);
        }
    }

    // Closes the front port for ms, then opens it again on the same port:
    // meanwhile the sender's datagrams meet a closed port. Returns at once.
    void CloseFrontFor(unsigned int ms) {
        closeMs_ = ms;
        closeRequested_ = true;
    }
    bool FrontOpen() const { return !closeRequested_ && !frontClosed_; }

    // From now on the relay talks to the listener from a new port; the old
    // one is closed. Returns the new port.
    std::uint16_t RebindBack() {
        std::lock_guard lock(backMu_);
        const int fresh = OpenOn(0);
        test_socket::Close(back_);
        back_ = fresh;
        backPort_ = PortOf(fresh);
        return backPort_;
    }
    std::uint16_t BackPort() {
        std::lock_guard lock(backMu_);
        return PortOf(back_);
    }

    // Every datagram forwarded so far, in order.
    std::vector<std::pair<Direction, Bytes>> Captured() {
        std::lock_guard lock(mu_);
        return captured_;
    }

  private:
    static int OpenOn(std::uint16_t port) {
        const int fd = test_socket::Open(AF_INET);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(test_socket::Bind(fd, &a, sizeof a), 0) << test_socket::LastError();
        return fd;
    }
    static std::uint16_t PortOf(int fd) {
        sockaddr_storage ss{};
        test_socket::LocalName(fd, &ss);
        return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
    }
    static void SendTo(int fd, std::uint16_t port, const Bytes &d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        test_socket::SendTo(fd, d.data(), d.size(), &a, sizeof a);
    }

    // Forwards one datagram of fd if one is there; true when it did.
    bool Pump(int fd, Direction dir) {
        if (fd < 0 || !test_socket::WaitReadable(fd, 0)) {
            return false;
        }
        Bytes d(65536);
        sockaddr_storage from{};
        const long n = test_socket::ReceiveFrom(fd, d.data(), d.size(), &from);
        if (n < 0) {
            return false;
        }
        d.resize(static_cast<std::size_t>(n));
        if (dir == Direction::kToListener) {
            senderPort_ = ntohs(reinterpret_cast<const sockaddr_in *>(&from)->sin_port);
        }
        Observer observer;
        {
            std::lock_guard lock(mu_);
            captured_.emplace_back(dir, d);
            observer = observer_;
        }
        if (!observer || observer(*this, dir, d)) {
            Inject(dir, d);
        }
        return true;
    }

    // The relay's thread alone closes and reopens the front socket; others
    // only send on it, under frontMu_.
    void Run() {
        Clock::time_point reopenAt{};
        while (!stop_) {
            if (closeRequested_) {
                std::lock_guard lock(frontMu_);
                test_socket::Close(front_);
                front_ = -1;
                frontClosed_ = true;
                closeRequested_ = false;
                reopenAt = Clock::now() + std::chrono::milliseconds(closeMs_.load());
            }
            if (frontClosed_ && Clock::now() >= reopenAt) {
                std::lock_guard lock(frontMu_);
                front_ = OpenOn(frontPort_);
                frontClosed_ = false;
            }
            const bool forwarded = Pump(front_, Direction::kToListener);
            bool answered = false;
            {
                std::lock_guard lock(backMu_);
                answered = Pump(back_, Direction::kToSender);
            }
            if (!answered && !forwarded) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    const std::uint16_t listenerPort_;
    std::uint16_t frontPort_ = 0;
    std::atomic<std::uint16_t> senderPort_{0};
    std::mutex frontMu_;  // the front socket may be closed and opened again
    int front_ = -1;
    std::recursive_mutex backMu_;  // the back socket may be replaced; observers may inject
    int back_ = -1;
    std::uint16_t backPort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closeRequested_{false};
    std::atomic<bool> frontClosed_{false};
    std::atomic<unsigned int> closeMs_{0};
    std::mutex mu_;
    Observer observer_;
    std::vector<std::pair<Direction, Bytes>> captured_;
    std::thread thread_;
};

}  // namespace udp_test

#endif
