// The datagrams an endpoint's sessions have handed on, and the thread that
// sends them. A datagram posted after a quiet spell leaves at once on the
// writer's thread, as a plain send would. One posted while others are on
// their way is copied in and the writer returns; the send thread takes
// whatever has gathered meanwhile and sends it in batches (sendmmsg where
// the OS has it), so a burst costs its writer one system call and the
// socket one per batch instead of one per datagram. Datagrams of one writer
// leave in the order posted. Small DATA of one session that gathered in a
// row may leave as one BUNDLE (udp_bundle.h), when its session allows it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "udp_secure_wire.h"
#include "udp_socket.h"
#include "udp_wire.h"

namespace pelu::udp {

class RecordSealer;  // udp_record.h

// What became of a session's datagrams, counted by whichever thread sent
// them. Shared, so a datagram still queued outlives nothing it reports to.
struct SendOutcomes {
    std::atomic<unsigned long long> sent{0};
    std::atomic<unsigned long long> busy{0};  // no room in the socket buffer: dropped
    std::atomic<bool> refused{false};         // the peer's port was reported closed

    // Counts one datagram's fate.
    void Count(IoStatus status);
};

// Datagrams waiting for the send thread at most; a writer beyond it waits,
// as a blocking socket's writer waits for room.
inline constexpr std::size_t kOutboxMaxDatagrams = 512;
// Buffers of sent datagrams kept for the next burst; the rest go back to
// the heap, so an endpoint that burst once does not hold a burst's memory.
inline constexpr std::size_t kOutboxSpareBuffers = 64;
// A post this long after the one before, with nothing queued or being
// sent, is a lone datagram and is sent at once.
inline constexpr auto kOutboxQuietGap = std::chrono::milliseconds(1);
// Woken within a stream (it sent several datagrams since it last woke, and
// waited less than the quiet gap), the send thread lets the writer go on
// this long before it takes the first few: a writer that seals each record
// posts slower than the thread sends, and batches of one or two would cost
// a wake-up and a system call each. A ping-pong (batches of one) never
// waits.
inline constexpr auto kOutboxGatherPause = std::chrono::microseconds(200);
// A wake that finds this many queued already has a batch: no pause.
inline constexpr std::size_t kOutboxGatherEnough = 16;

// Whether a datagram may leave joined with its neighbours in a BUNDLE: only
// a small DATA of a session whose peer takes them.
enum class Join : bool { kNo, kMay };

class Outbox {
  public:
    // Sends on socket (connected: to its peer), which must outlive Stop.
    Outbox(Socket *socket, bool connected);
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Starts the send thread. 0, or PELU_ER_OUT_OF_MEMORY. What was posted
    // before waits for it, and leaves as one batch.
    int Start();
    // Sends what is queued, then stops and joins the thread. Posts after it
    // are dropped.
    void Stop();

    // Sends or queues one datagram of at most kMaxSecureDatagram bytes for
    // `to` (ignored when connected), its fate counted in outcomes. Waits
    // while the outbox is full. False when the outbox has stopped or the
    // datagram cannot be stored; nothing is then sent. A datagram that may
    // join is a plain DATA whose neighbours of the same session that may
    // too leave with it as one BUNDLE, when they gathered in the queue.
    bool Post(const Header &header, const void *body, std::size_t bodySize, const Address &to,
              const std::shared_ptr<SendOutcomes> &outcomes, Join join);
    // The same for a secure record with this body (at most kMaxPayload
    // bytes): sealed by sealer on the writer's thread when it leaves at
    // once, else on the send thread just before it leaves, so that writers
    // only copy. False also when the record's counters are spent.
    bool PostRecord(SecureType type, std::uint8_t channel, const void *body, std::size_t bodySize,
                    const Address &to, const std::shared_ptr<SendOutcomes> &outcomes,
                    const std::shared_ptr<RecordSealer> &sealer, Join join);

  private:
    struct Entry {
        std::unique_ptr<std::uint8_t[]> bytes;  // kEntrySize bytes
        std::size_t size = 0;
        Address to;
        // Both kept alive by kept_ while queued (Keep), and by keptTaken_
        // while sent.
        SendOutcomes *outcomes = nullptr;
        // A record to seal before it leaves (size is then its body's), or
        // null when bytes already hold the datagram.
        RecordSealer *sealer = nullptr;
        SecureType type{};
        std::uint8_t channel = 0;
        Join join = Join::kNo;
    };
    static constexpr std::size_t kEntrySize = std::max(kMaxDatagram, kMaxSecureDatagram);

    // A datagram at once, written by write(buffer) (returning its size, 0:
    // none), or queued, stored into an entry by store(entry) (false: it
    // cannot be). Waits while the outbox is full. False when nothing will
    // be sent.
    template <class Write, class Store>
    bool Enqueue(const Address &to, const std::shared_ptr<SendOutcomes> &outcomes, Write &&write,
                 Store &&store);
    // Holds a reference to p for the entries queued from now on, unless the
    // newest one held (*newest) is p already: a run of one session's
    // entries costs one reference, not one each, so writers and the send
    // thread do not trade a counter's cache line per datagram. Caller holds
    // mu_. False without the memory.
    template <class T>
    bool Keep(const std::shared_ptr<T> &p, const void **newest);
    // The thread: takes what gathered and sends it until stopped and empty.
    void Run();
    // Sends taken_ in batches and counts every entry's fate.
    void SendTaken();
    // Joins each run of taken_ that may join into its first entry, as one
    // BUNDLE of at most kMaxPayload bytes; the others are left empty (size
    // 0, not sent). Before sealing.
    void JoinRuns();
    // One datagram now, to `to` or (null) the connected peer.
    IoStatus SendOne(const void *data, std::size_t size, const Address *to);
    // Counts the fate of a datagram that met status; after a refusal (which
    // reports an earlier datagram) notes it and sends this one once more.
    void Settle(IoStatus status, const void *data, std::size_t size, const Address *to,
                SendOutcomes &outcomes);

    Socket *const socket_;
    const bool connected_;
    std::thread thread_;  // started by Start, joined by Stop

    std::mutex mu_;
    std::condition_variable work_;   // the thread waits here for posts
    std::condition_variable space_;  // writers wait here for room
    std::vector<Entry> queued_;      // guarded by mu_
    // What queued_ points to, and the newest outcomes and sealer of it;
    // guarded by mu_.
    std::vector<std::shared_ptr<const void>> kept_;
    const void *keptOutcomes_ = nullptr;
    const void *keptSealer_ = nullptr;
    // Buffers of sent entries, for the next posts; guarded by mu_.
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
    std::size_t inFlight_ = 0;  // guarded by mu_: queued plus being sent
    bool started_ = false;      // guarded by mu_: set by Start
    bool idle_ = false;         // guarded by mu_: the thread waits on work_
    bool sending_ = false;      // guarded by mu_: the thread is sending a batch
    std::chrono::steady_clock::time_point lastPost_{};  // guarded by mu_
    bool stopping_ = false;                             // guarded by mu_; set by Stop
    bool stopped_ = false;                              // guarded by mu_; no more posts

    // The send thread only.
    std::vector<Entry> taken_;
    std::vector<std::shared_ptr<const void>> keptTaken_;  // what taken_ points to
    std::vector<SendDatagram> batch_;
    std::vector<std::size_t> sentEntries_;  // the entry of taken_ behind each of batch_
};

}  // namespace pelu::udp
