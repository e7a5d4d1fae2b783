/*
 * Reads CPU time and memory from the system's clocks, getrusage and /proc, and produces and checks
 * the repeating test data. A thread's CPU is split by a thread-local tally that InTransport adds
 * to and ThreadOwnCpuSeconds subtracts from the thread's clock, so both must run on the thread
 * being measured. Filling, checking and digesting all read the one block from TestPattern, which
 * is why they agree on the byte at a given stream offset. That block, the digests and the memcpy
 * yardstick are computed once and kept.
 */
#include "measure.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>

namespace {

double TimevalSeconds(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double UsageSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return TimevalSeconds(ru.ru_utime) + TimevalSeconds(ru.ru_stime);
}

// The pattern length: a prime a little above 4 MiB.
constexpr size_t kPatternBytes = 4194319;

}  // namespace

double SecondsSince(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               BenchClock::now().time_since_epoch())
        .count();
}

double ProcessCpuSeconds() {
    return UsageSeconds(RUSAGE_SELF);
}

// On failure *out is left untouched; ThreadCpuSeconds relies on that and reports the 0 it started
// with.
bool ClockCpuSeconds(clockid_t clock, double *out) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return false;
    *out = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return true;
}

double ThreadCpuSeconds() {
    double seconds = 0;
    ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID, &seconds);
    return seconds;
}

namespace {
thread_local double tTransportCpu = 0;
}

void AddThreadTransportCpu(double seconds) {
    tTransportCpu += seconds;
}

double ThreadOwnCpuSeconds() {
    return ThreadCpuSeconds() - tTransportCpu;
}

std::vector<uint32_t> PhaseDelaysUs(size_t n, uint32_t periodUs, uint32_t seed) {
    std::mt19937 gen(seed);
    // A period of 0 would make periodUs - 1 wrap to the largest uint32_t, so it is mapped to the
    // range 0..0 and each delay is 0. A period of 20000 draws from 0..19999.
    std::uniform_int_distribution<uint32_t> pick(0, periodUs == 0 ? 0 : periodUs - 1);
    std::vector<uint32_t> delays(n);
    for (uint32_t &d : delays) d = pick(gen);
    return delays;
}

void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 makes the kernel set VmHWM back to the current resident size. If the file cannot
    // be opened, the peak keeps counting from earlier runs.
    if (clear) clear << "5";
}

namespace {

// A "Vm...:" line of /proc/self/status in MB, or -1.
double StatusMB(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(status, line)) {
        // strtod skips the blanks after the key and stops at the unit. The kernel counts in kB, so
        // "VmRSS: 20480 kB" gives 20.
        if (line.compare(0, n, key) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
    }
    return -1;
}

}  // namespace

double CurrentRssMB() {
    return StatusMB("VmRSS:");
}

double PeakRssMB() {
    // The fallback covers the whole life of the process, as ResetPeakRss does not affect
    // ru_maxrss.
    if (const double peak = StatusMB("VmHWM:"); peak >= 0) return peak;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

double CopySecondsPerMB() {
    static double cached = -1;
    if (cached >= 0) return cached;
    // 64 MB each way: larger than the caches, like a transfer's data.
    const size_t n = size_t{64} << 20;
    std::vector<char> from(n, 1), to(n, 0);
    std::memcpy(to.data(), from.data(), n);  // touch every page first
    const int rounds = 4;
    const double start = ThreadCpuSeconds();
    for (int i = 0; i < rounds; ++i) {
        // Changing the source each round and reading the target afterwards stops the compiler from
        // dropping copies. Round 3 puts a 3 into byte 3, so the test for 42 below fails and
        // nothing is printed.
        from[static_cast<size_t>(i)] = static_cast<char>(i);
        std::memcpy(to.data(), from.data(), n);
    }
    const double spent = ThreadCpuSeconds() - start;
    if (to[3] == 42) std::puts("");  // keeps the copies
    // A MB is 1e6 bytes here: four rounds of 67.1 MB make 268.4 MB, so 0.0268 s spent gives about
    // 0.0001 s per MB.
    cached = spent / (static_cast<double>(rounds) * static_cast<double>(n) / 1e6);
    return cached;
}

const std::vector<char> &TestPattern() {
    static const std::vector<char> pattern = [] {
        std::vector<char> p(kPatternBytes);
        std::mt19937_64 rng(20261222);
        for (size_t i = 0; i < p.size(); i += 8) {
            const uint64_t word = rng();
            // The length is not a multiple of 8: the last word starts at 4194312 and only 7 of its
            // bytes fit.
            std::memcpy(p.data() + i, &word, std::min<size_t>(8, p.size() - i));
        }
        return p;
    }();
    return pattern;
}

void FillFromPattern(uint64_t offset, char *out, size_t n) {
    const std::vector<char> &p = TestPattern();
    size_t at = static_cast<size_t>(offset % p.size());
    while (n > 0) {
        // A range may cross the end of the block: offset 4194310 with n = 20 copies 9 bytes up to
        // the end, then 11 from the start.
        const size_t take = std::min(n, p.size() - at);
        std::memcpy(out, p.data() + at, take);
        out += take;
        n -= take;
        at = 0;
    }
}

bool MatchesPattern(uint64_t offset, const char *data, size_t n) {
    const std::vector<char> &p = TestPattern();
    size_t at = static_cast<size_t>(offset % p.size());
    while (n > 0) {
        const size_t take = std::min(n, p.size() - at);
        if (std::memcmp(data, p.data() + at, take) != 0) return false;
        data += take;
        n -= take;
        at = 0;
    }
    return true;
}

std::string PatternDigest(uint64_t bytes) {
    // Transfers of the same size recur across scenarios; digest each once.
    static std::mutex mutex;
    static std::map<uint64_t, std::string> known;
    // Held while digesting too, so a second thread asking for the same size waits and then finds
    // the result instead of hashing it again.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find(bytes);
    if (it != known.end()) return it->second;
    Sha256 d;
    const std::vector<char> &p = TestPattern();
    for (uint64_t done = 0; done < bytes;) {
        // Whole blocks first, then the rest: 10000000 bytes are hashed as 4194319 + 4194319 +
        // 1611362.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(p.size(), bytes - done));
        d.Add(p.data(), n);
        done += n;
    }
    return known[bytes] = d.Hex();
}

Percentiles Summarise(std::vector<double> &values) {
    Percentiles p;
    if (values.empty()) return p;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    p.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // With 150 values the index is 148, the second largest; with 10 it is 9, the maximum itself.
    p.p99 = values[std::min(n - 1, static_cast<size_t>(0.99 * static_cast<double>(n)))];
    p.max = values.back();
    p.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    return p;
}
