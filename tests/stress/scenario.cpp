/*
 * Runs one randomised scenario per seed over a loopback session pair. Run creates the pair, Open
 * opens one to three channels from both ends, and Finish starts a writer and a reader thread per
 * stream, injects a fault and checks what arrived. The two threads share a Stream whose atomics
 * carry progress and end codes; the reader checks data from the seed and offset alone. Channels
 * are destroyed after their I/O threads are joined, except in the two variants that overlap a read
 * with a destroy.
 */
#include "stress/scenario.h"

#include <PELUAPIs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "ZORVAPIs.h"
#include "stress/checked_calls.h"
#include "stress/stream_pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> gBytesChecked{0};
std::atomic<uint64_t> gScenarios{0};
std::atomic<uint64_t> gOpened{0};
// Indexed by the numeric value of Fault, so the size here, the enumerators and the loop in
// PrintScenarioCounts have to change together.
std::atomic<uint64_t> gFaults[9];

template <typename T>
T Pick(std::mt19937_64 &rng, std::initializer_list<T> values) {
    // Both bounds are inclusive, hence the - 1, and an empty list would wrap it around. Repeating
    // a value raises its weight: {0, 0, 1, 5, 20} yields 0 in two draws of five.
    std::uniform_int_distribution<size_t> d(0, values.size() - 1);
    return *(values.begin() + d(rng));
}

bool Chance(std::mt19937_64 &rng, double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

int Uniform(std::mt19937_64 &rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One byte stream between two open channels.
struct Stream {
    uint64_t seed = 0;
    int writer = -1;  // channel id that writes
    int reader = -1;  // channel id that reads
    uint64_t volume = 0;
    uint32_t queueCap = 0;               // flow control: unacknowledged bytes the writer allows
    bool readToEnd = false;              // the reader goes on until the peer's FIN
    std::atomic<uint64_t> attempted{0};  // bytes handed to a write, counted before the call
    // Stored by the writer thread only. Once writerDone is set, this is the length of the prefix
    // that the reader should receive.
    std::atomic<uint64_t> accepted{0};
    std::atomic<bool> writerDone{false};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> readerDone{false};
    std::atomic<int> readerEnd{0};
    std::atomic<int> writerEnd{0};
};

enum class Fault {
    kNone,
    kSessionClose,
    kChannelOff,
    kFailWrites,
    kFailReadsFatal,
    kFailReadsBriefly,  // a non-fatal read error for a moment; the channel lives on
    kWorseLink,
    kPoorQuality,
    kModeFlip,
};

const char *FaultName(Fault f) {
    switch (f) {
        case Fault::kNone:
            return "none";
        case Fault::kSessionClose:
            return "session close";
        case Fault::kChannelOff:
            return "channel off";
        case Fault::kFailWrites:
            return "failing writes";
        case Fault::kFailReadsFatal:
            return "fatal read error";
        case Fault::kFailReadsBriefly:
            return "brief read errors";
        case Fault::kWorseLink:
            return "worse link";
        case Fault::kPoorQuality:
            return "poor link quality";
        case Fault::kModeFlip:
            return "session mode flip";
    }
    return "?";
}

// Decides which check Finish applies: under these faults a stream may be cut short, under the
// others every accepted byte has to arrive.
bool EndsChannels(Fault f) {
    return f == Fault::kSessionClose || f == Fault::kChannelOff || f == Fault::kFailWrites ||
           f == Fault::kFailReadsFatal;
}

// Loss is zero in about 30 % of the draws. Otherwise a draw of 50 gives 0.2 * 50 / 100 = 10 % in
// the fast regime and 2.5 % in the slow one. Only the fast regime can get a bandwidth cap.
PELU_LinkImpairment RandomImpairment(std::mt19937_64 &rng, bool slowMode) {
    PELU_LinkImpairment imp{};
    // The slow regime retransmits every ~2.6 s: keep its loss moderate.
    imp.lossRate = Chance(rng, 0.3) ? 0.0 : (slowMode ? 0.05 : 0.2) * Uniform(rng, 0, 100) / 100;
    imp.duplicateRate = Chance(rng, 0.5) ? 0.0 : 0.05 * Uniform(rng, 0, 100) / 100;
    imp.reorderRate = Chance(rng, 0.5) ? 0.0 : 0.1 * Uniform(rng, 0, 100) / 100;
    imp.delayMs = static_cast<unsigned>(Pick(rng, {0, 0, 1, 5, 20}));
    imp.jitterMs = static_cast<unsigned>(Pick(rng, {0, 0, 2, 10}));
    if (!slowMode && Chance(rng, 0.2)) {
        imp.bandwidthBytesPerSec = static_cast<unsigned>(Pick(rng, {500000, 2000000, 8000000}));
    }
    return imp;
}

// Ends on the full volume, the deadline, a stop request or the first error. An error leaves its
// code in writerEnd, where 0 stands for a normal end.
void RunWriter(Stream &st, std::mt19937_64 rng, Clock::time_point until,
               const std::atomic<bool> &stop) {
    std::vector<uint8_t> buf(64 * 1024);
    // Because accepted is below volume inside the loop, at least one byte is left and no write
    // below comes out empty by accident. A volume of 0 skips the loop.
    while (!stop.load() && Clock::now() < until && st.accepted.load() < st.volume) {
        ChannelStatus status{};
        const int s = Status(st.writer, &status);
        if (s != 0) {
            st.writerEnd = s;
            break;
        }
        // The cap is tested before a write and never splits one: with the queue exactly at the
        // cap, up to 65536 more bytes are still handed over. Going back to the loop head tests
        // stop and the deadline again, so a stalled link cannot hold the writer here.
        if (status.nSendQueueBytes > st.queueCap) {
            SleepMs(Uniform(rng, 1, 10));
            continue;
        }
        const int kind = Uniform(rng, 0, 99);
        if (kind < 3) {
            // Invalid arguments change nothing.
            if (Write(st.writer, nullptr, -1) != ZORV_ER_INVALID_ARGUMENT) {
                Fail("ZORV_Write with a negative length was accepted");
            }
            const int r = Write(st.writer, nullptr, 0);
            if (r < 0) {
                st.writerEnd = r;
                break;
            }
            continue;
        }
        const uint64_t offset = st.accepted.load();
        const uint64_t left = st.volume - offset;
        if (kind < 12) {
            const auto n = static_cast<size_t>(
                std::min<uint64_t>(left, static_cast<uint64_t>(Uniform(rng, 1, 3000))));
            FillStream(st.seed, offset, buf.data(), n);
            // Raised before the call, because the reader may receive these bytes before the write
            // returns and compares its own count with attempted.
            st.attempted = offset + n;
            WriteUrgent(st.writer, reinterpret_cast<const char *>(buf.data()),
                        static_cast<int32_t>(n));
            // An urgent write reports nothing; a channel that refused it
            // refuses every later write too, so the count stays a prefix.
            st.accepted = offset + n;
            continue;
        }
        // Drawing a ceiling first gives tiny writes a real share, over a quarter at 16 bytes or
        // less. One flat draw up to 65536 would produce them about once in 4096 writes.
        const int top = Pick(rng, {16, 1280, 4000, 65536});
        const auto n = static_cast<size_t>(
            std::min<uint64_t>(left, static_cast<uint64_t>(Uniform(rng, 1, top))));
        FillStream(st.seed, offset, buf.data(), n);
        st.attempted = offset + n;
        const int r =
            Write(st.writer, reinterpret_cast<const char *>(buf.data()), static_cast<int32_t>(n));
        if (r < 0) {
            st.writerEnd = r;
            // The refused bytes do not count, so the bound goes back to the accepted prefix and a
            // later read beyond it is reported.
            st.attempted = offset;
            break;
        }
        st.accepted = offset + n;
    }
    // Stored after the last change to accepted, so a reader that sees true can take accepted as
    // final.
    st.writerDone = true;
}

// Reads with random sizes and timeouts and carries on after a timeout. Without readToEnd it leaves
// once it has all that a finished writer sent; with it, only an end code, a failed check or stop
// ends the loop.
void RunReader(Stream &st, std::mt19937_64 rng, const std::atomic<bool> &stop) {
    std::vector<char> buf(70000);
    while (!stop.load()) {
        const uint64_t have = st.received.load();
        // writerDone is loaded before accepted. In the other order the reader could compare with
        // an old count, then see the flag and leave with bytes still to come.
        if (!st.readToEnd && st.writerDone.load() && have == st.accepted.load()) break;
        if (Chance(rng, 0.01)) {
            if (Read(st.reader, nullptr, 5, 0) != ZORV_ER_INVALID_ARGUMENT) {
                Fail("ZORV_Read into a null buffer was accepted");
            }
        }
        const auto size = static_cast<uint32_t>(Pick(rng, {0, 1, 7, 100, 1280, 1281, 4096, 65536}));
        // A read of 0 bytes cannot advance the stream and is expected to time out, so its waits
        // are kept to 5 ms.
        const int32_t timeout =
            size == 0 ? Pick(rng, {-1, 0, 5}) : Pick(rng, {-1, 0, 1, 5, 20, 100, 300, 1000});
        const int r = Read(st.reader, buf.data(), size, timeout);
        if (r > 0) {
            const auto n = static_cast<size_t>(r);
            const size_t bad =
                StreamMismatch(st.seed, have, reinterpret_cast<const uint8_t *>(buf.data()), n);
            // A result of n means that all bytes matched. Otherwise it is an index into this read:
            // with 1000 bytes received before and an index of 24, the message names byte 1024.
            if (bad != n) {
                Fail("channel %d: byte %llu of the stream is wrong", st.reader,
                     static_cast<unsigned long long>(have + bad));
                break;
            }
            st.received = have + n;
            gBytesChecked += n;
            if (have + n > st.attempted.load()) {
                Fail("channel %d: read %llu bytes, more than the %llu written", st.reader,
                     static_cast<unsigned long long>(have + n),
                     static_cast<unsigned long long>(st.attempted.load()));
                break;
            }
        } else if (r == ZORV_ER_END_OF_DATA || r == ZORV_ER_CHANNEL_STOPPED) {
            st.readerEnd = r;
            break;
        } else if (size == 0 && r != ZORV_ER_TIMEOUT) {
            Fail("ZORV_Read of 0 bytes returned %d", r);
        }
    }
    // Failed checks come through here too, so Finish does not go on waiting for a reader that gave
    // up.
    st.readerDone = true;
}

// Status of every channel of the scenario from another thread, until stop.
void RunStatus(const std::vector<int> &ids, std::mt19937_64 rng, const std::atomic<bool> &stop) {
    while (!stop.load()) {
        for (int id : ids) {
            ChannelStatus status{};
            Status(id, &status);
        }
        if (ZORV_GetZORVApiVer() != 0x01030700) Fail("ZORV_GetZORVApiVer changed");
        SleepMs(Uniform(rng, 0, 20));
    }
}

// Waits for `done` up to `seconds`; false when the time ran out.
bool WaitFor(const std::function<bool()> &done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0 seconds.
    while (!done()) {
        if (Clock::now() > until) return false;
        SleepMs(5);
    }
    return true;
}

// Holds one session pair and what runs over it, for a single Run. After Open has returned true,
// chids_, idsA_ and idsB_ run in parallel: entry i is the same channel seen from either end. After
// a failed Open they may not line up, because ids are stored only for the ends that opened.
class Scenario {
  public:
    explicit Scenario(uint64_t seed) : rng_(seed) {}
    void Run();

  private:
    bool Open();
    void Inject();
    void Finish();
    void DestroyAll(const std::vector<int> &ids);
    void LoneCreate();

    std::mt19937_64 rng_;
    int sidA_ = -1;
    int sidB_ = -1;
    // Set wherever a session is closed early, so that Run does not close it a second time.
    bool closedA_ = false;
    bool closedB_ = false;
    bool slowMode_ = false;
    std::vector<uint8_t> chids_;
    std::vector<int> idsA_;
    std::vector<int> idsB_;
    std::vector<std::unique_ptr<Stream>> streams_;
    Fault fault_ = Fault::kNone;
};

void Scenario::LoneCreate() {
    // Nobody answers on this ChID: the open gives up after its time limit.
    const int32_t timeout = Uniform(rng_, 100, 700);
    std::shared_lock<std::shared_mutex> gate(gCreateGate);
    const int r = Create(sidA_, timeout, static_cast<uint8_t>(Uniform(rng_, 0, 255)));
    if (r >= 0) {
        Fail("ZORV_Create with no peer returned channel %d", r);
        // The session is closed first because a channel without a peer would wait in its destroy
        // for a close that never comes.
        PELU_Session_Close(sidA_);
        closedA_ = true;
        Destroy(r);
    } else if (r != ZORV_ER_TIMEOUT && r != ZORV_ER_NO_FREE_CHANNEL) {
        Fail("ZORV_Create with no peer returned %d", r);
    }
}

bool Scenario::Open() {
    const int channels = Uniform(rng_, 1, 3);
    while (static_cast<int>(chids_.size()) < channels) {
        // Repeated draws are dropped, since two pairs with one ChID on the same session could not
        // be told apart.
        const auto chid = static_cast<uint8_t>(Uniform(rng_, 0, 255));
        if (std::find(chids_.begin(), chids_.end(), chid) == chids_.end()) chids_.push_back(chid);
    }
    const int32_t timeout = Uniform(rng_, 4000, 8000);
    std::vector<int> a(chids_.size(), -1);
    std::vector<int> b(chids_.size(), -1);
    std::vector<std::thread> openers;
    // Both ends of every pair open under one hold of the gate, so a destroy
    // that waits for the gate cannot hold one end back until the other times
    // out.
    std::shared_lock<std::shared_mutex> gate(gCreateGate);
    for (size_t i = 0; i < chids_.size(); ++i) {
        // Each thread stores into its own element, and the vectors keep their size, so no lock is
        // needed before the joins. The index is captured by value because the loop goes on
        // changing it.
        openers.emplace_back([&, i] { a[i] = Create(sidA_, timeout, chids_[i]); });
        openers.emplace_back([&, i] { b[i] = Create(sidB_, timeout, chids_[i]); });
    }
    for (auto &t : openers) t.join();
    // The gate covers the opens only. Holding it any longer would keep a racing destroy in another
    // scenario waiting.
    gate.unlock();
    bool all = true;
    for (size_t i = 0; i < chids_.size(); ++i) {
        if (a[i] >= 0) idsA_.push_back(a[i]);
        if (b[i] >= 0) idsB_.push_back(b[i]);
        if (a[i] < 0 || b[i] < 0) {
            all = false;
            // Only a full table excuses a failed open between two live peers.
            if (a[i] != ZORV_ER_NO_FREE_CHANNEL && b[i] != ZORV_ER_NO_FREE_CHANNEL) {
                Fail("both ends opened ChID %u, results %d and %d", chids_[i], a[i], b[i]);
            }
        }
    }
    if (all) {
        ++gOpened;
        return true;
    }
    // A lone channel would wait for a peer that never closes: end the
    // sessions so its close returns at once.
    PELU_Session_Close(sidA_);
    PELU_Session_Close(sidB_);
    closedA_ = closedB_ = true;
    std::vector<int> ids = idsA_;
    ids.insert(ids.end(), idsB_.begin(), idsB_.end());
    DestroyAll(ids);
    // The table was full: let other scenarios finish before trying again.
    SleepMs(Uniform(rng_, 50, 300));
    return false;
}

// Applies fault_ to one randomly chosen end, except for the mode flip, which sets both. It runs on
// Finish's own thread while the I/O threads are active, so the pause for brief read errors also
// delays the checks that follow.
void Scenario::Inject() {
    const bool onA = Chance(rng_, 0.5);
    const int sid = onA ? sidA_ : sidB_;
    switch (fault_) {
        case Fault::kNone:
            break;
        case Fault::kSessionClose:
            PELU_Session_Close(sid);
            (onA ? closedA_ : closedB_) = true;
            break;
        case Fault::kChannelOff:
            for (uint8_t chid : chids_) PELU_Session_Channel_OFF(sid, chid);
            break;
        case Fault::kFailWrites:
            PELU_Loopback_FailWrites(sid,
                                     Pick(rng_, {kInjectedWriteCodes[0], kInjectedWriteCodes[1]}));
            break;
        case Fault::kFailReadsFatal:
            PELU_Loopback_FailReads(
                sid, Pick(rng_, {PELU_ER_SESSION_CLOSE_BY_REMOTE, PELU_ER_REMOTE_TIMEOUT_DISCONNECT,
                                 PELU_ER_CH_NOT_ON}));
            break;
        case Fault::kFailReadsBriefly:
            PELU_Loopback_FailReads(sid, Pick(rng_, {PELU_ER_READ_TIMEOUT, -9}));
            SleepMs(Uniform(rng_, 100, 800));
            // The errors have to end here, because Finish still expects every accepted byte to
            // arrive under this fault.
            PELU_Loopback_FailReads(sid, 0);
            break;
        case Fault::kWorseLink: {
            PELU_LinkImpairment imp = RandomImpairment(rng_, slowMode_);
            // Replaces the drawn loss with a rate above what RandomImpairment can give: 30 %
            // against at most 20 % in the fast regime, 8 % against 5 % in the slow one.
            imp.lossRate = slowMode_ ? 0.08 : 0.3;
            PELU_Loopback_SetImpairment(sid, &imp);
            break;
        }
        case Fault::kPoorQuality:
            PELU_Loopback_SetLinkQuality(sid, Uniform(rng_, 4, 9));
            break;
        case Fault::kModeFlip:
            // slowMode_ still holds the old regime at this point: false means the pair ran in mode
            // 2 and now goes to 0. It must not change before both calls.
            PELU_Loopback_SetSessionMode(sidA_, slowMode_ ? 2 : 0);
            PELU_Loopback_SetSessionMode(sidB_, slowMode_ ? 2 : 0);
            slowMode_ = true;  // from now on either regime may run
            break;
    }
}

// Gives each channel a thread, because a close can wait for the other end: closing one after the
// other could block on the first while its peer is still open. Returns when all are closed.
void Scenario::DestroyAll(const std::vector<int> &ids) {
    std::vector<std::thread> closers;
    for (int id : ids) closers.emplace_back([id] { Destroy(id); });
    for (auto &t : closers) t.join();
}

void Scenario::Run() {
    ++gScenarios;
    PELU_LoopbackConfig cfg;
    PELU_Loopback_DefaultConfig(&cfg);
    // The draws come from rng_ in program order, so adding or moving one changes what an existing
    // seed produces from there on.
    slowMode_ = Chance(rng_, 0.25);
    cfg.sessionMode = slowMode_ ? 0 : 2;
    cfg.seed = static_cast<unsigned>(rng_());
    cfg.aToB = RandomImpairment(rng_, slowMode_);
    cfg.bToA = RandomImpairment(rng_, slowMode_);
    cfg.pollIntervalMs = static_cast<unsigned>(Pick(rng_, {0, 0, 10, 50}));
    if (PELU_Loopback_Create(&cfg, &sidA_, &sidB_) != 0) {
        Fail("PELU_Loopback_Create failed");
        return;
    }
    if (Chance(rng_, 0.05)) {
        LoneCreate();
    } else if (Open()) {
        Finish();
    }
    // The sessions outlive the channels that run over them unless a fault or a clean-up closed
    // them earlier.
    if (!closedA_) PELU_Session_Close(sidA_);
    if (!closedB_) PELU_Session_Close(sidB_);
}

// Needs a successful Open, since it pairs the ids by index. It fixes the fault and the streams,
// starts the threads, injects, waits for the writers, checks the counts and then tears down by one
// of three paths. Each path joins the I/O threads and destroys both ends of every channel.
void Scenario::Finish() {
    fault_ = Chance(rng_, 0.45)
                 ? Fault::kNone
                 : Pick(rng_, {Fault::kSessionClose, Fault::kChannelOff, Fault::kFailWrites,
                               Fault::kFailReadsFatal, Fault::kFailReadsBriefly, Fault::kWorseLink,
                               Fault::kPoorQuality, Fault::kModeFlip});
    // Volumes that each regime moves in a second or two.
    ++gFaults[static_cast<int>(fault_)];
    // A flip can turn a fast pair slow halfway, so it gets the small volumes and queue cap from
    // the start.
    const bool slowAtAnyTime = slowMode_ || fault_ == Fault::kModeFlip;
    const uint64_t maxVolume = slowAtAnyTime ? 150000 : 1500000;
    for (size_t i = 0; i < chids_.size(); ++i) {
        for (int dir = 0; dir < 2; ++dir) {
            // Only the way back is optional. Every channel therefore has a stream from A to B, and
            // streams_ is never empty.
            if (dir == 1 && Chance(rng_, 0.5)) continue;
            auto st = std::make_unique<Stream>();
            st->seed = rng_();
            st->writer = dir == 0 ? idsA_[i] : idsB_[i];
            st->reader = dir == 0 ? idsB_[i] : idsA_[i];
            // The draw is a percentage of the maximum: 37 of 1500000 gives 555000 bytes. A draw of
            // 0 makes a stream that ends without data.
            st->volume = static_cast<uint64_t>(Uniform(rng_, 0, 100)) * maxVolume / 100;
            st->queueCap = slowAtAnyTime ? 32768 : 262144;
            streams_.push_back(std::move(st));
        }
    }
    // With one stream and no fault, sometimes the reader waits for the FIN
    // while the writer's end is being destroyed.
    const bool readToEnd = streams_.size() == 1 && fault_ == Fault::kNone && Chance(rng_, 0.4);
    // Rarely, a read still waits on a channel while it is destroyed.
    const bool raceDestroy =
        !readToEnd && streams_.size() == 1 && fault_ == Fault::kNone && Chance(rng_, 0.1);
    // A plain bool that the reader thread reads, so it has to be set before the threads start.
    if (readToEnd) streams_[0]->readToEnd = true;

    std::atomic<bool> stopIo{false};
    std::atomic<bool> stopStatus{false};
    const auto writeUntil = Clock::now() + std::chrono::milliseconds(Uniform(rng_, 200, 3000));
    std::vector<std::thread> io;
    for (auto &st : streams_) {
        // The thread keeps a reference to the Stream, so it must be joined before streams_ goes
        // away. It gets a generator of its own because rng_ may not be used from several threads
        // at once.
        io.emplace_back(RunWriter, std::ref(*st), std::mt19937_64(rng_()), writeUntil,
                        std::cref(stopIo));
        io.emplace_back(RunReader, std::ref(*st), std::mt19937_64(rng_()), std::cref(stopIo));
    }
    std::vector<int> all = idsA_;
    all.insert(all.end(), idsB_.begin(), idsB_.end());
    std::thread status(RunStatus, std::cref(all), std::mt19937_64(rng_()), std::cref(stopStatus));

    // This pause of up to 1.5 s is drawn apart from the write window of 0.2 to 3 s, so the fault
    // can hit busy channels or ones whose writers have already finished.
    SleepMs(Uniform(rng_, 0, 1500));
    Inject();

    const bool complete = !EndsChannels(fault_);
    // The counts can be compared only once accepted stops growing. The writers end by themselves
    // at writeUntil, apart from a call still in progress.
    WaitFor(
        [&] {
            for (auto &st : streams_)
                if (!st->writerDone.load()) return false;
            return true;
        },
        10);
    if (complete) {
        for (auto &st : streams_) {
            // A fault that leaves the channels alive must not make a write or a status check fail,
            // so any end code here is an error.
            if (st->writerEnd.load() != 0) {
                Fail("channel %d: writing ended with %d under fault '%s'", st->writer,
                     st->writerEnd.load(), FaultName(fault_));
            }
        }
        // Everything written must arrive; bounded volumes make 60 s generous.
        const bool arrived = WaitFor(
            [&] {
                for (auto &st : streams_) {
                    // A reader that is done counts as settled even when bytes are missing. The
                    // wait then ends early, and the comparison below reports the shortfall.
                    if (!st->readerDone.load() && st->received.load() < st->accepted.load()) {
                        return false;
                    }
                }
                return true;
            },
            60);
        for (auto &st : streams_) {
            // A stream read to its end is left out here; it is judged after the peer's close,
            // together with its end code.
            if (st->received.load() != st->accepted.load() && !st->readToEnd) {
                Fail("channel %d: %llu of %llu bytes arrived (fault '%s', reader ended %d%s)",
                     st->reader, static_cast<unsigned long long>(st->received.load()),
                     static_cast<unsigned long long>(st->accepted.load()), FaultName(fault_),
                     st->readerEnd.load(), arrived ? "" : ", stalled");
            }
        }
    } else {
        // The channels are ending: give the readers a moment to see it.
        WaitFor(
            [&] {
                for (auto &st : streams_)
                    if (!st->readerDone.load()) return false;
                return true;
            },
            Uniform(rng_, 0, 2000) / 1000.0);
    }
    // The status thread has to be gone before a channel is destroyed, because Status reports an
    // invalid channel as a failure.
    stopStatus = true;
    status.join();

    if (readToEnd) {
        // The writer's end closes; its FIN follows every byte, so the reader
        // ends with the whole stream and END_OF_DATA.
        Stream &st = *streams_[0];
        // This destroy needs its own thread: it may wait for the reader's end, which is destroyed
        // only after the checks below. Joining it before that could block for good.
        std::thread closeWriter([&] { Destroy(st.writer); });
        if (!WaitFor([&] { return st.readerDone.load(); }, 40)) {
            Fail("channel %d: no end of data after the peer's close", st.reader);
            // With readToEnd set the reader ignores writerDone, so without this stop the join
            // below could wait forever.
            stopIo = true;
        }
        for (auto &t : io) t.join();
        if (st.readerEnd.load() != ZORV_ER_END_OF_DATA ||
            st.received.load() != st.accepted.load()) {
            Fail("channel %d: stream ended with %d after %llu of %llu bytes", st.reader,
                 st.readerEnd.load(), static_cast<unsigned long long>(st.received.load()),
                 static_cast<unsigned long long>(st.accepted.load()));
        }
        Destroy(st.reader);
        closeWriter.join();
        // One stream means one channel, and both its ends are destroyed by now, so nothing is left
        // for DestroyAll.
        return;
    }
    // Readers look at the flag between reads, so the joins can take as long as one read timeout,
    // up to 1 s.
    stopIo = true;
    for (auto &t : io) t.join();

    if (!complete && Chance(rng_, 0.85)) {
        // Ends whatever is left of the channels at once; otherwise the
        // heartbeat watchdog ends them within about ten seconds.
        if (!closedA_) PELU_Session_Close(sidA_);
        if (!closedB_) PELU_Session_Close(sidB_);
        closedA_ = closedB_ = true;
    }
    if (raceDestroy) {
        const int victim = streams_[0]->reader;
        // Waits for opens in progress elsewhere and keeps new ones out until the read has been
        // joined. Otherwise a freed slot could go to another scenario and the old id would name a
        // foreign channel.
        std::unique_lock<std::shared_mutex> gate(gCreateGate);
        std::thread waiting([victim] {
            char byte;
            // The 5 s timeout outlasts the pause of at most 100 ms, so the read is normally still
            // waiting when the destroy begins. Receiving a byte is a failure, because the stream
            // was checked as fully read before.
            const int r = Read(victim, &byte, 1, 5000, true);
            if (!OneOf(r, {ZORV_ER_INVALID_CHANNEL, ZORV_ER_TIMEOUT, ZORV_ER_END_OF_DATA,
                           ZORV_ER_CHANNEL_STOPPED})) {
                Fail("a read waiting through its channel's close returned %d", r);
            }
        });
        SleepMs(Uniform(rng_, 0, 100));
        DestroyAll(all);
        waiting.join();
        return;
    }
    DestroyAll(all);
}

}  // namespace

// The Scenario lives just for this call, so scenarios on different threads share only the
// file-wide counters, the create gate and the library itself.
void RunScenario(uint64_t seed) {
    Scenario(seed).Run();
}

// The counters are loaded one by one, so the totals agree with each other only when no scenario is
// running.
void PrintScenarioCounts() {
    std::printf(
        "zorv_stress: %llu scenarios (%llu opened all their channels), %llu bytes checked\n",
        static_cast<unsigned long long>(gScenarios.load()),
        static_cast<unsigned long long>(gOpened.load()),
        static_cast<unsigned long long>(gBytesChecked.load()));
    std::printf("zorv_stress: faults:");
    // A fault is counted in Finish, after a successful Open, so these numbers add up to the opened
    // scenarios and not to all of them.
    for (int f = 0; f < 9; ++f) {
        std::printf(" %s %llu%s", FaultName(static_cast<Fault>(f)),
                    static_cast<unsigned long long>(gFaults[f].load()), f < 8 ? "," : "\n");
    }
}
