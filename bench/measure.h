// What every scenario measures the same way: process CPU time, the CPU the
// benchmark's own threads spend outside the transport's calls (subtracted,
// so the figures show the transport and not the benchmark), peak memory per
// run, the test data and its SHA-256 digest, and the cost of copying bytes
// as a yardstick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "sha256.h"

using BenchClock = std::chrono::steady_clock;

double SecondsSince(BenchClock::time_point start);
// Nanoseconds on the steady clock, for timestamps carried inside messages.
int64_t NowNs();

// User plus system CPU seconds of this process (all threads).
double ProcessCpuSeconds();
// CPU seconds of the calling thread.
double ThreadCpuSeconds();
// CPU seconds on a CPU-time clock (a thread's, from pthread_getcpuclockid);
// false when it cannot be read.
bool ClockCpuSeconds(clockid_t clock, double *out);
// The benchmark's own threads split their CPU in two: what they spend inside
// the transport's calls (ZORV_Write, ZORV_Read, ZORV_Destroy, or send/recv
// for TCP) is the transport's work and stays in the figures; everything
// else (filling and checking buffers, waiting for queue room, sampling) is
// the benchmark's own, and scenarios subtract it from the process's CPU.
// Runs f() on the calling thread and counts its CPU as the transport's.
template <class F>
auto InTransport(F &&f) -> decltype(f());
// The calling thread's own CPU seconds: all of it so far, less the
// transport's. For a thread the scenario started, that is its whole life.
double ThreadOwnCpuSeconds();
void AddThreadTransportCpu(double seconds);

template <class F>
auto InTransport(F &&f) -> decltype(f()) {
    const double start = ThreadCpuSeconds();
    struct Count {
        double start;
        ~Count() { AddThreadTransportCpu(ThreadCpuSeconds() - start); }
    } count{start};
    return f();
}

// Peak resident memory since the last ResetPeakRss, in MB. Uses VmHWM,
// which the kernel lets a process reset; falls back to ru_maxrss.
void ResetPeakRss();
double PeakRssMB();
// Resident memory now, in MB (VmRSS).
double CurrentRssMB();

// The CPUs this process may run on (its affinity, as `taskset` sets it):
// the many-channel figures move with it, more than with the CPUs online.
int UsableCpus();

// `n` delays drawn evenly from [0, periodUs) microseconds, the same ones on
// every run for a `seed`: the start of a periodic thread after one of them
// falls at a random point of its period, as that of a channel which an
// application opens at a moment of its own. Sets of threads that must not
// wake together take different seeds.
std::vector<uint32_t> PhaseDelaysUs(size_t n, uint32_t periodUs, uint32_t seed);

// Seconds of CPU to copy one MB with memcpy, out of cache (the yardstick for
// cpu_s_per_MB).
double CopySecondsPerMB();

// The bytes every transfer sends: a fixed pseudo-random block repeated. Its
// length is not a multiple of any segment size, so a misplaced segment
// shows in the digest.
const std::vector<char> &TestPattern();
// The pattern bytes for stream offsets [offset, offset + n).
void FillFromPattern(uint64_t offset, char *out, size_t n);
// True when data equals the pattern bytes at stream offsets [offset, offset + n).
bool MatchesPattern(uint64_t offset, const char *data, size_t n);

// Digest of the first `bytes` bytes of the pattern stream.
std::string PatternDigest(uint64_t bytes);

// Median, 99th percentile and maximum of a sample (sorted in place).
struct Percentiles {
    double median = 0, p99 = 0, max = 0, mean = 0;
};
Percentiles Summarise(std::vector<double> &values);
