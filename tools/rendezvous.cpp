/*
 * Lets two peers meet through a third host, and runs that third host. RendezvousSession checks the
 * key options and the address before any network call, then turns the library's result into a
 * session id or a message with an exit code. RunIntroduce starts the introducer, sleeps until a
 * stop signal and shuts it down in the calling thread.
 */
#include "rendezvous.h"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "exit_codes.h"
#include "security_options.h"
#include "stream_setup.h"

namespace {

// "host:port" or "[v6]:port"; false when it is neither.
bool SplitHostPort(const std::string &text, std::string *host, unsigned *port) {
    // The last colon splits the text, so "[::1]:9000" gives host "[::1]" and port text "9000"; a
    // missing host or port fails here.
    std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    *host = text.substr(0, colon);
    if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    char *end = nullptr;
    const unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // Rejects trailing text such as "90x" and port 0; a number too big for strtoul comes back as
    // ULONG_MAX and fails the range check. An input of "[]:90" reaches this point with an empty
    // host.
    if (*end != '\0' || p == 0 || p > 65535 || host->empty()) return false;
    *port = static_cast<unsigned>(p);
    return true;
}

void LogToStderr(void *, const char *message) {
    std::fprintf(stderr, "zorvcat: %s\n", message);
}

}  // namespace

void AddRendezvousOptions(CLI::App &command, RendezvousOptions &o) {
    CLI::Option *name = command.add_option(
        "--rendezvous", o.name, "Meet the peer behind NATs under this name (both sides alike)");
    CLI::Option *via =
        command.add_option("--via", o.via, "The introducer's HOST:PORT (zorvcat introduce)");
    name->needs(via);
    via->needs(name);
}

int RendezvousSession(const RendezvousOptions &o, const char *bind, unsigned localPort,
                      unsigned timeoutMs, const PELU_UdpOptions &opts,
                      const PELU_UdpSecurity &security, int *sid) {
    // SessionSecurity::Prepare accepts a sender with only --peer-key or a listener with only
    // --key, which is enough when the roles are fixed. Here they are not, so both are required
    // before the introducer is contacted.
    if (security.insecure == 0 && security.mode == PELU_AUTH_PUBLIC_KEY &&
        (security.privateKeyFile == nullptr || security.peerKeyFileCount == 0)) {
        std::fprintf(stderr,
                     "zorvcat: with --rendezvous, keys need both --key (this side's) and "
                     "--peer-key (the peer's): either side may answer the handshake\n");
        return kExitUsage;
    }
    std::string host;
    unsigned port = 0;
    if (!SplitHostPort(o.via, &host, &port)) {
        std::fprintf(stderr, "zorvcat: --via takes HOST:PORT (or [IPv6]:PORT), not %s\n",
                     o.via.c_str());
        return kExitUsage;
    }
    const int r = PELU_Udp_RendezvousVia(bind, static_cast<unsigned short>(localPort), host.c_str(),
                                         static_cast<unsigned short>(port), o.name.c_str(),
                                         timeoutMs, &opts, &security);
    if (r >= 0) {
        *sid = r;
        return kExitOk;
    }
    // Zero means HandshakeFailure printed nothing and did not know the result, so the rendezvous
    // cases below still get their turn.
    if (const int code = HandshakeFailure(r); code != 0) return code;
    if (r == PELU_ER_NO_DIRECT_PATH) {
        std::fprintf(stderr,
                     "zorvcat: no direct path to the peer: the introducer paired us, but a NAT "
                     "on the way maps every destination to a new port (or drops the flow), so "
                     "neither side's datagrams reach the other\n");
        return kExitNoDirectPath;
    }
    if (r == PELU_ER_NO_PEER) {
        std::fprintf(stderr, "zorvcat: no peer met us under that name via %s within %u ms\n",
                     o.via.c_str(), timeoutMs);
        return kExitNoPeer;
    }
    std::fprintf(stderr, "zorvcat: cannot meet the peer via %s: %s\n", o.via.c_str(),
                 DescribeResult(r).c_str());
    return kExitSetup;
}

int RunIntroduce(const IntroduceOptions &o) {
    // Wait for the signal synchronously: block it before the library's
    // thread starts, so it is never delivered to that thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int id = PELU_Introducer_Start(o.bind.empty() ? nullptr : o.bind.c_str(),
                                         static_cast<unsigned short>(o.port), LogToStderr, nullptr);
    if (id < 0) {
        std::fprintf(stderr, "zorvcat: cannot introduce on port %u: %s\n", o.port,
                     DescribeResult(id).c_str());
        return kExitSetup;
    }
    std::fprintf(stderr, "zorvcat: introducing peers on UDP port %d (stop with Ctrl-C)\n",
                 PELU_Introducer_Port(id));
    int signal = 0;
    // A signal that came after the mask was set stays pending and is taken here, so
    // PELU_Introducer_Stop runs even when the stop request arrives during start-up.
    sigwait(&stop, &signal);
    PELU_Introducer_Stop(id);
    std::fprintf(stderr, "zorvcat: introducer stopped\n");
    return kExitOk;
}
