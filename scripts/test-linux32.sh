#!/usr/bin/env bash
# Builds for 32-bit x86 Linux (-m32, warnings as errors) and runs the unit,
# end-to-end and stress tests natively. GoogleTest is built for i386 from
# Debian's sources. Installs the Debian packages it needs when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build googletest g++-multilib
cmake --preset linux-x86
cmake --build --preset linux-x86
ctest --preset linux-x86
