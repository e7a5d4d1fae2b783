// bulk over a grid of loss and delay, in session modes 2 and 0, ZORV beside
// usrsctp. Each case sends for a fixed time rather than a fixed size, so a
// case that crawls costs no more than one that flies.
#include <map>

#include "measure.h"
#include "scenarios.h"

// Runs one bulk transfer per combination of session mode, delay and loss, first over ZORV and
// then, where usrsctp is built in and peers are wanted, over usrsctp on the same link settings.
// Both results go to the reporter and are condensed into one table row, with notes printed beneath
// it. The full grid is 2 modes x 3 delays x 6 losses = 36 cases, so at 6 s and 10 s of sending
// ZORV alone takes about 288 s; the quick grid has 4 cases.
void ScenarioSweep(const BenchOptions &o, Reporter &rep) {
    std::vector<double> losses = {0, 0.01, 0.02, 0.05, 0.10, 0.20};
    std::vector<unsigned> delays = {0, 10, 50};
    std::vector<uint8_t> modes = {ZORV_FAST_SESSION_MODE, 0};
    if (o.quick) {
        losses = {0, 0.05};
        delays = {0};
    }
    // Mode 0 retransmits after about 2.6 s, so its cases need longer to say
    // anything about loss.
    const double fast = o.seconds > 0 ? o.seconds : (o.quick ? 1.0 : 6.0);
    const double slow = o.seconds > 0 ? o.seconds : (o.quick ? 1.0 : 10.0);
    std::FILE *out = rep.text();
    std::fprintf(out,
                 "\nsweep: %.0f s of sending per case in mode 2, %.0f s in mode 0; ok \"cut\": "
                 "stopped 40 s after that, goodput of what arrived (verified)\n",
                 fast, slow);
    // The columns must stay in the order of the cells passed to t.Row below, twelve in each.
    Table t(out, {{"mode", 4},
                  {"delay", 5},
                  {"loss", 5},
                  {"zorv MB/s", 9},
                  {"ceiling", 8},
                  {"of ceil", 8},
                  {"retr %", 7},
                  {"sctp MB/s", 9},
                  {"zorv/sctp", 9},
                  {"zorv s/MB", 9},
                  {"sctp s/MB", 9},
                  {"ok", 3}});
    for (uint8_t mode : modes) {
        for (unsigned delay : delays) {
            for (double loss : losses) {
                // Starts from the caller's link, so duplication, reordering, jitter, bandwidth and
                // seed carry over; the grid replaces mode, loss and delay.
                LinkSpec link = o.link;
                link.mode = mode;
                link.loss = loss;
                link.delayMs = delay;
                BulkPlan plan;
                plan.maxSeconds = link.Fast() ? fast : slow;
                // Too large to be reached, so that maxSeconds ends the sending and not the size.
                // The deadline leaves 40 s more for queued data to arrive: 46 s in all for a 6 s
                // case.
                plan.bytes = UINT64_MAX / 2;
                plan.deadline = plan.maxSeconds + 40;
                Result z;
                {
                    // The inner scope destroys the ZORV pair before the usrsctp pair is made, so
                    // the two never compete for the CPU.
                    auto pair = MakeZorvPair(link);
                    z = RunBulk(*pair, plan, link, "sweep");
                }
                rep.Add(z);
                Result s;
                bool haveSctp = false;
#if defined(ZORV_BENCH_HAVE_USRSCTP)
                if (o.peers) {
                    auto pair = MakeSctpPair(link);
                    s = RunBulk(*pair, plan, link, "sweep");
                    haveSctp = true;
                    rep.Add(s);
                }
#endif
                const bool ok = z.ok && (!haveSctp || s.ok);
                // Either transport missing completion marks the row as cut, but a failed check
                // wins: the last cell shows NO even when the case was also cut.
                const bool cut =
                    z.Extra("completed") == 0 || (haveSctp && s.Extra("completed") == 0);
                // The comparison is also false for NaN, so a transport without a datagram count
                // yields kNone and no division.
                const double retr = z.datagrams > 0 ? z.retransmissions / z.datagrams : kNone;
                t.Row({std::to_string(mode), std::to_string(delay), Fmt(loss * 100, 0),
                       Fmt(z.goodput_MBps), Fmt(z.ceiling_MBps),
                       FmtPct(z.goodput_MBps / z.ceiling_MBps), Fmt(retr * 100, 1),
                       haveSctp ? Fmt(s.goodput_MBps) : "-",
                       haveSctp ? Ratio(z.goodput_MBps, s.goodput_MBps) : "-",
                       Fmt(z.cpu_s_per_MB, 4), haveSctp ? Fmt(s.cpu_s_per_MB, 4) : "-",
                       ok ? (cut ? "cut" : "yes") : "NO"});
                if (!z.note.empty()) std::fprintf(out, "  zorv: %s\n", z.note.c_str());
                if (haveSctp && !s.note.empty())
                    std::fprintf(out, "  usrsctp: %s\n", s.note.c_str());
            }
        }
    }
}
