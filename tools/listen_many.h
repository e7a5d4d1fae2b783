// `zorvcat listen PORT --keep-open --output-dir DIR`: one listener that goes
// on accepting peers, each peer's stream received on a thread of its own
// into a file of its own in DIR (peer_files.h names it).
#pragma once

#include "listen.h"

// Returns the process exit code: kExitOk when every accepted peer's stream
// arrived whole, kExitPeerClosed when one was cut short (by the peer, the
// session, or a signal that stopped the listener), kExitOutputFull when a
// file could not be written.
int RunListenMany(const ListenOptions &options);
