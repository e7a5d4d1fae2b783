#!/usr/bin/env bash
# Cross-builds ZORVAPIs.dll and PELUAPIs.dll for 32-bit x86 Windows with
# mingw-w64 (warnings as errors) and runs the unit, end-to-end and stress tests
# under Wine. Installs the Debian packages it needs when they are missing
# (wine32 needs the i386 architecture, which is added if necessary).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

packages=(cmake ninja-build googletest g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The tests share one Wine prefix in the build tree; its server lingers for a
# minute after the last test, so it is stopped when this script ends.
prefix="$PWD/build/windows-x86/wine-prefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT

cmake --preset windows-x86
cmake --build --preset windows-x86
ctest --preset windows-x86
