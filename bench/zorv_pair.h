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

bool ZorvChannelBudget(int id, double *segmentsPerSecond, double *nRate);
// Waits while the channel has more than ZorvQueueCap of its budget queued,
// as an application streaming a file must (the library queues whatever it
// is given). False when the channel is gone.
bool ZorvWaitForRoom(int id);
// Data segments the channel has numbered so far (SendSeq, plus staged bytes).
uint64_t ZorvSegmentsNumbered(int id);

class ZorvPair : public StreamPair {
  public:
    // Opens `count` channel pairs on one session pair (channel numbers
    // firstChid, firstChid + 1, ...). With `warm`, returns only once the send
    // workers run the regime of the session mode (see kZorvWarmUpMs).
    ZorvPair(const LinkSpec &link, uint8_t firstChid, int count, bool warm = true);
    ~ZorvPair() override;

    std::string Impl() const override { return "zorv"; }
    bool ok() const override { return ok_; }
    bool Write(int side, const char *data, size_t n) override;
    long Read(int side, char *buf, size_t n, int timeoutMs) override;
    bool FinishSending(int side) override;
    void CloseReceiving(int side) override;
    void Abort() override;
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
    void DestroyOnce(size_t index);

    int sidA_ = -1, sidB_ = -1;
    int count_ = 0;
    bool ok_ = false;
    std::vector<int> ids_;
    std::unique_ptr<std::atomic<bool>[]> destroyed_;
    std::vector<uint64_t> segments_;  // numbered by each sending channel, at its close
};
