#include "send.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exit_codes.h"
#include "progress.h"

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
    PELU_UdpOptions opts;
    PELU_Udp_DefaultOptions(&opts);
    opts.sessionMode = static_cast<unsigned char>(o.stream.mode);
    opts.peerTimeoutMs = o.stream.peerTimeoutMs;
    const int sid = PELU_Udp_ConnectSecure(o.host.c_str(), static_cast<unsigned short>(o.port),
                                           o.stream.connectTimeoutMs, &opts, security.Config());
    if (sid < 0) {
        if (const int code = HandshakeFailure(sid); code != 0) return code;
        std::fprintf(stderr, "zorvcat: cannot reach %s port %u: %s\n", o.host.c_str(), o.port,
                     DescribeResult(sid).c_str());
        return sid == PELU_ER_NO_PEER ? kExitNoPeer : kExitSetup;
    }
    ReportPeer(sid, *security.Config());
    int ch = -1;
    if (const int failed = OpenChannel(sid, o.stream, &ch); failed != kExitOk) return failed;

    // The library queues whatever it is given; write ahead only while the
    // unacknowledged bytes stay below the limit, so memory stays bounded.
    const auto limit = static_cast<uint32_t>(o.queueLimitMB * 1e6);
    ProgressLine progress(o.stream.progress || isatty(STDERR_FILENO) != 0);
    std::vector<char> buf(1 << 16);
    unsigned long long total = 0;
    int exitCode = kExitOk;
    for (;;) {
        ChannelStatus status{};
        const int st = ZORV_Status_Check(ch, &status);
        if (st == 0 && status.nSendQueueBytes >= limit) {
            progress.Update(total, status.nSendQueueBytes);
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
            std::fprintf(stderr, "zorvcat: the peer is gone after %llu bytes: %s\n", total,
                         DescribeResult(w).c_str());
            exitCode = kExitPeerClosed;
            break;
        }
        total += static_cast<unsigned long long>(n);
        progress.Update(total, status.nSendQueueBytes);
    }
    if (exitCode == kExitOk) {
        // Wait until the peer has acknowledged every byte (the last staged
        // bytes leave on the next pass), so a peer that vanishes now is seen.
        usleep(50000);
        for (;;) {
            ChannelStatus status{};
            const int st = ZORV_Status_Check(ch, &status);
            if (st != 0) {
                progress.Finish();
                std::fprintf(stderr, "zorvcat: the peer is gone before it had every byte: %s\n",
                             DescribeResult(st).c_str());
                exitCode = kExitPeerClosed;
                break;
            }
            progress.Update(total, status.nSendQueueBytes);
            if (status.nSendQueueBytes == 0) break;
            usleep(5000);
        }
    }
    if (exitCode == kExitOk) {
        // Returns once the peer has closed its end too.
        ZORV_Destroy(ch);
        progress.Finish();
    }
    ZORV_DeInitialize();
    PELU_Session_Close(sid);
    if (!fromStdin) ::close(in);
    const double seconds = progress.Elapsed();
    std::fprintf(stderr, "zorvcat: sent %s in %.2f s (%s/s)\n",
                 FormatBytes(static_cast<double>(total)).c_str(), seconds,
                 FormatBytes(seconds > 0 ? static_cast<double>(total) / seconds : 0.0).c_str());
    return exitCode;
}
