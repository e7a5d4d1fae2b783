#!/usr/bin/env bash
# Cross-builds ZORVAPIs.dll and PELUAPIs.dll for 32-bit x86 Windows with
# mingw-w64 (warnings as errors) and runs the unit, end-to-end and stress tests
# under Wine. Installs the Debian packages it needs when they are missing
# (wine32 needs the i386 architecture, which is added if necessary).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --i386 cmake ninja-build googletest g++-mingw-w64-i686 binutils-mingw-w64-i686 \
  libgcrypt-mingw-w64-dev wine wine32:i386 llvm-14

# The tests share one Wine prefix in the build tree; its server lingers for a
# minute after the last test, so it is stopped when this script ends.
prefix="$PWD/build/windows-x86/wine-prefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT

cmake --preset windows-x86
cmake --build --preset windows-x86
ctest --preset windows-x86
