#include "send.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channel_end.h"
#include "close_watch_session.h"
#include "exit_codes.h"
#include "progress.h"

namespace {

// Up to one segment of written bytes may sit staged, where the queue count
// does not see them yet.
constexpr uint64_t kMaxStagedBytes = 1279;

// What the sender knows of the peer's progress: bytes written, and the bytes
// that the peer has surely acknowledged (written, minus what is still
// queued, minus what may still be staged), from the last status read.
struct AckLedger {
    uint64_t written = 0;
    uint64_t acked = 0;
    ChannelStatus last{};

    // Reads the channel's status; the result of ZORV_Status_Check.
    int Look(int ch) {
        ChannelStatus status{};
        const int r = ZORV_Status_Check(ch, &status);
        if (r == 0) {
            last = status;
            const uint64_t pending = status.nSendQueueBytes + kMaxStagedBytes;
            if (written > pending) acked = std::max(acked, written - pending);
        }
        return r;
    }
};

// Says why the channel ended; the summary line tells how much got through.
void ReportLoss(const char *what, int result, const AckLedger &ledger) {
    std::fprintf(stderr, "zorvcat: %s: %s\n", what, DescribeResult(result).c_str());
    const std::string why = ExplainChannelEnd(result, ledger.last);
    if (!why.empty()) std::fprintf(stderr, "zorvcat: %s\n", why.c_str());
}

}  // namespace

int RunSend(const SendOptions &o) {
    const bool fromStdin = o.input.empty() || o.input == "-";
    const char *name = fromStdin ? "standard input" : o.input.c_str();
    const int in = fromStdin ? STDIN_FILENO : ::open(o.input.c_str(), O_RDONLY);
    if (in < 0) {
        std::fprintf(stderr, "zorvcat: cannot open %s: %s\n", name, std::strerror(errno));
        return kExitInputError;
    }
    SessionSecurity security;
    if (const int rc = security.Prepare(o.security, false); rc != kExitOk) return rc;
    const PELU_UdpOptions opts = UdpSessionOptions(o.stream);
    int udp = -1;
    if (o.rendezvous.Wanted()) {
        if (const int rc = RendezvousSession(o.rendezvous, nullptr, 0, o.stream.connectTimeoutMs,
                                             opts, *security.Config(), &udp);
            rc != kExitOk) {
            return rc;
        }
    } else {
        udp = PELU_Udp_ConnectSecure(o.host.c_str(), static_cast<unsigned short>(o.port),
                                     o.stream.connectTimeoutMs, &opts, security.Config());
    }
    if (udp < 0) {
        if (const int code = HandshakeFailure(udp); code != 0) return code;
        std::fprintf(stderr, "zorvcat: cannot reach %s port %u: %s\n", o.host.c_str(), o.port,
                     DescribeResult(udp).c_str());
        return udp == PELU_ER_NO_PEER ? kExitNoPeer : kExitSetup;
    }
    // The channel runs on a wrapper of the UDP session that sees the peer's
    // FIN: the listener's word that it wrote the whole stream.
    const CloseWatchSession watch(udp, static_cast<uint8_t>(o.stream.channel));
    if (watch.Sid() < 0) {
        std::fprintf(stderr, "zorvcat: cannot set up the session: %s\n",
                     DescribeResult(watch.Sid()).c_str());
        return kExitSetup;
    }
    ReportPeer(udp, *security.Config());
    int ch = -1;
    if (const int failed = OpenChannel(watch.Sid(), o.stream, &ch); failed != kExitOk) {
        return failed;
    }

    // The library queues whatever it is given; write ahead only while the
    // unacknowledged bytes stay below the limit, so memory stays bounded.
    const auto limit = static_cast<uint32_t>(o.queueLimitMB * 1e6);
    ProgressLine progress(o.stream.progress || isatty(STDERR_FILENO) != 0);
    std::vector<char> buf(1 << 16);
    AckLedger ledger;
    int exitCode = kExitOk;
    for (;;) {
        const int st = ledger.Look(ch);
        if (st == 0 && ledger.last.nSendQueueBytes >= limit) {
            progress.Update(ledger.written, ledger.last.nSendQueueBytes);
            usleep(5000);
            continue;
        }
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            progress.Finish();
            std::fprintf(stderr, "zorvcat: reading %s failed: %s\n", name, std::strerror(errno));
            exitCode = kExitInputError;
            break;
        }
        if (n == 0) break;
        const int w = ZORV_Write(ch, buf.data(), static_cast<int32_t>(n));
        if (w != static_cast<int>(n)) {
            progress.Finish();
            ReportLoss("the channel to the listener ended", w, ledger);
            exitCode = kExitPeerClosed;
            break;
        }
        ledger.written += static_cast<uint64_t>(n);
        progress.Update(ledger.written, ledger.last.nSendQueueBytes);
    }
    if (exitCode == kExitOk) {
        // Wait until the peer has acknowledged every byte (the last staged
        // bytes leave on the next pass), so a peer that vanishes now is seen.
        usleep(50000);
        for (;;) {
            const int st = ledger.Look(ch);
            if (st != 0) {
                progress.Finish();
                ReportLoss("the channel ended before the listener had every byte", st, ledger);
                exitCode = kExitPeerClosed;
                break;
            }
            progress.Update(ledger.written, ledger.last.nSendQueueBytes);
            if (ledger.last.nSendQueueBytes == 0) {
                ledger.acked = ledger.written;
                break;
            }
            usleep(5000);
        }
    }
    bool confirmed = false;
    if (exitCode == kExitOk) {
        // The listener closes its end only after it has written and closed
        // its output, so its FIN from here on is its word. A listener that
        // fails drops the channel without one; this returns then too.
        const uint32_t finsBefore = watch.FinsFromPeer();
        ZORV_Destroy(ch);
        progress.Finish();
        confirmed = watch.FinsFromPeer() != finsBefore;
        if (!confirmed) {
            std::fprintf(stderr,
                         "zorvcat: the listener did not confirm the stream: its side "
                         "acknowledged every byte, but it ended without closing its end "
                         "(it could not write the data, or it was stopped)\n");
            exitCode = kExitPeerClosed;
        }
    }
    ZORV_DeInitialize();
    if (!fromStdin) ::close(in);
    const double seconds = progress.Elapsed();
    if (confirmed) {
        std::fprintf(
            stderr, "zorvcat: sent %s in %.2f s (%s/s)\n",
            FormatBytes(static_cast<double>(ledger.written)).c_str(), seconds,
            FormatBytes(seconds > 0 ? static_cast<double>(ledger.written) / seconds : 0.0).c_str());
    } else {
        std::fprintf(stderr,
                     "zorvcat: not delivered: the listener acknowledged %s of the %s sent, in "
                     "%.2f s\n",
                     FormatBytes(static_cast<double>(ledger.acked)).c_str(),
                     FormatBytes(static_cast<double>(ledger.written)).c_str(), seconds);
    }
    return exitCode;
}
