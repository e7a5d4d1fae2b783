/*
 * Carries the settings shared by the subcommands from the command line to an open channel. Parsing
 * fills a StreamOptions; its mode and peer timeout then go into the UDP session options, while its
 * channel number and connect timeout are used later, when a channel is opened on an existing
 * session. Failures there are printed to standard error with the result put into words, and come
 * back as exit codes.
 */
#include "stream_setup.h"

#include <PELUAPIs.h>
#include <ZORVAPIs.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "exit_codes.h"

// CLI11 binds each option to the field by reference and writes it during parsing, so `o` must
// outlive the parse. The defaults shown in the help are the values the fields hold at this call.
void AddStreamOptions(CLI::App &command, StreamOptions &o) {
    // The upper limit of 255 keeps the later cast to uint8_t lossless; 256 would wrap to channel
    // 0.
    command.add_option("-c,--channel", o.channel, "Session channel number (both sides alike)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    command.add_option("-m,--mode", o.mode, "Session mode (2: fast schedule)")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    // The largest value, 3600000 (one hour), fits the int32_t that OpenChannel casts it to.
    command.add_option("-t,--timeout", o.connectTimeoutMs, "Milliseconds to wait for the peer")
        ->check(CLI::Range(1u, 3600000u))
        ->capture_default_str();
    command
        .add_option("--peer-timeout", o.peerTimeoutMs,
                    "Milliseconds of silence after which the session ends")
        ->check(CLI::Range(500u, 3600000u))
        ->capture_default_str();
    command.add_flag("--progress", o.progress, "Show the progress line even when not a terminal");
}

PELU_UdpOptions UdpSessionOptions(const StreamOptions &o) {
    PELU_UdpOptions opts;
    // Defaults come first, so that the two assignments below override them and not the reverse.
    PELU_Udp_DefaultOptions(&opts);
    opts.sessionMode = static_cast<unsigned char>(o.mode);
    opts.peerTimeoutMs = o.peerTimeoutMs;
    return opts;
}

// Takes over `sid` on failure: both error paths close the session, so the caller must not close it
// again. On success the session and the library stay up for the caller, and `*channel` is written
// only then.
int OpenChannel(int sid, const StreamOptions &o, int *channel) {
    if (ZORV_Initialize() < 0) {
        std::fprintf(stderr, "zorvcat: cannot initialise the channel library\n");
        PELU_Session_Close(sid);
        return kExitSetup;
    }
    // A negative result is an error code; zero and above count as a channel.
    const int ch =
        ZORV_Create(sid, static_cast<int32_t>(o.connectTimeoutMs), static_cast<uint8_t>(o.channel));
    if (ch < 0) {
        std::fprintf(stderr, "zorvcat: the peer did not open channel %u: %s\n", o.channel,
                     DescribeResult(ch).c_str());
        // Undoes the setup in reverse: the channel library goes down before the session it was
        // using.
        ZORV_DeInitialize();
        PELU_Session_Close(sid);
        // Only a timeout gives kExitNoPeer; every other error gives kExitPeerClosed.
        return ch == ZORV_ER_TIMEOUT ? kExitNoPeer : kExitPeerClosed;
    }
    *channel = ch;
    return kExitOk;
}

// Codes of both libraries share one switch, so their values must stay distinct or the case labels
// will not compile.
std::string DescribeResult(int result) {
    const char *name = nullptr;
    switch (result) {
        case ZORV_ER_NOT_INITIALIZED:
            name = "library not initialised";
            break;
        case ZORV_ER_NO_FREE_CHANNEL:
            name = "no free channel";
            break;
        case ZORV_ER_OUT_OF_MEMORY:
            name = "out of memory";
            break;
        case ZORV_ER_THREAD_CREATE_FAILED:
            name = "cannot start a thread";
            break;
        case ZORV_ER_CHANNEL_STOPPED:
            name = "channel stopped";
            break;
        case ZORV_ER_TIMEOUT:
            name = "timed out";
            break;
        case ZORV_ER_INVALID_CHANNEL:
            name = "invalid channel";
            break;
        case ZORV_ER_END_OF_DATA:
            name = "end of data";
            break;
        case PELU_ER_SESSION_CLOSE_BY_REMOTE:
            name = "session closed by the peer";
            break;
        case PELU_ER_REMOTE_TIMEOUT_DISCONNECT:
            name = "peer stopped answering";
            break;
        case PELU_ER_CH_NOT_ON:
            name = "session channel is off";
            break;
        case PELU_ER_ADDRESS:
            name = "address cannot be resolved or bound";
            break;
        case PELU_ER_NO_PEER:
            name = "no peer answered";
            break;
        case PELU_ER_SOCKET:
            name = "socket error";
            break;
        case PELU_ER_AUTH_FAILED:
            name = "authentication failed";
            break;
        case PELU_ER_VERSION_MISMATCH:
            name = "the peer speaks the other wire version";
            break;
        case PELU_ER_KEY_FILE:
            name = "key file unusable";
            break;
        case PELU_ER_LISTENER_FULL:
            name = "the listener has no room for another session";
            break;
        case PELU_ER_NO_DIRECT_PATH:
            name = "no direct path to the peer";
            break;
        default:
            break;
    }
    // The number is printed in either case, so a code without a case above can still be identified
    // after the word "error".
    return std::string(name != nullptr ? name : "error") + " (" + std::to_string(result) + ")";
}
