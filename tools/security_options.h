// What `listen` and `send` share about securing the session: the options,
// turning them into a PELU_UdpSecurity, and what the user is told once the
// handshake is done. Also `zorvcat keygen`.
#pragma once

#include <PELUAPIs.h>

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct SecurityOptions {
    std::string passphraseFile;
    std::string keyFile;
    std::vector<std::string> peerKeyFiles;
    bool insecure = false;
};

// Adds --passphrase-file, --key, --peer-key (repeatable on listen) and
// --insecure.
void AddSecurityOptions(CLI::App &command, SecurityOptions &options, bool listen);

// The security configuration of a session; holds the passphrase (wiped when
// destroyed) and the file names the configuration points to.
class SessionSecurity {
  public:
    SessionSecurity() = default;
    SessionSecurity(const SessionSecurity &) = delete;
    SessionSecurity &operator=(const SessionSecurity &) = delete;
    ~SessionSecurity();

    // Reads the passphrase (--passphrase-file, else ZORV_PASSPHRASE) and
    // checks the options go together. Returns kExitOk, or an exit code
    // after a message.
    int Prepare(const SecurityOptions &options, bool listen);
    const PELU_UdpSecurity *Config() const { return &config_; }

  private:
    std::string passphrase_;
    std::vector<const char *> peerKeys_;
    PELU_UdpSecurity config_{};
};

// After the session is up: what the user must know about the peer (in the
// unauthenticated mode, the fingerprint to compare).
void ReportPeer(int sid, const PELU_UdpSecurity &security);

// The message and exit code for a failed connect or accept.
int HandshakeFailure(int result);

// `zorvcat keygen FILE`.
int RunKeygen(const std::string &path);
