/*
 * Receives one peer's stream into a file or the descriptor kept for standard output, and turns
 * each way of ending into an exit code. RunListen settles the output and the security first, then
 * gets a session by rendezvous or from AcceptOne; ReceiveInto opens the channel on it, drains it
 * through ReceiveStream and shuts everything down. The output is closed before the channel, so the
 * peer hears of success only after the last step that can fail.
 */
#include "listen.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel_end.h"
#include "data_output.h"
#include "exit_codes.h"
#include "progress.h"
#include "receive_loop.h"

namespace {

// Returns an exit code; *accepted is written only together with kExitOk.
int AcceptOne(const ListenOptions &o, const PELU_UdpOptions &opts, const SessionSecurity &security,
              int *accepted) {
    const int listener =
        PELU_Udp_ListenSecure(o.bind.empty() ? nullptr : o.bind.c_str(),
                              static_cast<unsigned short>(o.port), &opts, security.Config());
    if (listener < 0) {
        // A nonzero code means the handshake itself failed and becomes the exit code; with zero
        // the general message below applies.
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
    // One stream per listen: later senders are not taken, as before the
    // listener served many peers.
    PELU_Udp_CloseListener(listener);
    *accepted = sid;
    return kExitOk;
}

int ReceiveInto(const ListenOptions &o, int sid, int out, const char *name,
                const SessionSecurity &security) {
    ReportPeer(sid, *security.Config());
    int ch = -1;
    if (const int failed = OpenChannel(sid, o.stream, &ch); failed != kExitOk) return failed;

    ProgressLine progress(o.stream.progress || isatty(STDERR_FILENO) != 0);
    // Holds the last status that was read successfully. A check made after the channel ended fails
    // and must not wipe the missed heartbeats that ExplainChannelEnd needs: with a limit of 10, a
    // last count of 9 explains the end and 8 does not.
    ChannelStatus last{};
    ReceiveSteps steps;
    steps.read = [ch](char *buf, uint32_t size) { return ZORV_Read(ch, buf, size, 1000); };
    steps.write = [out](const char *buf, size_t n) { return WriteFully(out, buf, n); };
    steps.pause = [](uint32_t ms) { usleep(ms * 1000); };
    steps.progress = [&](uint64_t total) {
        ChannelStatus status{};
        if (ZORV_Status_Check(ch, &status) == 0) last = status;
        progress.Update(total, last.nRecvQueueBytes);
    };
    const ReceiveOutcome got = ReceiveStream(steps, 1 << 16);
    progress.Finish();
    int exitCode = kExitOk;
    // Zero stands for a failed write on this side, with its errno kept in writeError; a normal end
    // is ZORV_ER_END_OF_DATA.
    if (got.result == 0) {
        std::fprintf(stderr, "zorvcat: writing to %s failed: %s\n", name,
                     std::strerror(got.writeError));
        exitCode = kExitOutputFull;
    } else if (got.result != ZORV_ER_END_OF_DATA) {
        std::fprintf(stderr, "zorvcat: the stream ended early after %llu bytes: %s\n",
                     static_cast<unsigned long long>(got.bytes),
                     DescribeResult(got.result).c_str());
        const std::string why = ExplainChannelEnd(got.result, last);
        if (!why.empty()) std::fprintf(stderr, "zorvcat: %s\n", why.c_str());
        exitCode = kExitPeerClosed;
    }
    // close can report a write error that the system held back, so its failure counts as a failed
    // output. It stands first in the condition so that it runs after an earlier failure too, whose
    // exit code is then kept.
    if (::close(out) != 0 && exitCode == kExitOk) {
        std::fprintf(stderr, "zorvcat: closing %s failed: %s\n", name, std::strerror(errno));
        exitCode = kExitOutputFull;
    }
    // Closing this end sends the FIN that the sender takes as the word that
    // the stream was written; so only a listener whose output took every
    // byte and closed cleanly closes gracefully. After a failure the channel
    // is dropped without the closing exchange; closing the session tells
    // the peer.
    if (exitCode == kExitOk) ZORV_Destroy(ch);
    ZORV_DeInitialize();
    // The session closes after ZORV_Destroy because the FIN has to travel over it.
    PELU_Session_Close(sid);
    const double seconds = progress.Elapsed();
    // A rate over zero seconds prints as 0 instead of dividing by zero.
    std::fprintf(stderr, "zorvcat: received %s in %.2f s (%s/s)\n",
                 FormatBytes(static_cast<double>(got.bytes)).c_str(), seconds,
                 FormatBytes(seconds > 0 ? static_cast<double>(got.bytes) / seconds : 0.0).c_str());
    return exitCode;
}

}  // namespace

int RunListen(const ListenOptions &o, int stdoutData) {
    const char *name = o.output.empty() ? "standard output" : o.output.c_str();
    int out = stdoutData;
    if (!o.output.empty()) {
        // Opened before any network work, so a bad path fails at once; an existing file is emptied
        // here, even if no peer ever connects.
        out = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) {
            std::fprintf(stderr, "zorvcat: cannot open %s: %s\n", name, std::strerror(errno));
            return kExitSetup;
        }
    } else if (out < 0) {
        std::fprintf(stderr, "zorvcat: cannot keep standard output for the data\n");
        return kExitSetup;
    }
    SessionSecurity security;
    if (const int rc = security.Prepare(o.security, true); rc != kExitOk) return rc;
    const PELU_UdpOptions opts = UdpSessionOptions(o.stream);
    int sid = -1;
    // Both branches keep the same contract: sid is usable only after kExitOk, and any other code
    // ends the run.
    if (o.rendezvous.Wanted()) {
        if (const int rc =
                RendezvousSession(o.rendezvous, o.bind.empty() ? nullptr : o.bind.c_str(), o.port,
                                  o.stream.connectTimeoutMs, opts, *security.Config(), &sid);
            rc != kExitOk) {
            return rc;
        }
    } else if (const int rc = AcceptOne(o, opts, security, &sid); rc != kExitOk) {
        return rc;
    }
    return ReceiveInto(o, sid, out, name, security);
}
