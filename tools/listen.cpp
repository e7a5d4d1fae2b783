#include "listen.h"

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

namespace {

// Writes all of buf to fd; false with errno set on failure.
bool WriteFully(int fd, const char *buf, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

PELU_UdpOptions SessionOptions(const StreamOptions &o) {
    PELU_UdpOptions opts;
    PELU_Udp_DefaultOptions(&opts);
    opts.sessionMode = static_cast<unsigned char>(o.mode);
    opts.peerTimeoutMs = o.peerTimeoutMs;
    return opts;
}

}  // namespace

int RunListen(const ListenOptions &o) {
    const char *name = o.output.empty() ? "standard output" : o.output.c_str();
    int out = STDOUT_FILENO;
    if (!o.output.empty()) {
        out = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) {
            std::fprintf(stderr, "zorvcat: cannot open %s: %s\n", name, std::strerror(errno));
            return kExitSetup;
        }
    }
    SessionSecurity security;
    if (const int rc = security.Prepare(o.security, true); rc != kExitOk) return rc;
    const PELU_UdpOptions opts = SessionOptions(o.stream);
    const int listener =
        PELU_Udp_ListenSecure(o.bind.empty() ? nullptr : o.bind.c_str(),
                              static_cast<unsigned short>(o.port), &opts, security.Config());
    if (listener < 0) {
        if (const int code = HandshakeFailure(listener); code != 0) return code;
        std::fprintf(stderr, "zorvcat: cannot listen on port %u: %s\n", o.port,
                     DescribeResult(listener).c_str());
        return kExitSetup;
    }
    const int sid = PELU_Udp_Accept(listener, o.stream.connectTimeoutMs);
    if (sid < 0) {
        PELU_Udp_CloseListener(listener);
        if (const int code = HandshakeFailure(sid); code != 0) return code;
        std::fprintf(stderr, "zorvcat: no peer connected to port %u within %u ms: %s\n", o.port,
                     o.stream.connectTimeoutMs, DescribeResult(sid).c_str());
        return kExitNoPeer;
    }
    ReportPeer(sid, *security.Config());
    int ch = -1;
    if (const int failed = OpenChannel(sid, o.stream, &ch); failed != kExitOk) return failed;

    ProgressLine progress(o.stream.progress || isatty(STDERR_FILENO) != 0);
    std::vector<char> buf(1 << 16);
    unsigned long long total = 0;
    int exitCode = kExitOk;
    for (;;) {
        const int r = ZORV_Read(ch, buf.data(), static_cast<uint32_t>(buf.size()), 1000);
        if (r > 0) {
            if (!WriteFully(out, buf.data(), static_cast<size_t>(r))) {
                progress.Finish();
                std::fprintf(stderr, "zorvcat: writing to %s failed: %s\n", name,
                             std::strerror(errno));
                exitCode = kExitOutputFull;
                break;
            }
            total += static_cast<unsigned long long>(r);
        } else if (r == ZORV_ER_END_OF_DATA) {
            break;
        } else if (r != ZORV_ER_TIMEOUT) {
            progress.Finish();
            std::fprintf(stderr, "zorvcat: the stream ended early after %llu bytes: %s\n", total,
                         DescribeResult(r).c_str());
            exitCode = kExitPeerClosed;
            break;
        }
        ChannelStatus status{};
        ZORV_Status_Check(ch, &status);
        progress.Update(total, status.nRecvQueueBytes);
    }
    if (exitCode == kExitOk) {
        ZORV_Destroy(ch);  // answers the peer's close
        progress.Finish();
    }
    // After a failure the channel is dropped without the closing exchange;
    // closing the session tells the peer.
    ZORV_DeInitialize();
    PELU_Session_Close(sid);
    if (out != STDOUT_FILENO && ::close(out) != 0 && exitCode == kExitOk) {
        std::fprintf(stderr, "zorvcat: closing %s failed: %s\n", name, std::strerror(errno));
        exitCode = kExitOutputFull;
    }
    const double seconds = progress.Elapsed();
    std::fprintf(stderr, "zorvcat: received %s in %.2f s (%s/s)\n",
                 FormatBytes(static_cast<double>(total)).c_str(), seconds,
                 FormatBytes(seconds > 0 ? static_cast<double>(total) / seconds : 0.0).c_str());
    return exitCode;
}
