#!/usr/bin/env bash
# Installs Debian packages when missing: the ones that building and testing
# need, or the ones named as arguments. --i386 first adds the i386
# architecture (for packages such as wine32:i386).
# Usage: scripts/deps.sh [--i386] [PACKAGE...]
set -euo pipefail
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
i386=0
if [ "${1:-}" = "--i386" ]; then
  i386=1
  shift
fi
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libcli11-dev libssl-dev binutils pkg-config
    libgcrypt20-dev)
fi
# tshark runs the dissector tests (tools/wireshark/zorv.lua).
[ $# -eq 0 ] && packages+=(tshark)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  # tshark asks whether non-root users may capture; the tests only read files.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
