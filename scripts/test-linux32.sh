#!/usr/bin/env bash
# Builds for 32-bit x86 Linux (-m32, warnings as errors) and runs the unit,
# end-to-end and stress tests natively. GoogleTest is built for i386 from
# Debian's sources. Installs the Debian packages it needs when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake ninja-build googletest g++-multilib)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
cmake --preset linux-x86
cmake --build --preset linux-x86
ctest --preset linux-x86
