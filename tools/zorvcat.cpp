// zorvcat: a command-line tool in the spirit of nc over ZORV channels.
//
//   zorvcat listen PORT [-o FILE]     receive one stream
//   zorvcat listen PORT --keep-open --output-dir DIR
//                                     receive from many peers, a file each
//   zorvcat send HOST PORT [FILE]     send a file or standard input
//   zorvcat demo                      two peers over a simulated lossy link
//   zorvcat keygen FILE               a key pair: FILE (private) and FILE.pub
//   zorvcat introduce PORT            pairs peers behind NATs (--rendezvous)
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "data_output.h"
#include "demo.h"
#include "exit_codes.h"
#include "listen.h"
#include "listen_many.h"
#include "rendezvous.h"
#include "security_options.h"
#include "send.h"

namespace {

// Whom listen and send talk to: HOST and PORT, or a rendezvous (where
// send's one positional word is its FILE).
int CheckEndpoints(const CLI::App *listenCmd, const CLI::App *sendCmd, const ListenOptions &listen,
                   SendOptions &send) {
    if (listenCmd->parsed()) {
        if (listen.port == 0 && !listen.rendezvous.Wanted()) {
            std::fprintf(stderr, "zorvcat: listen needs a PORT (or --rendezvous and --via)\n");
            return kExitUsage;
        }
        return kExitOk;
    }
    if (!sendCmd->parsed()) return kExitOk;
    if (send.rendezvous.Wanted()) {
        if (send.port != 0 || (!send.host.empty() && !send.input.empty())) {
            std::fprintf(stderr, "zorvcat: send --rendezvous takes no HOST or PORT, only a FILE\n");
            return kExitUsage;
        }
        if (send.input.empty()) send.input = send.host;
        send.host.clear();
    } else if (send.host.empty() || send.port == 0) {
        std::fprintf(stderr, "zorvcat: send needs HOST and PORT (or --rendezvous and --via)\n");
        return kExitUsage;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    // A closed output pipe should be an error result, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    CLI::App app{"zorvcat: reliable byte streams over ZORV channels"};
    app.require_subcommand(1);

    ListenOptions listen;
    CLI::App *listenCmd = app.add_subcommand("listen", "Receive one stream on a UDP port");
    listenCmd
        ->add_option("PORT", listen.port,
                     "UDP port to listen on (with --rendezvous: the local port, optional)")
        ->check(CLI::Range(1u, 65535u));
    listenCmd->add_option("-o,--output", listen.output, "File to write (default: standard output)");
    listenCmd->add_option("-b,--bind", listen.bind, "Local address to bind (default: all)");
    CLI::Option *outputDir =
        listenCmd->add_option("--output-dir", listen.outputDir,
                              "Directory that receives each peer's stream in a file of its own");
    outputDir->excludes("-o");
    CLI::Option *keepOpen =
        listenCmd
            ->add_flag("--keep-open", listen.keepOpen,
                       "Go on accepting peers, many at once (needs --output-dir)")
            ->needs(outputDir);
    listenCmd
        ->add_option("--count", listen.count,
                     "With --keep-open: stop after this many peers (default: until a signal)")
        ->check(CLI::Range(1u, 1000000u))
        ->needs(keepOpen);
    listenCmd
        ->add_option("--max-peers", listen.maxPeers,
                     "With --output-dir: peers received at once; more are refused")
        ->check(CLI::Range(1u, 1000u))
        ->capture_default_str();
    AddStreamOptions(*listenCmd, listen.stream);
    AddSecurityOptions(*listenCmd, listen.security, true);
    AddRendezvousOptions(*listenCmd, listen.rendezvous);

    SendOptions send;
    CLI::App *sendCmd = app.add_subcommand("send", "Send a file or standard input to a listener");
    // With --rendezvous there is no HOST or PORT; a lone word is the FILE.
    sendCmd->add_option("HOST", send.host, "Host name or address of the listener");
    sendCmd->add_option("PORT", send.port, "UDP port of the listener")
        ->check(CLI::Range(1u, 65535u));
    sendCmd->add_option("FILE", send.input, "File to send (default or '-': standard input)");
    sendCmd
        ->add_option("-q,--queue-limit", send.queueLimitMB,
                     "Megabytes written ahead of the peer's acknowledgements")
        ->check(CLI::Range(0.1, 1024.0))
        ->capture_default_str();
    AddStreamOptions(*sendCmd, send.stream);
    AddSecurityOptions(*sendCmd, send.security, false);
    AddRendezvousOptions(*sendCmd, send.rendezvous);

    IntroduceOptions introduce;
    CLI::App *introduceCmd = app.add_subcommand(
        "introduce", "Introduce peers behind NATs to each other (for --rendezvous)");
    introduceCmd->add_option("PORT", introduce.port, "UDP port to serve on")
        ->required()
        ->check(CLI::Range(1u, 65535u));
    introduceCmd->add_option("-b,--bind", introduce.bind, "Local address to bind (default: all)");

    std::string keyPath;
    CLI::App *keygenCmd = app.add_subcommand(
        "keygen", "Write a new key pair: FILE (private, mode 0600) and FILE.pub");
    keygenCmd->add_option("FILE", keyPath, "Private key file to create")->required();

    DemoOptions demo;
    CLI::App *demoCmd =
        app.add_subcommand("demo", "Two peers in one process over a simulated lossy link");
    demoCmd->add_option("--size", demo.megabytes, "Megabytes to transfer")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    demoCmd->add_option("--loss", demo.loss, "Loss probability per datagram")
        ->check(CLI::Range(0.0, 0.9))
        ->capture_default_str();
    demoCmd->add_option("--dup", demo.duplicate, "Duplication probability")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    demoCmd->add_option("--reorder", demo.reorder, "Reordering probability")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    demoCmd->add_option("--delay", demo.delayMs, "One-way delay in ms")
        ->check(CLI::Range(0u, 2000u))
        ->capture_default_str();
    demoCmd->add_option("--jitter", demo.jitterMs, "Extra random delay in ms")
        ->check(CLI::Range(0u, 2000u))
        ->capture_default_str();
    demoCmd->add_option("--mode", demo.mode, "Session mode (2: fast schedule)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    demoCmd->add_option("--seed", demo.seed, "Seed of the link's random decisions")
        ->capture_default_str();
    demoCmd->add_option("--capture", demo.capture,
                        "Write every datagram the link delivers to this pcap file");
    demoCmd->add_flag("--progress", demo.progress,
                      "Show the progress line even when not a terminal");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (const int rc = CheckEndpoints(listenCmd, sendCmd, listen, send); rc != kExitOk) return rc;
    // From here on the library's own messages go to standard error.
    const int stdoutData = SeparateDataFromStandardOutput();
    if (listenCmd->parsed() && !listen.outputDir.empty() && listen.rendezvous.Wanted()) {
        // A rendezvous meets one named peer; a directory serves a port.
        std::fprintf(stderr, "zorvcat: --output-dir does not go with --rendezvous\n");
        return kExitUsage;
    }
    if (listenCmd->parsed() && !listen.outputDir.empty()) {
        // Without --keep-open the directory takes one peer's stream.
        if (!listen.keepOpen) listen.count = 1;
        return RunListenMany(listen);
    }
    if (listenCmd->parsed()) return RunListen(listen, stdoutData);
    if (sendCmd->parsed()) return RunSend(send);
    if (demoCmd->parsed()) return RunDemo(demo);
    if (keygenCmd->parsed()) return RunKeygen(keyPath);
    if (introduceCmd->parsed()) return RunIntroduce(introduce);
    return kExitUsage;
}
