#!/usr/bin/env bash
# Builds zorvcat and runs a demo transfer over the simulated lossy link.
# Extra arguments go to `zorvcat demo` (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# A build folder of its own: the test suite's folder (build/default) keeps its
# tests whichever of the two commands runs first.
build=build/demo
cmake --preset default -B "$build" -DZORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zorvcat
exec "$build/tools/zorvcat" demo --progress "$@"
