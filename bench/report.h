// One benchmark result and the three ways it is written: a row of a
// readable table, one JSON object on its own line, one CSV line.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

constexpr double kNone = NAN;

struct Result {
    std::string scenario;
    std::string impl;  // "zorv", "usrsctp", "tcp"
    int mode = -1;     // session mode; -1 where it does not apply (tcp)
    double loss = 0, dup = 0, reorder = 0;
    unsigned delay_ms = 0, jitter_ms = 0, bandwidth_Bps = 0;
    int channels = 1;
    uint64_t bytes = 0;
    double seconds = 0;
    double goodput_MBps = 0;
    double ceiling_MBps = kNone;  // ZORV only: what its packet budget allowed
    double avg_nRate = kNone;
    double cpu_s = 0;
    double cpu_s_per_MB = kNone;
    double peak_rss_MB = 0;
    double retransmissions = kNone;  // datagrams sent minus distinct segments
    double datagrams = kNone;        // datagrams written by the sending side
    bool ok = true;                  // completed, and the data arrived intact
    std::string note;
    std::vector<std::pair<std::string, double>> extra;

    double Extra(const std::string &key) const;
    void Set(const std::string &key, double value);
};

// Where results go: tables on stdout (on stderr with --json), JSON lines on
// stdout with --json, a CSV file when asked for.
//
// With --json, stdout carries the JSON lines alone: the Reporter keeps the
// original stdout for them and points file descriptor 1 at stderr, so that
// whatever else writes to stdout (the library reports some failures there,
// and child processes inherit it) lands among the tables, not in the
// stream that a reader parses line by line.
class Reporter {
  public:
    Reporter(bool json, const std::string &csvPath);
    ~Reporter();
    Reporter(const Reporter &) = delete;
    Reporter &operator=(const Reporter &) = delete;

    void Add(const Result &r);
    // Lines of a table go to stdout, unless JSON is on (then to stderr, so
    // stdout holds only JSON).
    std::FILE *text() const { return json_ != nullptr ? stderr : stdout; }
    int failures() const { return failures_; }
    const std::vector<Result> &all() const { return all_; }

  private:
    std::FILE *json_ = nullptr;  // the original stdout, with --json
    std::FILE *csv_ = nullptr;
    int failures_ = 0;
    std::vector<Result> all_;
};

std::string ToJson(const Result &r);

// A target of the benchmark, reported and never failed: a line "target:
// WHAT: met|NOT met (DETAIL)" in the tables, and one JSON object of scenario
// "target" with `target`, `met` (1 or 0) and the detail as `note`.
void ReportTarget(Reporter &rep, const std::string &name, const std::string &what, bool met,
                  const std::string &detail);

// A fixed-width text table.
class Table {
  public:
    Table(std::FILE *out, std::vector<std::pair<std::string, int>> columns);
    void Row(const std::vector<std::string> &cells);
    void Rule();

  private:
    std::FILE *out_;
    std::vector<std::pair<std::string, int>> columns_;
};

// "12.34", or "-" for a missing value.
std::string Fmt(double v, int decimals = 2);
std::string FmtPct(double fraction);
// a / b as "1.23x", or "-".
std::string Ratio(double a, double b);
