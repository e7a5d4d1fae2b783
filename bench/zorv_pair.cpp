/*
 * Runs ZORV channels between the two ends of an in-process loopback link and measures what they
 * do, for the StreamPair interface. The constructor opens both ends of each channel. Data then
 * goes through WriteOn and ReadOn, and the StreamPair calls are the same operations on channel 0.
 * An end's vectors share one index, channel * 2 + side, and DestroyOnce is the one place where an
 * end is closed and its segment count recorded. The budget and meter functions read the library's
 * channel slots directly, under DataLock.
 */
#include "zorv_pair.h"

#include <ZORVAPIs.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "measure.h"
#include "report.h"
#include "session/session_binding.h"
#include "state/data_lock.h"
#include "state/library_state.h"
#include "transmit/send_worker.h"

namespace {

constexpr int kOpenTimeoutMs = 10000;
// Passes of the send worker in a second, nominally (20 ms sleeps).
constexpr double kPassesPerSecond = 50;

}  // namespace

// Both directions get the same impairment, so a delayMs of 20 adds about 40 ms to a round trip.
PELU_LoopbackConfig LoopbackConfigFor(const LinkSpec &link) {
    PELU_LoopbackConfig cfg;
    PELU_Loopback_DefaultConfig(&cfg);
    PELU_LinkImpairment imp{};
    imp.lossRate = link.loss;
    imp.duplicateRate = link.dup;
    imp.reorderRate = link.reorder;
    imp.delayMs = link.delayMs;
    imp.jitterMs = link.jitterMs;
    imp.bandwidthBytesPerSec = link.bandwidthBps;
    cfg.aToB = imp;
    cfg.bToA = imp;
    cfg.seed = link.seed;
    cfg.sessionMode = link.mode;
    return cfg;
}

// Half a second of budget at 1280 bytes a segment, kept within 256 KiB and 16 MiB. 1000 segments a
// second give 640000 bytes; 100 would give 64000 and are raised to 262144.
size_t ZorvQueueCap(double segmentsPerSecond) {
    const double half = segmentsPerSecond * 1280.0 * 0.5;
    return static_cast<size_t>(std::clamp(half, 256.0 * 1024, 16.0 * 1024 * 1024));
}

// Copies the slot's fields under the lock and computes after releasing it. On false the outputs
// are left untouched, so callers initialize them.
bool ZorvChannelBudget(int id, double *segmentsPerSecond, double *nRate) {
    if (id < 0 || !ChannelIdInRange(id)) return false;
    bool live;
    uint16_t burst;
    uint32_t rate;
    uint8_t mode;
    {
        DataLock lock;
        const ChannelSlot &s = Slot(id);
        live = Load(s.bInUse) != 0 && Load(s.bEstablished) != 0;
        burst = s.nBurst;
        rate = Load(s.nRate);
        mode = s.nSessionMode;
    }
    if (!live) return false;
    // The send worker's own budget per pass: its regime makes 50 passes a
    // second either way.
    const double perPass = SendPassBudget(burst, mode == ZORV_FAST_SESSION_MODE);
    *segmentsPerSecond = perPass * kPassesPerSecond;
    *nRate = rate;
    return true;
}

bool ZorvWaitForRoom(int id) {
    // The cap follows the budget, which moves once a second at most: read
    // per writer every 100 ms, not per chunk, since the reading takes the
    // one lock that the channels measured here queue for.
    struct Cap {
        int id = -1;
        size_t bytes = 0;
        BenchClock::time_point at{};
    };
    // Holds one channel per thread: a thread that alternates between channels reads the budget,
    // and takes the lock, on every switch.
    thread_local Cap cap;
    const auto now = BenchClock::now();
    if (cap.id != id || now - cap.at >= std::chrono::milliseconds(100)) {
        double budget = 0, rate = 0;
        // A channel that is not live gets a 1 MiB cap; whether it is gone is decided by the status
        // check in the loop.
        cap.bytes = ZorvChannelBudget(id, &budget, &rate) ? ZorvQueueCap(budget) : (1u << 20);
        cap.id = id;
        cap.at = now;
    }
    for (;;) {
        ChannelStatus status{};
        if (ZORV_Status_Check(id, &status) != 0) return false;
        if (status.nSendQueueBytes <= cap.bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Does not check id, so the caller must pass a valid one. High counts full runs of Low, and staged
// bytes count as one more segment, however many they are.
uint64_t ZorvSegmentsNumbered(int id) {
    DataLock lock;
    const ChannelSlot &s = Slot(id);
    return (static_cast<uint64_t>(s.SendSeq.High) * (ZORV_SEQ_LOW_MAX + 1ull)) + s.SendSeq.Low +
           (s.nWritePending != 0 ? 1 : 0);
}

void PassMeter::Sample(int id, double t) {
    uint32_t sent = 0, adjust = 0;
    {
        DataLock lock;
        const ChannelSlot &s = Slot(id);
        sent = Load(s.nSentCount);
        adjust = s.nAdjustRound;
    }
    // The first sample only sets the baseline. A rise in nSentCount is ordinary sending and is not
    // a step.
    if (have_ && (sent < sent_ || adjust != adjust_)) {
        if (steps_ == 0) first_ = t;
        last_ = t;
        ++steps_;
    }
    have_ = true;
    sent_ = sent;
    adjust_ = adjust;
}

double PassMeter::PassesPerSecond() const {
    if (steps_ < 2 || last_ <= first_) return kNone;
    // n steps enclose n - 1 intervals: 11 steps over 10 seconds give 10 * 50 / 10 = 50 passes a
    // second.
    return (steps_ - 1) * kZorvPassesPerStep / (last_ - first_);
}

ZorvPair::ZorvPair(const LinkSpec &link, uint8_t firstChid, int count, bool warm, uint32_t spreadUs)
    : count_(count) {
    const PELU_LoopbackConfig cfg = LoopbackConfigFor(link);
    ids_.assign(static_cast<size_t>(count) * 2, -1);
    segments_.assign(static_cast<size_t>(count) * 2, 0);
    destroyed_ = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(count) * 2);
    if (PELU_Loopback_Create(&cfg, &sidA_, &sidB_) != 0) return;
    const std::vector<uint32_t> delays = PhaseDelaysUs(ids_.size(), spreadUs, kZorvOpenPhaseSeed);
    std::vector<std::future<int>> opening;
    // Each end opens in its own thread because ZORV_Create waits for the peer to open the same
    // number; opening them in turn would time out. With firstChid 5 and count 2, the ends are 5 on
    // A, 5 on B, 6 on A, 6 on B.
    for (size_t i = 0; i < ids_.size(); ++i) {
        const auto chid = static_cast<uint8_t>(firstChid + i / 2);
        const int sid = i % 2 == 0 ? sidA_ : sidB_;
        opening.push_back(std::async(std::launch::async, [sid, chid, delay = delays[i]] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            return ZORV_Create(sid, kOpenTimeoutMs, chid);
        }));
    }
    ok_ = true;
    // Every future is collected even after a failure, so the ends that did open have their ids
    // stored and Abort can destroy them.
    for (size_t i = 0; i < opening.size(); ++i) {
        ids_[i] = opening[i].get();
        if (ids_[i] < 0) {
            ok_ = false;
            destroyed_[i] = true;
        }
    }
    if (ok_ && warm && link.Fast())
        std::this_thread::sleep_for(std::chrono::milliseconds(kZorvWarmUpMs));
}

ZorvPair::~ZorvPair() {
    Abort();
}

// The atomic exchange lets one caller through when several threads close the same end. The
// segments are read before ZORV_Destroy, while the slot still belongs to this channel. False means
// either that the end was already closed or never opened, or that the destroy failed.
bool ZorvPair::DestroyOnce(size_t index) {
    if (ids_[index] < 0 || destroyed_[index].exchange(true)) return false;
    segments_[index] = ZorvSegmentsNumbered(ids_[index]);
    return ZORV_Destroy(ids_[index]) == 0;
}

void ZorvPair::Abort() {
    // A closed session ends every worker on it, so the destroys below return
    // at once instead of waiting for a close exchange.
    if (sidA_ >= 0) PELU_Session_Close(sidA_);
    if (sidB_ >= 0) PELU_Session_Close(sidB_);
    for (size_t i = 0; i < ids_.size(); ++i) DestroyOnce(i);
    // Makes a repeated Abort, such as the destructor's, close no session twice.
    sidA_ = sidB_ = -1;
}

void ZorvPair::CloseAll() {
    std::vector<std::thread> closers;
    closers.reserve(ids_.size());
    for (size_t i = 0; i < ids_.size(); ++i) closers.emplace_back([this, i] { DestroyOnce(i); });
    // All close exchanges must be over before Abort closes the sessions that carry them.
    for (auto &th : closers) th.join();
    Abort();
}

bool ZorvPair::WriteOn(int k, int side, const char *data, size_t n) {
    const int id = channel(k, side);
    while (n > 0) {
        // ZORV_Write takes a signed 32-bit length, so large buffers go in pieces of at most 1 GiB.
        // If a later piece fails, the earlier ones have already been handed over.
        const auto piece = static_cast<int32_t>(std::min<size_t>(n, 1u << 30));
        const int r = ZORV_Write(id, data, piece);
        if (r != piece) return false;
        data += piece;
        n -= static_cast<size_t>(piece);
    }
    return true;
}

long ZorvPair::ReadOn(int k, int side, char *buf, size_t n, int timeoutMs) {
    const int r = ZORV_Read(channel(k, side), buf, static_cast<uint32_t>(n), timeoutMs);
    if (r > 0) return r;
    if (r == ZORV_ER_TIMEOUT) return kReadTimeout;
    if (r == ZORV_ER_END_OF_DATA) return kReadEnd;
    // A read of 0 bytes also counts as a failure, not as the end of the stream.
    return kReadFailed;
}

// Finishing destroys the whole end, so nothing can be read from it afterwards either. A second
// call returns false.
bool ZorvPair::FinishOn(int k, int side) {
    return DestroyOnce(static_cast<size_t>(k) * 2 + static_cast<size_t>(side));
}

void ZorvPair::CloseOn(int k, int side) {
    DestroyOnce(static_cast<size_t>(k) * 2 + static_cast<size_t>(side));
}

bool ZorvPair::Write(int side, const char *data, size_t n) {
    return WriteOn(0, side, data, n);
}
long ZorvPair::Read(int side, char *buf, size_t n, int timeoutMs) {
    return ReadOn(0, side, buf, n, timeoutMs);
}
bool ZorvPair::FinishSending(int side) {
    return FinishOn(0, side);
}
void ZorvPair::CloseReceiving(int side) {
    CloseOn(0, side);
}

// Segment counts are filled in when ends close, and Abort clears the session ids, so call this
// after the sending ends have finished and before Abort. 1050 datagrams for 1000 segments give 50
// retransmissions.
TransferStats ZorvPair::Stats(int side) {
    TransferStats st;
    PELU_LinkCounters c{};
    if (PELU_Loopback_GetCounters(sid(side), &c) != 0) return st;
    uint64_t segments = 0;
    for (int k = 0; k < count_; ++k)
        segments += segments_[static_cast<size_t>(k) * 2 + static_cast<size_t>(side)];
    st.datagrams = static_cast<double>(c.sent);
    st.segments = static_cast<double>(segments);
    // Heartbeats, the FIN and acknowledgements of the peer's heartbeats are
    // in `sent` too: a handful a second.
    st.retransmissions = static_cast<double>(c.sent) - static_cast<double>(segments);
    return st;
}

// Channels that are not live are skipped; false means none was live, with both totals 0. The lock
// is taken per channel, so the sum is not a single snapshot.
bool ZorvPair::TotalBudget(int side, double *segmentsPerSecond, double *nRate) {
    double sum = 0, rates = 0;
    bool any = false;
    for (int k = 0; k < count_; ++k) {
        double b = 0, r = 0;
        if (ZorvChannelBudget(channel(k, side), &b, &r)) {
            sum += b;
            rates += r;
            any = true;
        }
    }
    *segmentsPerSecond = sum;
    *nRate = rates;
    return any;
}

bool ZorvPair::Budget(int side, double *segmentsPerSecond, double *nRate) {
    return ZorvChannelBudget(channel(0, side), segmentsPerSecond, nRate);
}

// The pair is returned even when opening failed, so check ok() before using it.
std::unique_ptr<StreamPair> MakeZorvPair(const LinkSpec &link, uint8_t chid, bool warm) {
    return std::make_unique<ZorvPair>(link, chid, 1, warm);
}
