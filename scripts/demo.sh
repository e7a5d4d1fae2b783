#!/usr/bin/env bash
# Builds zorvcat and runs a demo transfer over the simulated lossy link.
# Extra arguments go to `zorvcat demo` (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default -DZORV_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target zorvcat
exec build/default/tools/zorvcat demo --progress "$@"
