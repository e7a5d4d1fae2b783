// The scenarios of zorv-bench. Each runs its cases, prints a table and hands
// every result to the reporter.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"
#include "transport.h"

struct BenchOptions {
    bool quick = false;
    bool full = false;
    bool peers = true;              // run usrsctp / TCP beside ZORV where they apply
    bool cold = true;               // bulk: also a ZORV run that writes right after ZORV_Create
    double sizeMB = 0;              // 0: the scenario's default
    double seconds = 0;             // sweep: seconds of sending per case (0: default)
    LinkSpec link;                  // bulk, latency: the link
    std::string seriesPath;         // bulk, longrun: nRate and goodput over time
    std::vector<double> lossesPct;  // longrun: the loss of each case, per cent each way
    std::vector<int> counts;        // channels: the channel counts (empty: the default)
    int runs = 0;  // channels: runs per count (0: the default)  // longrun: the loss of each case,
                   // per cent each way
    int sessions = 0;      // udp: this many sessions on one listener at once (0: one pair)
    std::string selfPath;  // this program, for the UDP child
};

void ScenarioBulk(const BenchOptions &o, Reporter &rep);
void ScenarioSweep(const BenchOptions &o, Reporter &rep);
void ScenarioChannels(const BenchOptions &o, Reporter &rep);
void ScenarioLatency(const BenchOptions &o, Reporter &rep);
void ScenarioEcho(const BenchOptions &o, Reporter &rep);
void ScenarioWrite(const BenchOptions &o, Reporter &rep);
void ScenarioUdp(const BenchOptions &o, Reporter &rep);
void ScenarioLongrun(const BenchOptions &o, Reporter &rep);
// udp --sessions: many sessions on one listener (udp_sessions.cpp).
void ScenarioUdpSessions(const BenchOptions &o, Reporter &rep);
// The UDP scenarios' other process; returns its exit code.
int UdpChild(int port, int resultFd);
int UdpSessionsChild(int port, int sessions, int resultFd);
// One end of a long transfer between two processes (scripts/longrun.sh):
// argv holds "send|recv tcp|zorv ADDRESS PORT SECONDS"; returns the exit code.
int LongrunPeer(int argc, char **argv);

// What the sampler of a bulk transfer saw every 50 ms (ZORV only).
struct BulkSample {
    double t, segmentsPerSecond, nRate;
    uint64_t received;
};

// One transfer of `bytes` (or for `maxSeconds` of writing, whichever ends
// first) from side 0 to side 1, verified by SHA-256.
struct BulkPlan {
    uint64_t bytes = 0;
    double maxSeconds = 0;  // 0: no limit
    double deadline = 600;  // the run fails after this many seconds
    std::FILE *series = nullptr;
    std::string seriesTag;
    std::vector<BulkSample> *samples = nullptr;  // receives the sampler's record
};
Result RunBulk(StreamPair &pair, const BulkPlan &plan, const LinkSpec &link,
               const std::string &scenario);
