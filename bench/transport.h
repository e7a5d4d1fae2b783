// Two ends of one reliable ordered byte stream, the same interface for ZORV
// channels, usrsctp and kernel TCP, so that every scenario runs unchanged
// over each of them. Side 0 and side 1 are the two peers.
#pragma once

#include <PELUAPIs.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "session/session_binding.h"

// The simulated link, the same in both directions unless a scenario says
// otherwise.
struct LinkSpec {
    double loss = 0, dup = 0, reorder = 0;
    unsigned delayMs = 0, jitterMs = 0, bandwidthBps = 0;
    unsigned seed = 1;
    uint8_t mode = ZORV_FAST_SESSION_MODE;  // PELU session mode
    bool Clean() const {
        return loss == 0 && dup == 0 && reorder == 0 && delayMs == 0 && jitterMs == 0 &&
               bandwidthBps == 0;
    }
    bool Fast() const { return mode == ZORV_FAST_SESSION_MODE; }
};

PELU_LoopbackConfig LoopbackConfigFor(const LinkSpec &link);

// Read results other than a byte count.
constexpr long kReadTimeout = 0;
constexpr long kReadEnd = -1;     // the peer finished its stream
constexpr long kReadFailed = -2;  // the stream broke

struct TransferStats {
    double datagrams = NAN;        // datagrams the sending side put on the link
    double retransmissions = NAN;  // of which repeats of data already sent
    double segments = NAN;         // distinct data segments sent (ZORV)
};

class StreamPair {
  public:
    virtual ~StreamPair() = default;
    virtual std::string Impl() const = 0;
    // True once both ends are connected.
    virtual bool ok() const = 0;
    // Waits until side may write again without growing an unbounded queue
    // (ZORV queues whatever it is given); false when the stream broke. The
    // wait is the application's, not the transport's work.
    virtual bool WaitForRoom(int /*side*/) { return true; }
    // Writes all n bytes; false when the stream broke.
    virtual bool Write(int side, const char *data, size_t n) = 0;
    // Bytes read (> 0), kReadTimeout, kReadEnd or kReadFailed.
    virtual long Read(int side, char *buf, size_t n, int timeoutMs) = 0;
    // Ends side's stream. May wait until the peer has read it all (and, for
    // ZORV, until the peer closes too).
    virtual bool FinishSending(int side) = 0;
    // Closes the side that has read the end of its peer's stream.
    virtual void CloseReceiving(int side) = 0;
    // Tears everything down at once; blocked calls return.
    virtual void Abort() = 0;
    // After the transfer from `side` is over.
    virtual TransferStats Stats(int /*side*/) { return TransferStats{}; }
    // Sending budget of side's channel in segments a second, and nRate; false
    // where the transport has no such thing.
    virtual bool Budget(int /*side*/, double * /*segmentsPerSecond*/, double * /*nRate*/) {
        return false;
    }
};

// How many bytes a ZORV writer keeps queued at most: half a second of its
// budget, within limits. A bound is the application's duty (the library
// queues whatever it is given).
size_t ZorvQueueCap(double segmentsPerSecond);

// warm: start once the channel runs its session mode's regime (zorv_pair.h).
std::unique_ptr<StreamPair> MakeZorvPair(const LinkSpec &link, uint8_t chid = 1, bool warm = true);
std::unique_ptr<StreamPair> MakeTcpPair();
// A connected TCP socket's side of the same interface: sends all n bytes
// (false when the connection broke); reads like StreamPair::Read.
bool TcpSendAll(int fd, const char *data, size_t n);
long TcpRead(int fd, char *buf, size_t n, int timeoutMs);
#if defined(ZORV_BENCH_HAVE_USRSCTP)
std::unique_ptr<StreamPair> MakeSctpPair(const LinkSpec &link);
#endif
