// One UDP socket and the sessions on it. A listener's endpoint serves every
// peer it accepted; a connecting side's endpoint holds its one session on a
// socket connected to the listener. One thread per endpoint reads the socket
// in batches, hands each datagram to its session (docs/session-wire-format.md,
// "Many peers on one port") and runs the timers of every session: keepalives, silence,
// BYE. What the sessions send goes through the endpoint's outbox and its
// send thread (udp_outbox.h).
#pragma once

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
#include "udp_outbox.h"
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

    // Start the send thread, then the receiving one; each 0, or
    // PELU_ER_OUT_OF_MEMORY. A new session's first datagrams go between the
    // two: they leave at once, and the peer's answers find the session.
    int StartSending();
    int StartReceiving();
    // The listener and every open session are users; when the last one
    // leaves, the thread stops and the socket closes.
    void Retain();
    void Release();

    // Each of these three takes mu_.

    // False when the token's sessions are at their bound or one is at the
    // same address.
    bool Add(const std::shared_ptr<UdpSession> &session);
    // Takes the session out of the table, ending its wait for the peer.
    void Remove(UdpSession *session);
    // The sessions in the table now.
    std::size_t SessionCount() const;
    // Sessions whose peer has not spoken beyond its greeting (plain ones);
    // PeerSpoke is called when one does.
    std::size_t AwaitingCount() const { return awaiting_; }
    void PeerSpoke() { --awaiting_; }

    // One datagram to `to` (ignored on a connected socket) at once; any
    // thread. For greetings, which belong to no session.
    IoStatus SendTo(const void *data, std::size_t size, const Address &to);
    // A session's datagram, queued for the send thread in order with the
    // session's others; any thread. False when it will not be sent. join:
    // whether it may leave in a BUNDLE (Outbox::Post).
    bool Post(const Header &header, const void *body, std::size_t bodySize, const Address &to,
              const std::shared_ptr<SendOutcomes> &outcomes, Join join) {
        return outbox_.Post(header, body, bodySize, to, outcomes, join);
    }
    // A session's secure record, sealed where it leaves (Outbox::PostRecord).
    bool PostRecord(SecureType type, std::uint8_t channel, const void *body, std::size_t size,
                    const Address &to, const std::shared_ptr<SendOutcomes> &outcomes,
                    const std::shared_ptr<RecordSealer> &sealer, Join join) {
        return outbox_.PostRecord(type, channel, body, size, to, outcomes, sealer, join);
    }
    // Fixed at construction.
    bool Connected() const { return connected_; }
    std::uint16_t LocalPort() const { return port_; }

    // Null: no more calls; waits for one running on the endpoint's thread.
    void SetHandler(GreetingHandler *handler);

  private:
    // The thread: Drain and TickAll until stop_.
    void Run();
    // Waits up to waitMs for a datagram, then reads and dispatches what the
    // socket holds, batch by batch, up to a bound per wake. Returns the
    // datagrams taken when it emptied the socket, 0 when more may wait.
    int Drain(int waitMs);
    // After a read that found a stream: lets the OS join runs of datagrams
    // (most of a stream arrives so), with slots large enough for a run.
    // Once per endpoint; without the memory or the OS's support nothing
    // changes.
    void StartCoalescing();
    // A closed port was reported: tells the session(s) it concerns.
    void NoteRefusals();
    // Hands one datagram to its session, or to the handler when none takes it.
    // A session's own datagram wakes its reader at the next NotifyDelivered.
    void Dispatch(const std::uint8_t *data, std::size_t size, const Address &from);
    // Wakes the readers of what Dispatch delivered since the last call.
    void NotifyDelivered();
    // Runs every session's timers and takes the sessions that died out of
    // the table.
    void TickAll(std::chrono::steady_clock::time_point now);
    // Stops and joins the thread, sends what the outbox holds, then closes
    // the socket (the last Release).
    void Stop();

    // Set by the constructor, then only read.
    const bool connected_;
    const std::uint16_t port_;
    // Writers send and the endpoint's thread receives at the same time
    // (udp_socket.h); Stop closes it once both are done.
    Socket socket_;
    // Sends on socket_; stopped before socket_ closes.
    Outbox outbox_;
    std::thread thread_;  // started by Start, joined by the last Release
    // Atomic: set by Stop, polled by the endpoint's thread.
    std::atomic<bool> stop_{false};

    std::mutex usersMu_;
    int users_ = 0;         // guarded by usersMu_
    bool stopped_ = false;  // guarded by usersMu_; set by the last Release

    mutable std::mutex mu_;  // guards table_
    DemuxTable<UdpSession> table_;
    // Atomic: changed under mu_ by Add and Remove, and by PeerSpoke on the
    // endpoint's thread; read without a lock.
    std::atomic<std::size_t> awaiting_{0};

    std::mutex handlerMu_;                // held while the handler runs
    GreetingHandler *handler_ = nullptr;  // guarded by handlerMu_

    // The endpoint's thread only.
    std::vector<std::uint8_t> receiveBuffer_;
    std::vector<ReceivedDatagram> batch_;
    bool coalescingTried_ = false;
    // Sessions owed a wake for their readers (NotifyDelivered), and the
    // datagrams delivered since the last one.
    std::vector<std::shared_ptr<UdpSession>> notifyOwed_;
    int deliveredSinceNotify_ = 0;
    std::vector<std::shared_ptr<UdpSession>> ticking_;
};

}  // namespace pelu::udp
