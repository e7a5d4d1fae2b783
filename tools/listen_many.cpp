/*
 * Accepts many peers on one UDP port and receives each one's stream into a file of its own, with
 * one thread per peer. RunListenMany accepts sessions, hands each to ServePeer through PeerThreads
 * and joins finished threads in the same loop. A signal only sets an atomic flag, which the accept
 * loop and the peers' reads poll. Shared carries the counters, the directory and the message lock;
 * it must outlive the threads, so they are all joined before it goes. The counters then decide the
 * exit code.
 */
#include "listen_many.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "channel_end.h"
#include "data_output.h"
#include "exit_codes.h"
#include "peer_files.h"
#include "progress.h"
#include "receive_loop.h"
#include "sha256.h"

namespace {

// Short waits, so that a signal or a finished peer is seen within them.
constexpr unsigned kAcceptSliceMs = 200;
constexpr uint32_t kReadSliceMs = 200;
constexpr auto kProgressEvery = std::chrono::seconds(1);
// What a peer's read returns once the listener was told to stop.
constexpr int kStoppedBySignal = ZORV_ER_CHANNEL_STOPPED;

// Set by SIGINT or SIGTERM; read by every thread.
std::atomic<bool> gStopRequested{false};
// A handler can interrupt a thread at any point; an atomic built on a lock could then wait for a
// lock that the interrupted thread itself holds.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnStopSignal(int) {
    gStopRequested.store(true);
}

// The handler stays installed, so a second Ctrl-C sets the flag again and does not kill the
// process. SA_RESTART is not set, so a blocked system call may return early with EINTR, which
// WriteFully retries.
void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// What the listener keeps across peers; the counters are read by the
// progress line while the peers' threads add to them.
struct Shared {
    const ListenOptions &options;
    PeerFileDirectory &dir;
    std::mutex print;  // one message at a time on standard error
    std::atomic<uint64_t> bytes{0};
    // ServePeer adds each peer to exactly one of complete, cut and writeFailed before it returns,
    // so after the last join these three sum to the number accepted.
    std::atomic<unsigned> active{0}, complete{0}, cut{0}, writeFailed{0};
};

// What the socket saw of the peer, for the file name and the messages.
std::string PeerAddress(int sid) {
    char text[128] = {};
    if (PELU_Udp_GetPeerAddress(sid, text, static_cast<int>(sizeof text)) < 0) return "unknown";
    return text;
}

// Returns a suffix that starts with a comma, to be printed right after the address, or "" when
// there is nothing to point out. An encrypted session without authentication shows the
// fingerprint, so that a person can compare it.
std::string Fingerprint(int sid, const PELU_UdpSecurity &security) {
    PELU_UdpSecurityInfo info{};
    if (PELU_Udp_GetSecurityInfo(sid, &info) != 0) return "";
    if (!info.secure) return ", insecure session";
    if (security.mode != PELU_AUTH_NONE) return "";
    return std::string(", fingerprint ") + info.fingerprint + " (peer NOT authenticated)";
}

// Receives one peer's stream into its own file, then ends its session.
void ServePeer(Shared &sh, const PELU_UdpSecurity &security, int sid, unsigned number) {
    const ListenOptions &o = sh.options;
    const std::string address = PeerAddress(sid);
    // The clock starts before the channel opens, so the time reported for a peer includes the wait
    // for it.
    const auto started = std::chrono::steady_clock::now();
    const int ch = ZORV_Create(sid, static_cast<int32_t>(o.stream.connectTimeoutMs),
                               static_cast<uint8_t>(o.stream.channel));
    if (ch < 0) {
        const std::lock_guard<std::mutex> lock(sh.print);
        std::fprintf(stderr, "zorvcat: peer %u %s did not open channel %u: %s\n", number,
                     address.c_str(), o.stream.channel, DescribeResult(ch).c_str());
        PELU_Session_Close(sid);
        sh.cut.fetch_add(1);
        return;
    }
    std::string name;
    // The file is created only once the channel is open, so a peer that never opens one leaves no
    // file behind. name receives the final name; until Complete succeeds, the data lies under
    // PartialName(name).
    const int fd = sh.dir.CreatePartial(number, address, &name);
    if (fd < 0) {
        // Copied at once, because taking the lock and printing may change errno.
        const int error = errno;
        const std::lock_guard<std::mutex> lock(sh.print);
        std::fprintf(stderr, "zorvcat: peer %u %s: cannot create a file in %s: %s\n", number,
                     address.c_str(), sh.dir.path().c_str(), std::strerror(error));
        // The session goes first, as after a failed stream below, so the sender gets no FIN that
        // it would take as confirmation.
        PELU_Session_Close(sid);
        ZORV_Destroy(ch);
        sh.writeFailed.fetch_add(1);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(sh.print);
        std::fprintf(stderr, "zorvcat: peer %u from %s%s: receiving into %s\n", number,
                     address.c_str(), Fingerprint(sid, security).c_str(),
                     PartialName(name).c_str());
    }
    Sha256 digest;
    ChannelStatus last{};
    ReceiveSteps steps;
    // After a stop request the next read returns an error instead of data, which ends the loop in
    // ReceiveStream through its normal error path. The short timeout bounds how long a silent peer
    // can delay that.
    steps.read = [ch](char *buf, uint32_t size) {
        if (gStopRequested.load()) return kStoppedBySignal;
        return ZORV_Read(ch, buf, size, kReadSliceMs);
    };
    // Hash and byte count follow a successful write, so a block that failed part way enters
    // neither.
    steps.write = [fd, &digest, &sh](const char *buf, size_t n) {
        if (!WriteFully(fd, buf, n)) return false;
        digest.Add(buf, n);
        sh.bytes.fetch_add(n);
        return true;
    };
    steps.pause = [](uint32_t ms) { usleep(ms * 1000); };
    // Only a successful check replaces last, so the missed heartbeats from while the channel ran
    // survive its end for ExplainChannelEnd.
    steps.progress = [ch, &last](uint64_t) {
        ChannelStatus status{};
        if (ZORV_Status_Check(ch, &status) == 0) last = status;
    };
    const ReceiveOutcome got = ReceiveStream(steps, 1 << 16);
    std::string result;
    int closeError = 0;
    const bool closed = ::close(fd) == 0;
    // Saved now, since the string work below may overwrite errno.
    if (!closed) closeError = errno;
    bool whole = false;
    // The first cause wins: a close error is reported only when the stream itself arrived in full.
    // Complete stands in the last condition, so the file gets its final name only after every byte
    // was written and the close succeeded; a stream cut after 5 MB keeps its partial name.
    if (got.result == 0) {
        result = std::string("writing failed: ") + std::strerror(got.writeError);
    } else if (got.result != ZORV_ER_END_OF_DATA) {
        // A stop request and a channel that stopped by itself share one result code, so the flag
        // tells them apart, here and for the explanation below.
        result = gStopRequested.load() ? "cut short: the listener was stopped"
                                       : "cut short: " + DescribeResult(got.result);
        const std::string why = ExplainChannelEnd(got.result, last);
        if (!why.empty() && !gStopRequested.load()) result += "; " + why;
    } else if (!closed) {
        result = std::string("closing the file failed: ") + std::strerror(closeError);
    } else if (!sh.dir.Complete(name)) {
        result = std::string("cannot give the file its name: ") + std::strerror(errno);
    } else {
        whole = true;
    }
    // Only a stream that is whole under its final name gets the FIN the
    // sender takes as confirmation; otherwise the session goes first, so
    // the channel ends without the closing exchange.
    if (whole) {
        ZORV_Destroy(ch);
        PELU_Session_Close(sid);
        sh.complete.fetch_add(1);
    } else {
        PELU_Session_Close(sid);
        // End of data can reach this branch only if the close or the renaming failed, so like a
        // result of 0 it counts as a local write failure; every other result means that the peer's
        // stream was cut.
        ZORV_Destroy(ch);
        (got.result == 0 || got.result == ZORV_ER_END_OF_DATA ? sh.writeFailed : sh.cut)
            .fetch_add(1);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string hex = digest.Hex();
    // Taken after the digest and the times are ready, so other peers' messages wait only for the
    // printing.
    const std::lock_guard<std::mutex> lock(sh.print);
    std::fprintf(stderr, "zorvcat: peer %u %s: %s in %.2f s, sha256 %s, %s: %s\n", number,
                 address.c_str(), FormatBytes(static_cast<double>(got.bytes)).c_str(), seconds,
                 hex.c_str(), whole ? "complete" : result.c_str(),
                 whole ? name.c_str() : PartialName(name).c_str());
}

// The peers' threads; finished ones are joined as the listener goes on.
class PeerThreads {
  public:
    // The Peer lives on the heap, so the pointer p that the thread holds stays valid when its
    // owner moves into the list. The thread touches only done, never the thread member that is
    // still being assigned here, and sets it last, so a join after done is true hardly waits.
    void Start(std::function<void()> work) {
        auto peer = std::make_unique<Peer>();
        Peer *p = peer.get();
        p->thread = std::thread([p, work = std::move(work)] {
            work();
            p->done.store(true);
        });
        peers_.push_back(std::move(peer));
    }
    // The join must come before the erase: destroying a std::thread that is still joinable
    // terminates the process.
    void JoinFinished() {
        for (auto it = peers_.begin(); it != peers_.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = peers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Counts finished threads that are not joined yet, so call JoinFinished first for a current
    // number.
    size_t Running() const { return peers_.size(); }
    void JoinAll() {
        for (auto &p : peers_) p->thread.join();
        peers_.clear();
    }

  private:
    struct Peer {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<std::unique_ptr<Peer>> peers_;
};

void PrintProgress(Shared &sh, size_t running, unsigned accepted) {
    const std::lock_guard<std::mutex> lock(sh.print);
    std::fprintf(stderr, "zorvcat: %zu receiving, %u accepted, %s received so far\n", running,
                 accepted, FormatBytes(static_cast<double>(sh.bytes.load())).c_str());
}

}  // namespace

int RunListenMany(const ListenOptions &o) {
    PeerFileDirectory dir(o.outputDir);
    if (!dir.ok()) {
        std::fprintf(stderr, "zorvcat: cannot open the output directory %s: %s\n",
                     o.outputDir.c_str(), std::strerror(errno));
        return kExitSetup;
    }
    SessionSecurity security;
    if (const int rc = security.Prepare(o.security, true); rc != kExitOk) return rc;
    // Every peer's channel is open at once at most: the table holds them all.
    ZORV_Set_Max_Channel_Number(o.maxPeers);
    if (ZORV_Initialize() < 0) {
        std::fprintf(stderr, "zorvcat: cannot initialise the channel library\n");
        return kExitSetup;
    }
    const PELU_UdpOptions opts = UdpSessionOptions(o.stream);
    const int listener =
        PELU_Udp_ListenSecure(o.bind.empty() ? nullptr : o.bind.c_str(),
                              static_cast<unsigned short>(o.port), &opts, security.Config());
    if (listener < 0) {
        // The library is already running at this point, so a failed listen has to shut it down
        // again.
        ZORV_DeInitialize();
        if (const int code = HandshakeFailure(listener); code != 0) return code;
        std::fprintf(stderr, "zorvcat: cannot listen on port %u: %s\n", o.port,
                     DescribeResult(listener).c_str());
        return kExitSetup;
    }
    // Peers beyond the limit are refused at the handshake (their connect
    // says the listener is full) rather than left waiting for a channel.
    PELU_Udp_SetListenerLimits(listener, o.maxPeers, 0);
    CatchStopSignals();
    // The values follow the order of the members: the two references first, then an unlocked mutex
    // and counters at zero.
    Shared sh{o, dir, {}, {}, {}, {}, {}, {}};
    PeerThreads threads;
    const bool progress = o.stream.progress || isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    auto nextProgress = start + kProgressEvery;
    unsigned accepted = 0;
    int exitCode = kExitOk;
    std::fprintf(stderr, "zorvcat: listening on port %d, each peer's stream into %s\n",
                 PELU_Udp_ListenerPort(listener), o.outputDir.c_str());
    // count limits the peers accepted, not those completed: with 3, accepting stops after the
    // third session and the loop further down waits for all three.
    while (!gStopRequested.load() && (o.count == 0 || accepted < o.count)) {
        threads.JoinFinished();
        if (progress && std::chrono::steady_clock::now() >= nextProgress) {
            PrintProgress(sh, threads.Running(), accepted);
            // Advances from the due time and not from now, so lines keep to whole seconds after
            // the start: one due at 1 s but printed at 1.2 s is still followed by one at 2 s.
            nextProgress += kProgressEvery;
        }
        // At the limit the loop sleeps 50 ms (200,000 / 4 microseconds) instead of accepting, so
        // there are never more than maxPeers threads, yet it still joins finished ones and sees a
        // stop request.
        if (threads.Running() >= o.maxPeers) {
            usleep(kAcceptSliceMs * 1000 / 4);
            continue;
        }
        const int sid = PELU_Udp_Accept(listener, kAcceptSliceMs);
        // None of these ends the listener: either no peer came within the slice, or a single
        // peer's attempt failed. Any other negative result stops accepting, while the peers
        // already running are still received to their end.
        if (sid == PELU_ER_NO_PEER || sid == PELU_ER_AUTH_FAILED ||
            sid == PELU_ER_VERSION_MISMATCH || sid == PELU_ER_LISTENER_FULL) {
            continue;  // the library has logged a failed handshake already
        }
        if (sid < 0) {
            const std::lock_guard<std::mutex> lock(sh.print);
            std::fprintf(stderr, "zorvcat: accepting peers on port %u failed: %s\n", o.port,
                         DescribeResult(sid).c_str());
            exitCode = kExitSetup;
            break;
        }
        ++accepted;
        // Copied for the lambda, because accepted goes on counting while the thread runs. config
        // points into security, which lives until this function returns, after the joins.
        const unsigned number = accepted;
        const PELU_UdpSecurity *config = security.Config();
        threads.Start([&sh, config, sid, number] { ServePeer(sh, *config, sid, number); });
    }
    PELU_Udp_CloseListener(listener);
    // Polls every 20 ms instead of blocking in a join, so progress lines go on while the last
    // peers finish. After a signal this ends once each thread reaches its next read; one still
    // waiting for its channel may take up to the connect timeout.
    while (threads.Running() > 0) {
        threads.JoinFinished();
        if (progress && std::chrono::steady_clock::now() >= nextProgress) {
            PrintProgress(sh, threads.Running(), accepted);
            nextProgress += kProgressEvery;
        }
        usleep(20000);
    }
    threads.JoinAll();
    // Must follow the last join, since the peers' threads use channels until they return.
    ZORV_DeInitialize();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t bytes = sh.bytes.load();
    std::fprintf(stderr,
                 "zorvcat: %u peer%s: %u complete, %u cut short, %u not written; received %s "
                 "in %.2f s (%s/s)%s\n",
                 accepted, accepted == 1 ? "" : "s", sh.complete.load(), sh.cut.load(),
                 sh.writeFailed.load(), FormatBytes(static_cast<double>(bytes)).c_str(), seconds,
                 FormatBytes(seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0).c_str(),
                 gStopRequested.load() ? "; stopped by a signal" : "");
    // The gravest cause wins: with one file not written and three streams cut, the code is
    // kExitOutputFull. A signal alone is no failure, so a listener stopped before any peer came
    // returns kExitOk.
    if (exitCode != kExitOk) return exitCode;
    if (sh.writeFailed.load() > 0) return kExitOutputFull;
    if (sh.cut.load() > 0) return kExitPeerClosed;
    return kExitOk;
}
