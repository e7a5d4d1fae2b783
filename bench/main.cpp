// zorv-bench: the numbers to choose a transport by. Each scenario prints a
// table; --json adds one JSON object per result on its own line (and moves
// the tables to stderr). The exit code is non-zero when a scenario failed or
// data arrived corrupted, never because of speed.
#include <ZORVAPIs.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "measure.h"
#include "scenarios.h"

namespace {

// Both ends of up to 128 channel pairs live in this process.
constexpr uint32_t kTableSize = 300;

// Prints one line about the machine, since the figures can only be compared between runs on like
// hardware. A source that cannot be read leaves its field at "unknown" and the run goes on.
void PrintMachine(std::FILE *out) {
    std::string model = "unknown";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            // A line such as "model name : Some CPU" loses everything up to the colon and the
            // blank after it. The first match is enough, as the entry repeats for each CPU.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::string kernel = "unknown";
    std::ifstream release("/proc/sys/kernel/osrelease");
    std::getline(release, kernel);
    // CopySecondsPerMB does its copying here, on its first call, before the library is started;
    // later callers get the stored figure. A result of 0.0001 s prints as 0.100 ms.
    std::fprintf(out,
                 "machine: %ld CPUs, %d of them usable here, %s, Linux %s; memcpy %.3f ms/MB\n",
                 sysconf(_SC_NPROCESSORS_ONLN), UsableCpus(), model.c_str(), kernel.c_str(),
                 CopySecondsPerMB() * 1e3);
}

// The link in /proc names the running binary whatever the working directory is, even when argv0
// was a bare name found through PATH. argv0 is the fallback when the link cannot be read.
std::string SelfPath(const char *argv0) {
    char buf[4096];
    // readlink writes no terminating zero, so one byte is held back for it: n is at most 4095 and
    // buf[n] stays inside the array.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return argv0;
    buf[n] = 0;
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    // The child roles are recognised before the option parser is built, because it would reject
    // their names as unknown scenarios. They return straight away, without a machine line, a
    // Reporter or a ZORV_Initialize from this function.
    if (argc == 4 && std::strcmp(argv[1], "udp-child") == 0) {
        return UdpChild(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (argc == 5 && std::strcmp(argv[1], "udp-sessions-child") == 0) {
        return UdpSessionsChild(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "longrun-peer") == 0) {
        return LongrunPeer(argc - 2, argv + 2);
    }
    CLI::App app{
        "zorv-bench: goodput, CPU, memory and latency of ZORV channels beside usrsctp and TCP"};
    BenchOptions o;
    std::vector<std::string> scenarios;
    bool json = false, noPeers = false;
    std::string csv;
    double lossPct = 0, dupPct = 0, reorderPct = 0;
    // Held as unsigned and checked to 0..255 when given, so the narrowing to uint8_t after parsing
    // loses nothing.
    unsigned mode = ZORV_FAST_SESSION_MODE;
    app.add_option("scenarios", scenarios,
                   "bulk, sweep, channels, latency, echo, write, udp, longrun, or all (default: "
                   "all but longrun)")
        ->check(CLI::IsMember(
            {"bulk", "sweep", "channels", "latency", "echo", "write", "udp", "longrun", "all"}));
    app.add_flag("--quick", o.quick, "Short cases (seconds per scenario), as CI runs them");
    app.add_flag("--json", json, "One JSON object per result on stdout; tables go to stderr");
    app.add_option("--csv", csv, "Also write every result to this CSV file");
    app.add_option("--series", o.seriesPath, "bulk: write ZORV's nRate and goodput over time here");
    app.add_flag("--no-peers", noPeers, "ZORV alone, without usrsctp and TCP");
    bool noCold = false;
    app.add_flag("--no-cold", noCold,
                 "bulk: skip the ZORV run that writes right after ZORV_Create");
    app.add_option("--size", o.sizeMB, "Megabytes per transfer (bulk, channels, udp)")
        ->check(CLI::PositiveNumber);
    app.add_option("--seconds", o.seconds, "sweep, longrun: seconds of sending per case")
        ->check(CLI::PositiveNumber);
    app.add_option("--counts", o.counts,
                   "channels: the channel counts, e.g. 1,16,32,64,128 (the default)")
        ->delimiter(',')
        ->check(CLI::Range(1, 128));
    app.add_option("--sessions", o.sessions,
                   "udp: this many sessions on one listener at once, a channel each (default: "
                   "one pair, plain and encrypted)")
        ->check(CLI::Range(1, 1000));
    app.add_option("--runs", o.runs, "channels: runs per channel count (default 3)")
        ->check(CLI::Range(1, 100));
    app.add_option("--losses", o.lossesPct,
                   "longrun: the loss of each case in per cent each way (default 0.5,1,2,5,10)")
        ->delimiter(',')
        ->check(CLI::Range(0.0, 90.0));
    app.add_option("--loss", lossPct, "Loss in percent, each way")->check(CLI::Range(0.0, 90.0));
    app.add_option("--dup", dupPct, "Duplication in percent")->check(CLI::Range(0.0, 100.0));
    app.add_option("--reorder", reorderPct, "Reordering in percent")->check(CLI::Range(0.0, 100.0));
    app.add_option("--delay", o.link.delayMs, "One-way delay in ms")->check(CLI::Range(0u, 5000u));
    app.add_option("--jitter", o.link.jitterMs, "Extra one-way delay, 0..N ms")
        ->check(CLI::Range(0u, 5000u));
    app.add_option("--bandwidth", o.link.bandwidthBps, "Bandwidth cap in bytes a second (0: none)");
    app.add_option("--mode", mode, "Session mode (2: the fast schedule)")
        ->check(CLI::Range(0u, 255u));
    app.add_option("--seed", o.link.seed, "Seed of the link's random decisions");
    // On a parse error or --help the macro returns from main with the parser's exit code, before
    // anything has been redirected or initialised.
    CLI11_PARSE(app, argc, argv);
    // The options take per cent and the link takes fractions: --loss 5 becomes 0.05.
    o.link.loss = lossPct / 100;
    o.link.dup = dupPct / 100;
    o.link.reorder = reorderPct / 100;
    o.link.mode = static_cast<uint8_t>(mode);
    o.peers = !noPeers;
    o.cold = !noCold;
    o.selfPath = SelfPath(argv[0]);
    // The word "all" anywhere replaces the whole list, so longrun runs only when it is named and
    // "all" is not.
    if (scenarios.empty() ||
        std::find(scenarios.begin(), scenarios.end(), "all") != scenarios.end()) {
        scenarios = {"bulk", "sweep", "channels", "latency", "echo", "write", "udp"};
    }

    // Built before the first line of output: with --json its constructor redirects stdout, and the
    // machine line must already go to the stream meant for text.
    Reporter rep(json, csv);
    PrintMachine(rep.text());
    // The larger need wins: --sessions 100 leaves the table at 300, --sessions 1000 raises it to
    // 1000.
    ZORV_Set_Max_Channel_Number(std::max<uint32_t>(kTableSize, static_cast<uint32_t>(o.sessions)));
    if (ZORV_Initialize() < 0) {
        std::fprintf(stderr, "zorv-bench: ZORV_Initialize failed\n");
        return 1;
    }
    const std::map<std::string, void (*)(const BenchOptions &, Reporter &)> table = {
        {"bulk", ScenarioBulk},       {"sweep", ScenarioSweep},    {"channels", ScenarioChannels},
        {"latency", ScenarioLatency}, {"echo", ScenarioEcho},      {"write", ScenarioWrite},
        {"udp", ScenarioUdp},         {"longrun", ScenarioLongrun}};
    // Scenarios run one after another in the order given. at() finds each name, as the parser
    // admitted only known ones and "all" has been replaced above.
    for (const std::string &name : scenarios) table.at(name)(o, rep);
    ZORV_DeInitialize();
    std::fprintf(rep.text(), "\n%zu results, %d failed\n", rep.all().size(), rep.failures());
    return rep.failures() == 0 ? 0 : 1;
}
