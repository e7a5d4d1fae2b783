// One UDP socket and the sessions on it. A listener's endpoint serves every
// peer it accepted; a connecting side's endpoint holds its one session on a
// socket connected to the listener. One thread per endpoint reads the socket
// in batches, hands each datagram to its session (docs/session-wire-format.md,
// "Many peers on one port") and runs the timers of every session: keepalives, silence,
// BYE. Writers send on their own threads.
#ifndef PELU_SRC_UDP_ENDPOINT_H
#define PELU_SRC_UDP_ENDPOINT_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "udp_demux.h"
#include "udp_session.h"
#include "udp_socket.h"

namespace pelu::udp {

// Called on the endpoint's thread with each datagram that no session took:
// greetings, and whatever else strangers send.
class GreetingHandler {
  public:
    virtual void OnUnmatched(const std::uint8_t *data, std::size_t size, const Address &from) = 0;

  protected:
    ~GreetingHandler() = default;
};

class Endpoint {
  public:
    // connected: the socket is connected to the one peer of the endpoint.
    Endpoint(Socket socket, bool connected);
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Starts the thread. 0, or PELU_ER_OUT_OF_MEMORY.
    int Start();
    // The listener and every open session are users; when the last one
    // leaves, the thread stops and the socket closes.
    void Retain();
    void Release();

    // False when the token's sessions are at their bound or one is at the
    // same address.
    bool Add(const std::shared_ptr<UdpSession> &session);
    void Remove(UdpSession *session);
    std::size_t SessionCount() const;
    // Sessions whose peer has not spoken beyond its greeting (plain ones);
    // PeerSpoke is called when one does.
    std::size_t AwaitingCount() const { return awaiting_; }
    void PeerSpoke() { --awaiting_; }

    // One datagram to `to` (ignored on a connected socket).
    IoStatus SendTo(const void *data, std::size_t size, const Address &to);
    bool Connected() const { return connected_; }
    std::uint16_t LocalPort() const { return port_; }

    // Null: no more calls; waits for one running on the endpoint's thread.
    void SetHandler(GreetingHandler *handler);

  private:
    void Run();
    // Reads until the socket is empty or a bound is reached; returns the
    // datagrams taken when it emptied the socket, 0 when more may wait.
    int Drain(int waitMs);
    // A closed port was reported: tells the session(s) it concerns.
    void NoteRefusals();
    void Dispatch(const std::uint8_t *data, std::size_t size, const Address &from);
    void TickAll(std::chrono::steady_clock::time_point now);
    void Stop();

    const bool connected_;
    const std::uint16_t port_;
    Socket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    std::mutex usersMu_;
    int users_ = 0;  // guarded by usersMu_
    bool stopped_ = false;

    mutable std::mutex mu_;  // guards table_
    DemuxTable<UdpSession> table_;
    std::atomic<std::size_t> awaiting_{0};

    std::mutex handlerMu_;  // held while the handler runs
    GreetingHandler *handler_ = nullptr;

    // The endpoint's thread only.
    std::vector<std::uint8_t> receiveBuffer_;
    std::vector<ReceivedDatagram> batch_;
    std::vector<std::shared_ptr<UdpSession>> ticking_;
    std::vector<QueuedSend> keepalives_;
    std::vector<SendDatagram> outgoing_;
};

}  // namespace pelu::udp

#endif
