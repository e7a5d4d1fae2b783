/*
 * Turns the security options into the configuration the session calls take, and turns their
 * results into messages and exit codes. Prepare settles on one mode: insecure, passphrase, public
 * key or none, in that order. The configuration holds plain pointers into the SessionSecurity
 * object and into the SecurityOptions it was given, so both must outlive its use. After
 * connecting, HandshakeFailure handles a failed result and ReportPeer a session that is up.
 */
#include "security_options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "exit_codes.h"

namespace {

// A passphrase in a std::string is wiped through a volatile pointer, so the
// compiler keeps the stores.
void Wipe(std::string &s) {
    // The loop needs the length, so clear() comes last.
    volatile char *p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

void LogToStderr(void *, const char *message) {
    std::fprintf(stderr, "zorvcat: %s\n", message);
}

bool ReadPassphraseFile(const std::string &path, std::string *out) {
    struct stat st {};
    // Only a warning: loose permissions do not stop the run, and a failed stat leaves it to the
    // open below to report the missing file.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr,
                     "zorvcat: warning: %s is readable by others; chmod 600 it to keep the "
                     "passphrase secret\n",
                     path.c_str());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Read as raw bytes to the end, so inner line breaks and spaces count; "secret\r\n" ends up as
    // "secret".
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file written by an editor or echo ends with a line break that is
    // not part of the passphrase.
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
    return true;
}

}  // namespace

void AddSecurityOptions(CLI::App &command, SecurityOptions &o, bool listen) {
    command.add_option("--passphrase-file", o.passphraseFile,
                       "File holding the shared passphrase (or set ZORV_PASSPHRASE)");
    command.add_option("--key", o.keyFile, "This side's private key file (zorvcat keygen)");
    // A listener may admit several senders, while a sender names exactly one listener key.
    if (listen) {
        command.add_option("--peer-key", o.peerKeyFiles,
                           "Public key file of a sender allowed to connect (repeatable)");
    } else {
        command.add_option("--peer-key", o.peerKeyFiles, "Public key file the listener must prove")
            ->expected(1);
    }
    command.add_flag("--insecure", o.insecure,
                     "Plain session: no encryption, no authentication (trusted networks only)");
}

SessionSecurity::~SessionSecurity() {
    Wipe(passphrase_);
}

int SessionSecurity::Prepare(const SecurityOptions &o, bool listen) {
    config_ = PELU_UdpSecurity{};
    config_.log = LogToStderr;
    // Returns before the environment is read, so a set ZORV_PASSPHRASE neither conflicts with
    // --insecure nor gets loaded.
    if (o.insecure) {
        if (!o.passphraseFile.empty() || !o.keyFile.empty() || !o.peerKeyFiles.empty()) {
            std::fprintf(stderr,
                         "zorvcat: --insecure turns security off; it does not go with "
                         "--passphrase-file, --key or --peer-key\n");
            return kExitUsage;
        }
        config_.insecure = 1;
        return kExitOk;
    }
    // The file wins over ZORV_PASSPHRASE, and a variable set to nothing counts as unset.
    if (!o.passphraseFile.empty()) {
        if (!ReadPassphraseFile(o.passphraseFile, &passphrase_)) {
            std::fprintf(stderr, "zorvcat: cannot read the passphrase file %s\n",
                         o.passphraseFile.c_str());
            return kExitSetup;
        }
    } else if (const char *env = std::getenv("ZORV_PASSPHRASE"); env != nullptr && *env != 0) {
        passphrase_ = env;
    }
    // Without this stop an empty file would fall through to the key or unauthenticated mode,
    // although the user asked for a passphrase.
    if (!o.passphraseFile.empty() && passphrase_.empty()) {
        std::fprintf(stderr, "zorvcat: the passphrase file %s is empty\n",
                     o.passphraseFile.c_str());
        return kExitSetup;
    }
    // These pointers are borrowed from o.peerKeyFiles; the list is filled completely before data()
    // is taken, since growing it later could move the array.
    for (const std::string &f : o.peerKeyFiles) peerKeys_.push_back(f.c_str());
    config_.privateKeyFile = o.keyFile.empty() ? nullptr : o.keyFile.c_str();
    config_.peerKeyFiles = peerKeys_.empty() ? nullptr : peerKeys_.data();
    config_.peerKeyFileCount = static_cast<unsigned int>(peerKeys_.size());
    // A passphrase takes precedence even when key options are present; the key fields stay filled
    // but the mode says passphrase.
    if (!passphrase_.empty()) {
        config_.mode = PELU_AUTH_PASSPHRASE;
        config_.passphrase = passphrase_.data();
        config_.passphraseLength = static_cast<unsigned int>(passphrase_.size());
    } else if (!o.keyFile.empty() || !o.peerKeyFiles.empty()) {
        config_.mode = PELU_AUTH_PUBLIC_KEY;
        // A listener with --key alone passes, and so does a sender with --peer-key alone.
        if (listen && o.keyFile.empty()) {
            std::fprintf(stderr,
                         "zorvcat: listen --peer-key also needs --key (this side's private key, "
                         "which senders pin)\n");
            return kExitUsage;
        }
        if (!listen && o.peerKeyFiles.empty()) {
            std::fprintf(stderr,
                         "zorvcat: send --key also needs --peer-key (the listener's public key)\n");
            return kExitUsage;
        }
    } else {
        // With no credentials the session still goes ahead; ReportPeer then shows a fingerprint
        // for the user to compare.
        config_.mode = PELU_AUTH_NONE;
    }
    return kExitOk;
}

void ReportPeer(int sid, const PELU_UdpSecurity &security) {
    PELU_UdpSecurityInfo info{};
    // No message if the information cannot be had: the session itself is left alone.
    if (PELU_Udp_GetSecurityInfo(sid, &info) != 0) return;
    if (!info.secure) {
        std::fprintf(stderr,
                     "zorvcat: warning: insecure session: nothing is encrypted or authenticated\n");
        return;
    }
    if (security.mode == PELU_AUTH_NONE) {
        std::fprintf(stderr,
                     "zorvcat: encrypted, but the peer is NOT authenticated (no passphrase or "
                     "key given)\n"
                     "zorvcat: fingerprint %s: compare it with the peer's; if they differ, "
                     "someone is in between\n",
                     info.fingerprint);
    }
}

// Zero means the result is none of these three and nothing was printed, so the caller must report
// it, as RunSend and RendezvousSession do.
int HandshakeFailure(int result) {
    if (result == PELU_ER_AUTH_FAILED) {
        std::fprintf(stderr,
                     "zorvcat: authentication failed: the peer does not know the same "
                     "passphrase, or its key is not the expected one\n");
        return kExitAuth;
    }
    if (result == PELU_ER_VERSION_MISMATCH) {
        std::fprintf(stderr,
                     "zorvcat: the peer speaks the other wire: one side runs with --insecure "
                     "and the other does not\n");
        return kExitAuth;
    }
    if (result == PELU_ER_KEY_FILE) {
        std::fprintf(stderr,
                     "zorvcat: a key file is missing or malformed, or a private key file is "
                     "readable by others (chmod 600 it)\n");
        return kExitSetup;
    }
    return 0;
}

int RunKeygen(const std::string &path) {
    const int rc = PELU_Key_Generate(path.c_str());
    if (rc != 0) {
        std::fprintf(stderr,
                     "zorvcat: cannot write the key pair to %s and %s.pub (do they exist "
                     "already?)\n",
                     path.c_str(), path.c_str());
        return kExitSetup;
    }
    std::fprintf(stderr, "zorvcat: wrote the private key to %s and the public key to %s.pub\n",
                 path.c_str(), path.c_str());
    return kExitOk;
}
