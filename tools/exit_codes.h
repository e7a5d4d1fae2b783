// Exit codes of zorvcat, distinct per kind of failure.
#pragma once

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;       // bad arguments
constexpr int kExitSetup = 3;       // the library, the socket or the input could not be set up
constexpr int kExitNoPeer = 4;      // the peer never answered
constexpr int kExitCorrupt = 5;     // the demo's stream arrived incomplete or damaged
constexpr int kExitPeerClosed = 6;  // the peer or session ended early; the listener did not confirm
constexpr int kExitOutputFull =
    7;  // writing the received stream failed (a full disk, a closed pipe)
constexpr int kExitInputError = 8;     // reading the stream to send failed
constexpr int kExitAuth = 9;           // the handshake failed: passphrase, key, or wire version
constexpr int kExitNoDirectPath = 10;  // paired with the peer, but a NAT lets no datagram through
