// ZORV channels over an in-process loopback pair, with access to the
// library's internal state for the budget figures.
#pragma once

#include <atomic>
#include <vector>

#include "transport.h"

// Budget of one live channel: transmissions a second that its nBurst and
// session mode allow (the send worker's pass budget times its nominal 50
// passes a second), and its nRate. Takes ghDataMutex.
// A send worker picks its regime once per round, and the round that is
// running when a channel opens is one of the slow regime (25 passes, about
// 500 ms), begun before the session mode was known. Until it ends, a mode-2
// channel sends nBurst / 25 segments a pass. Warm runs wait it out.
constexpr int kZorvWarmUpMs = 600;
// The draws of the channel ends' open delays (PhaseDelaysUs).
constexpr uint32_t kZorvOpenPhaseSeed = 1;

bool ZorvChannelBudget(int id, double *segmentsPerSecond, double *nRate);
// Waits while the channel has more than ZorvQueueCap of its budget queued,
// as an application streaming a file must (the library queues whatever it
// is given); the budget is read at most every 100 ms per writing thread.
// False when the channel is gone.
bool ZorvWaitForRoom(int id);
// Data segments the channel has numbered so far (SendSeq, plus staged bytes).
uint64_t ZorvSegmentsNumbered(int id);

// Counts the send worker's rounds from outside, to tell how many passes a
// second it really makes. Every 50 passes (one heartbeat round: 50 passes
// of 20 ms in session mode 2, two rounds of 25 otherwise) the worker takes
// a rate step, and the step resets nSentCount (mode 2, or a round that is
// not busy) or moves nAdjustRound (a busy round in the other modes). A
// sampler that reads both every few ms sees each step as a drop of the one
// or a change of the other. Rounds in which nothing was sent leave no mark.
class PassMeter {
  public:
    // One sample of channel id at time t (seconds); takes ghDataMutex.
    void Sample(int id, double t);
    // Passes a second between the first and the last step seen; kNone
    // before two steps.
    double PassesPerSecond() const;

  private:
    bool have_ = false;
    uint32_t sent_ = 0, adjust_ = 0;
    int steps_ = 0;
    double first_ = 0, last_ = 0;
};
// Passes between two rate steps.
constexpr double kZorvPassesPerStep = 50;
// The sampling interval the meter is meant for.
constexpr int kPassMeterSampleMs = 2;

class ZorvPair : public StreamPair {
  public:
    // Opens `count` channel pairs on one session pair (channel numbers
    // firstChid, firstChid + 1, ...). With `warm`, returns only once the send
    // workers run the regime of the session mode (see kZorvWarmUpMs). Each
    // end opens after a delay of its own from PhaseDelaysUs(spreadUs), so
    // that its workers' passes do not all fall at the same moments (seed
    // kZorvOpenPhaseSeed).
    ZorvPair(const LinkSpec &link, uint8_t firstChid, int count, bool warm = true,
             uint32_t spreadUs = 0);
    ~ZorvPair() override;

    std::string Impl() const override { return "zorv"; }
    bool ok() const override { return ok_; }
    bool WaitForRoom(int side) override { return ZorvWaitForRoom(channel(0, side)); }
    bool Write(int side, const char *data, size_t n) override;
    long Read(int side, char *buf, size_t n, int timeoutMs) override;
    bool FinishSending(int side) override;
    void CloseReceiving(int side) override;
    void Abort() override;
    // Destroys every end at once, each in a thread of its own, while the
    // sessions still carry the close exchanges, then closes the sessions.
    // Abort closes the sessions first, so a send worker whose heartbeat meets
    // the closed session reports the failed write on standard output.
    void CloseAll();
    TransferStats Stats(int side) override;
    bool Budget(int side, double *segmentsPerSecond, double *nRate) override;

    // The same on channel k of `count`.
    bool WriteOn(int k, int side, const char *data, size_t n);
    long ReadOn(int k, int side, char *buf, size_t n, int timeoutMs);
    bool FinishOn(int k, int side);
    void CloseOn(int k, int side);
    int channel(int k, int side) const {
        return ids_[static_cast<size_t>(k) * 2 + static_cast<size_t>(side)];
    }
    int count() const { return count_; }
    int sid(int side) const { return side == 0 ? sidA_ : sidB_; }
    // Total budget of all channels sending from `side`.
    bool TotalBudget(int side, double *segmentsPerSecond, double *nRate);

  private:
    // Destroys one end once, noting the segments it numbered.
    bool DestroyOnce(size_t index);

    int sidA_ = -1, sidB_ = -1;
    int count_ = 0;
    bool ok_ = false;
    std::vector<int> ids_;
    std::unique_ptr<std::atomic<bool>[]> destroyed_;
    std::vector<uint64_t> segments_;  // numbered by each end, at its close
};
