#!/usr/bin/env bash
# Builds for 32-bit x86 Linux (-m32, warnings as errors) and runs the unit,
# end-to-end and stress tests natively. GoogleTest is built for i386 from
# Debian's sources. Installs the Debian packages it needs when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --i386 cmake ninja-build googletest g++-multilib libgcrypt20:i386 libgpg-error0:i386

# libgcrypt20-dev:i386 cannot be installed beside the amd64 package (both ship
# /usr/bin/libgcrypt-config). Unless it is installed, its headers (and those of
# libgpg-error, which differ per architecture) are unpacked into the build
# tree, with link names for the installed i386 run-time libraries.
gcrypt_args=()
if ! dpkg -s libgcrypt20-dev:i386 >/dev/null 2>&1; then
  root="$PWD/build/linux-x86/gcrypt-i386"
  if [ ! -f "$root/usr/include/gcrypt.h" ] || [ ! -f "$root/usr/include/i386-linux-gnu/gpg-error.h" ]; then
    rm -rf "$root"
    mkdir -p "$root/debs"
    debs=()
    # run-time package:development package; the headers must match the
    # installed library's version exactly.
    for pair in libgcrypt20:libgcrypt20-dev libgpg-error0:libgpg-error-dev; do
      version=$(dpkg-query -W -f='${Version}' "${pair%%:*}:i386")
      debs+=("${pair#*:}:i386=$version")
    done
    (cd "$root/debs" && { apt-get download "${debs[@]}" || { apt-get update -qq && apt-get download "${debs[@]}"; }; })
    for deb in "$root"/debs/*.deb; do
      dpkg-deb -x "$deb" "$root"
    done
    ln -sf /usr/lib/i386-linux-gnu/libgcrypt.so.20 "$root/usr/lib/i386-linux-gnu/libgcrypt.so"
    ln -sf /usr/lib/i386-linux-gnu/libgpg-error.so.0 "$root/usr/lib/i386-linux-gnu/libgpg-error.so"
  fi
  gcrypt_args=(-DCMAKE_PREFIX_PATH="$root/usr")
fi
cmake --preset linux-x86 "${gcrypt_args[@]}"
cmake --build --preset linux-x86
ctest --preset linux-x86
