#!/usr/bin/env bash
# Builds the Debian packages from debian/ (dpkg-buildpackage -us -uc -b, in a
# copy of the tree), checks them with lintian, installs them with dpkg -i,
# builds examples/ against the installed files with CMake and with
# pkg-config, sends a file to the echo example with the installed zorvcat,
# and removes the packages again, also when a step fails.
# Runs as root or with sudo (dpkg -i).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
scripts/deps.sh debhelper lintian dpkg-dev fakeroot cmake ninja-build g++ libcli11-dev \
  libssl-dev pkg-config man-db

packages=(libzorvapis1 libpeluapis1 libzorvapis-dev zorvcat zorvapis-wireshark)
# Removed in this order: users before what they depend on.
removal=(zorvcat-dbgsym libzorvapis1-dbgsym libpeluapis1-dbgsym libzorvapis-dev zorvcat
  zorvapis-wireshark libzorvapis1 libpeluapis1)
work=$(mktemp -d "${TMPDIR:-/tmp}/zorv_deb.XXXXXX")
echo_pid=""
cleanup() {
  [ -n "$echo_pid" ] && kill "$echo_pid" 2>/dev/null
  installed=()
  for p in "${removal[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 && installed+=("$p")
  done
  if [ ${#installed[@]} -gt 0 ]; then
    echo "== removing ${installed[*]}"
    $SUDO dpkg -r "${installed[@]}" >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
for p in "${packages[@]}"; do
  if dpkg -s "$p" >/dev/null 2>&1; then
    echo "$p is installed already; remove it first" >&2
    exit 1
  fi
done

echo "== dpkg-buildpackage"
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src"
(cd "$work/src" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b > "$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log"; exit 1; }
ls "$work"/*.deb

echo "== lintian"
lintian --fail-on error --info "$work"/*.changes

echo "== dpkg -i"
debs=()
for p in "${packages[@]}"; do debs+=("$work/${p}_"*.deb); done
$SUDO dpkg -i "${debs[@]}"
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in "$libdir/libZORVAPIs.so.1" "$libdir/libPELUAPIs.so.1" /usr/include/ZORVAPIs.h \
  "$libdir/cmake/ZORVAPIs/ZORVAPIsConfig.cmake" "$libdir/pkgconfig/zorvapis.pc" \
  "$libdir/wireshark/plugins/zorv.lua"; do
  [ -e "$f" ] || { echo "FAIL: the packages lack $f"; exit 1; }
done
man -w zorvcat
if command -v tshark >/dev/null 2>&1; then
  tshark -G plugins 2>/dev/null | grep -q "zorv.lua" || { echo "FAIL: tshark does not load zorv.lua"; exit 1; }
  echo "tshark loads $libdir/wireshark/plugins/zorv.lua"
fi

echo "== examples with CMake (no prefix path: the system's)"
cmake -S examples -B "$work/examples" -G Ninja -DZORV_EXAMPLES_WARNINGS_AS_ERRORS=ON > /dev/null
grep -q "^ZORVAPIs_DIR:PATH=$libdir/cmake/ZORVAPIs" "$work/examples/CMakeCache.txt" ||
  { echo "FAIL: the examples did not find the installed package"; exit 1; }
cmake --build "$work/examples" > /dev/null

echo "== echo.c with pkg-config"
# shellcheck disable=SC2046  # the flags are words by design
cc -std=c11 -Wall -Wextra -Werror examples/echo.c -o "$work/echo_pc" $(pkg-config --cflags --libs zorvapis)
ldd "$work/echo_pc" | grep -Eq "libZORVAPIs.so.1 => (/usr)?/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/" ||
  { echo "FAIL: echo_pc does not use the installed library"; exit 1; }

echo "== the echo example receives a file from the installed zorvcat"
head -c 1000000 /dev/urandom > "$work/payload.bin"
# A port picked at random may be taken: then echo exits, and another is tried.
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 12000))
  "$work/examples/echo" "$port" > "$work/received.bin" 2> "$work/echo.err" &
  echo_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on UDP port" "$work/echo.err" && break 2
    kill -0 "$echo_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$echo_pid" 2>/dev/null || true
  wait "$echo_pid" 2>/dev/null || true
  echo_pid=""
done
[ -n "$echo_pid" ] || { cat "$work/echo.err"; echo "FAIL: echo never listened"; exit 1; }
timeout 60 /usr/bin/zorvcat send 127.0.0.1 "$port" "$work/payload.bin"
timeout 30 tail --pid="$echo_pid" -f /dev/null
wait "$echo_pid"
echo_pid=""
cmp "$work/payload.bin" "$work/received.bin"
echo "PASS: Debian packages built, installed, used and removed"
