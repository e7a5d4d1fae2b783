// A session with one peer on a UDP endpoint (udp_endpoint.h): the endpoint's
// thread hands it the peer's datagrams and runs its timers, and it fills the
// channel queues, answers the peer's control messages, sends keepalives and
// watches for silence. Writers hand their datagrams to the endpoint's outbox
// (udp_outbox.h), which sends them on its own thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channel_queue.h"
#include "session.h"
#include "udp_handshake.h"
#include "udp_outbox.h"
#include "udp_record.h"
#include "udp_secure_wire.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace pelu::udp {

using Clock = std::chrono::steady_clock;

// How often an endpoint's thread runs its sessions' timers and looks at its
// stop flag while the socket is quiet.
inline constexpr int kReceiveSliceMs = 20;
// Datagrams read per system call where the OS can read several at once.
inline constexpr std::size_t kReceiveBatch = 32;
// One slot of the batch: the largest datagram of either wire and one byte
// more, so a longer one shows as longer even where the OS reports only the
// bytes stored.
inline constexpr std::size_t kBatchSlotSize = std::max(kMaxDatagram, kMaxSecureDatagram) + 1;
// Copies of BYE sent on close; one lost datagram should not cost the peer a
// full silence timeout.
inline constexpr int kByeCopies = 3;
// The keepalives AT looks back on.
inline constexpr std::size_t kLinkWindow = 10;
// After the peer's port was reported closed, silence this long (but never
// longer than peerTimeoutMs) ends the session: a peer that died without BYE
// is noticed in about a second instead of after the full timeout.
inline constexpr unsigned int kRefusedSilenceMinMs = 1000;
inline constexpr unsigned int kRefusedSilenceKeepalives = 3;

// The options with defaults filled in for null opts and for zero timeouts.
PELU_UdpOptions DefaultOptions();
PELU_UdpOptions EffectiveOptions(const PELU_UdpOptions *opts);

// Counters a handshake gathered before the session existed, carried into it.
struct HandshakeCounters {
    unsigned long long sent = 0;
    unsigned long long received = 0;
    unsigned long long foreign = 0;
    unsigned long long malformed = 0;
    unsigned long long sendBusy = 0;

    // Counts the outcome of one send.
    void CountSend(IoStatus status);
};

class Endpoint;

struct SessionSetup {
    Socket socket;  // connected to peer (not used by StartOn)
    Address peer;
    std::uint32_t token = 0;
    PELU_UdpOptions options{};
    bool answersHello = false;  // the accepting side re-answers repeated HELLOs
    HandshakeCounters counters;
    // Null: a plain session (version 1). Else the finished handshake; the
    // session speaks records only and wipes the keys when it ends.
    std::unique_ptr<SecureState> secure;
};

// Starts a session on an endpoint of its own around setup.socket and
// registers it. Returns its SID, or PELU_ER_OUT_OF_MEMORY when the endpoint's
// thread cannot start or SIDs ran out.
int StartAndRegister(SessionSetup setup);

class UdpSession final : public Session, public std::enable_shared_from_this<UdpSession> {
  public:
    // On an endpoint of its own around setup.socket. Null when it cannot start.
    static std::shared_ptr<UdpSession> Start(SessionSetup setup);
    // On a shared endpoint (a listener's) whose thread runs. Null when the
    // keys cannot be set up or the endpoint has a session with the same
    // token at the same address.
    static std::shared_ptr<UdpSession> StartOn(const std::shared_ptr<Endpoint> &endpoint,
                                               SessionSetup setup);

    UdpSession(std::shared_ptr<Endpoint> endpoint, SessionSetup setup);
    ~UdpSession() override;

    int Write(unsigned char ch, const char *data, int length) override;
    int Read(unsigned char ch, char *buf, int maxLength, unsigned int timeoutMs) override;
    int Check(SessionInfo *info) override;
    int ChannelOn(unsigned char ch) override;
    int ChannelOff(unsigned char ch) override;
    int LinkQuality() override;
    unsigned int PollInterval() override;
    // Leaves the endpoint (closing its socket when it was the last user),
    // then sends BYE unless the peer already did.
    void Close() override;

    // Snapshots for PELU_Udp_GetCounters, _GetSecurityInfo and _GetPathInfo,
    // from atomics and fixed fields: any thread, no lock held.
    PELU_UdpCounters Counters() const;
    PELU_UdpSecurityInfo SecurityInfo() const;
    PELU_UdpPathInfo PathInfo() const;
    // The peer's address as text; takes sendMu_ shared.
    std::string PeerText() const;

    // For the endpoint's thread. The session's token (fixed).
    std::uint32_t Token() const { return token_; }
    // The peer's address; only the endpoint's thread changes it.
    const Address &PeerOnThread() const { return peer_; }
    // True when a is the peer's address (the endpoint's thread, or under
    // the endpoint's table lock).
    bool IsAt(const Address &a) const { return peer_.SameEndpoint(a); }
    // A datagram from the peer's address (or, on a connected endpoint, any).
    // Takes driveMu_; does nothing once Close has stopped the session.
    // With Notify::kLater its data wakes no reader until NotifyDelivered.
    void Deliver(const std::uint8_t *data, std::size_t size, const Address &from,
                 ChannelQueue::Notify notify = ChannelQueue::Notify::kNow);
    // Wakes the readers of the channels that Deliver fed with
    // Notify::kLater since the last call. Takes driveMu_.
    void NotifyDelivered();
    // A datagram with this session's token from another address: true when
    // it is a fresh record of this session, which then follows its peer there.
    bool TryMove(const std::uint8_t *data, std::size_t size, const Address &from);
    // The socket reported the peer's port closed.
    void NoteRefused() { outcomes_->refused = true; }
    // An accepted plain session whose peer has sent nothing but HELLO: it
    // may be a forged source, so the session sends nothing unasked (no
    // keepalive, no BYE) until the peer speaks. True once: whoever takes it
    // (the first datagram, or leaving the endpoint) counts the end.
    bool AwaitingPeer() const { return awaitingPeer_; }
    bool TakeAwaitingPeer() { return awaitingPeer_.exchange(false); }
    // Keepalive and silence, under driveMu_. False once the session is dead.
    // The keepalives of a socket's sessions fall due together and leave in
    // batches through its outbox.
    bool Tick(Clock::time_point now);

  private:
    struct KeepaliveSlot {
        std::uint32_t sequence = 0;
        bool used = false;
        bool answered = false;
    };

    // Those that say nothing of a lock run under driveMu_ (the endpoint's
    // thread, or StartOn before the session is shared).

    // One datagram of a plain / secure session: checked, counted, acted on.
    void Handle(const std::uint8_t *data, std::size_t size, const Address &from);
    void HandleSecure(const std::uint8_t *data, std::size_t size);
    // Opens a record into plainBuffer_, counting a failure.
    OpenResult OpenRecord(const std::uint8_t *data, const SecureMessage &m);
    // An opened record: life, and what its type says.
    void TakeRecord(const SecureMessage &m);
    // What a message does once it is known to come from the peer.
    void Act(Type type, std::uint8_t channel, const std::uint8_t *body, std::size_t bodySize,
             std::uint32_t sequence);
    // Sends one, composed (or, on a secure session, sealed) where it
    // leaves (udp_outbox.h); any thread, as does SendControl.
    void SendMessage(std::uint8_t type, std::uint8_t channel, const std::uint8_t *body,
                     std::size_t size);
    // A control message that carries at most a sequence (HELLO_ACK, BYE, a
    // keepalive or its answer).
    void SendControl(Type type, std::uint32_t sequence);
    // Sends the next keepalive, with FEATURES while it is among the first
    // kFeaturesAnnouncements.
    void SendKeepalive();
    // Tells the peer what this side takes (udp_bundle.h).
    void SendFeatures();
    // Marks the keepalive answered and recounts the link quality.
    void NoteKeepaliveAnswer(std::uint32_t sequence);
    // linkQuality_ from the unanswered keepalives of the last kLinkWindow.
    void RecountLinkQuality();
    // True when the peer has been silent past its limit at now.
    bool SilenceExceeded(Clock::time_point now) const;
    // Moves the session from alive to dead with code (-22 or -23) and wakes
    // every blocked reader; any thread. False when it was dead already.
    bool Die(int code);
    // Wakes the blocked readers of every channel; any thread.
    void WakeAll();

    // The const fields are set by the constructor, then only read.
    const std::shared_ptr<Endpoint> endpoint_;
    // Written by the endpoint's thread under an exclusive sendMu_ (a move);
    // writers read it under a shared one.
    Address peer_;
    const std::uint32_t token_;
    const PELU_UdpOptions options_;
    const bool answersHello_;
    const std::unique_ptr<SecureState> secure_;  // null for a plain session; Close wipes its keys

    // Writers hold it shared while they send; Close takes it exclusively, so
    // no DATA leaves after BYE and the socket is never closed under a send.
    mutable std::shared_mutex sendMu_;
    bool closed_ = false;  // guarded by sendMu_; set by Close
    // A user of the endpoint until Close. Set by StartOn before the session
    // has a SID, then read by Close and the destructor only.
    bool retained_ = false;

    // The endpoint's thread holds it while it hands the session a datagram
    // or runs its timers; Close takes it once to know neither runs any more.
    std::mutex driveMu_;
    bool stopped_ = false;  // guarded by driveMu_; set by Close

    // Atomic: written by the endpoint's thread (state_ also by Close), read
    // without a lock.
    std::atomic<int> state_{0};  // 0 alive, else what reads return; set once, by Die
    std::atomic<bool> byeReceived_{false};
    std::atomic<int> linkQuality_{0};
    // Cleared once, by whoever takes it (TakeAwaitingPeer).
    std::atomic<bool> awaitingPeer_{false};
    // Set once, when the peer's FEATURES says it takes BUNDLE; read by
    // writers.
    std::atomic<bool> peerTakesBundles_{false};

    // What became of the datagrams sent, counted by the thread that sent
    // them; its `refused` (port unreachable since the peer was last heard)
    // is also set by the endpoint's thread and cleared when the peer speaks.
    const std::shared_ptr<SendOutcomes> outcomes_;
    // Atomic counters for Counters/SecurityInfo, counted by the endpoint's
    // thread.
    std::atomic<unsigned long long> received_;
    std::atomic<unsigned long long> foreign_;
    std::atomic<unsigned long long> malformed_;
    std::atomic<unsigned long long> queueFull_;
    std::atomic<unsigned long long> authFailed_{0};
    std::atomic<unsigned long long> replayed_{0};
    std::atomic<unsigned long long> tooOld_{0};
    std::atomic<unsigned long long> moves_{0};

    // Secure sessions: seals every record, on a writer's thread or the
    // outbox's (it takes its own lock). Set by StartOn, dropped by Close
    // once nothing writes; queued records keep it alive past that.
    std::shared_ptr<RecordSealer> sealer_;

    // Under driveMu_ (the endpoint's thread; Close once stopped_ is set).
    // How the datagram being handled wakes readers, and the channels whose
    // readers a deferred wake is owed.
    ChannelQueue::Notify notify_ = ChannelQueue::Notify::kNow;
    std::array<std::uint64_t, 4> notifyOwed_{};  // a bit per channel
    RecordReceiver receiver_;
    std::vector<std::uint8_t> plainBuffer_;  // opened records
    Clock::time_point lastHeard_;
    Clock::time_point keepaliveDue_;
    std::uint32_t nextKeepalive_ = 1;
    unsigned featuresSent_ = 0;  // with keepalives
    std::array<KeepaliveSlot, kLinkWindow + 1> keepalives_{};

    // Each queue has its own lock (channel_queue.h): the endpoint's thread
    // pushes, readers pop.
    std::array<ChannelQueue, 256> channels_;
};

}  // namespace pelu::udp
