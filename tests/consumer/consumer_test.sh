#!/usr/bin/env bash
# Installs a build of ZORVAPIs to a temporary prefix and consumes it:
#   1. the examples project configures and builds with find_package(ZORVAPIs),
#   2. a small C program builds from `pkg-config --cflags --libs zorvapis`
#      and runs (this part is skipped, with a message, without pkg-config),
#   3. echo_server echoes five echo_client programs at once over UDP on
#      127.0.0.1, and each client gets back exactly the bytes it sent,
#   4. the echo example receives a file that the installed zorvcat sends over
#      UDP on 127.0.0.1, and its output matches the file byte for byte.
# Exit status: 0 passed, 1 failed, 77 something needed is absent (a basic
# tool, or zorvcat in a build without tools; steps 1 and 2 still ran then).
set -uo pipefail

build_dir="" examples_dir="" config="" cmake_cmd="cmake" generator="" make_program=""
c_compiler="cc" flags="" with_zorvcat="ON"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2" ;;
    --examples-dir) examples_dir="$2" ;;
    --config) config="$2" ;;
    --cmake) cmake_cmd="$2" ;;
    --generator) generator="$2" ;;
    --make-program) make_program="$2" ;;
    --c-compiler) c_compiler="$2" ;;
    --flags) flags="$2" ;;
    --with-zorvcat) with_zorvcat="$2" ;;
    *) echo "consumer_test: unknown argument $1" >&2; exit 1 ;;
  esac
  shift 2 || { echo "consumer_test: $1 needs a value" >&2; exit 1; }
done
if [ -z "$build_dir" ] || [ -z "$examples_dir" ]; then
  echo "consumer_test: --build-dir and --examples-dir are required" >&2
  exit 1
fi

for tool in mktemp cmp head tail find grep sleep cut wc dirname; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: '$tool' is not installed"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv_consumer.XXXXXX") || exit 1
echo_pid=""
server_pid=""
cleanup() {
  local pid
  for pid in $echo_pid $server_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  exit 1
}

# Shows the end of a log after a failed step.
show_log() {
  echo "---- last lines of $1 ----"
  tail -n 40 "$1"
  echo "----"
}

# run_bounded SECONDS COMMAND...: runs COMMAND, killing it after SECONDS.
# Returns its status, or 124 when it had to be killed. coreutils' timeout
# also reaches the command's own children; the loop is for systems without it.
run_bounded() {
  if command -v timeout >/dev/null 2>&1; then
    timeout -k 5 "$@"
    return
  fi
  local limit=$(( $1 * 10 )) ticks=0 pid
  shift
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$ticks" -ge "$limit" ]; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 124
    fi
    sleep 0.1
    ticks=$((ticks + 1))
  done
  wait "$pid"
}

config_args=()
[ -n "$config" ] && config_args=(--config "$config")

# 1. Install, and use the prefix from a separate project.
prefix="$work/prefix"
echo "== installing $build_dir to $prefix"
run_bounded 120 "$cmake_cmd" --install "$build_dir" --prefix "$prefix" ${config_args[@]+"${config_args[@]}"} \
  >"$work/install.log" 2>&1 || { show_log "$work/install.log"; fail "cmake --install failed"; }

package_dir=$(find "$prefix" -path '*/cmake/ZORVAPIs/ZORVAPIsConfig.cmake' -print -quit)
[ -n "$package_dir" ] || fail "no ZORVAPIsConfig.cmake under $prefix"
package_dir=$(dirname "$package_dir")
libdir=$(dirname "$(dirname "$package_dir")")
for f in "$prefix/include/ZORVAPIs.h" "$prefix/include/PELUAPIs.h" \
         "$package_dir/ZORVAPIsConfigVersion.cmake" "$package_dir/ZORVAPIsTargets.cmake" \
         "$libdir/pkgconfig/zorvapis.pc" "$libdir/pkgconfig/peluapis.pc"; do
  [ -e "$f" ] || fail "the install lacks $f"
done
zorvcat="$prefix/bin/zorvcat"
if [ "$with_zorvcat" = "ON" ] && [ ! -x "$zorvcat" ]; then
  fail "the install lacks $zorvcat"
fi

# The exported targets must not point back into the source or build tree.
src_root=$(cd "$examples_dir/.." && pwd)
if grep -n -F -e "$src_root/" -e "$build_dir" "$package_dir"/ZORVAPIsTargets*.cmake; then
  fail "the exported targets name paths of the build or source tree"
fi

echo "== building the examples against the package"
configure_args=(-S "$examples_dir" -B "$work/examples"
  -DCMAKE_PREFIX_PATH="$prefix"
  -DCMAKE_C_COMPILER="$c_compiler"
  -DZORV_EXAMPLES_WARNINGS_AS_ERRORS=ON
  -DCMAKE_C_FLAGS="$flags"
  -DCMAKE_EXE_LINKER_FLAGS="$flags")
[ -n "$generator" ] && configure_args+=(-G "$generator")
[ -n "$make_program" ] && configure_args+=(-DCMAKE_MAKE_PROGRAM="$make_program")
[ -n "$config" ] && configure_args+=(-DCMAKE_BUILD_TYPE="$config")
run_bounded 120 "$cmake_cmd" "${configure_args[@]}" >"$work/configure.log" 2>&1 \
  || { show_log "$work/configure.log"; fail "configuring the examples failed"; }
found_dir=$(grep '^ZORVAPIs_DIR:' "$work/examples/CMakeCache.txt" | cut -d= -f2-)
if [ -z "$found_dir" ] || [ "$(cd "$found_dir" && pwd -P)" != "$(cd "$package_dir" && pwd -P)" ]; then
  fail "the examples found ZORVAPIs in '$found_dir', not in $package_dir"
fi
run_bounded 240 "$cmake_cmd" --build "$work/examples" ${config_args[@]+"${config_args[@]}"} >"$work/build.log" 2>&1 \
  || { show_log "$work/build.log"; fail "building the examples failed"; }
echo_exe=$(find "$work/examples" -type f -name echo -perm -u+x -print -quit)
[ -n "$echo_exe" ] || fail "the examples build made no echo program"

# 2. pkg-config.
if command -v pkg-config >/dev/null 2>&1; then
  echo "== building a program from pkg-config flags"
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  version=$(pkg-config --modversion zorvapis) || fail "pkg-config does not know zorvapis"
  echo "zorvapis $version"
  pc_flags=$(pkg-config --cflags --libs zorvapis) || fail "pkg-config --cflags --libs zorvapis failed"
  echo "pkg-config --cflags --libs zorvapis: $pc_flags"
  case " $pc_flags " in
    *" -lPELUAPIs "*) ;;
    *) fail "the zorvapis flags do not bring -lPELUAPIs" ;;
  esac
  cat >"$work/pc_check.c" <<'EOF'
/* Both libraries link and answer: a loopback pair carries a datagram, and
 * the channel library starts and stops. */
#include <PELUAPIs.h>
#include <ZORVAPIs.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char buf[8];
    int a, b, n;
    if (ZORV_GetZORVApiVer() != 0x01030700) return 1;
    if (PELU_Loopback_Create(NULL, &a, &b) != 0) return 2;
    if (PELU_Session_Channel_ON(b, 3) != 0) return 3;
    if (PELU_Session_Write(a, "ping", 4, 3) != 4) return 3;
    n = PELU_Session_Read(b, buf, (int)sizeof buf, 1000, 3);
    if (n != 4 || memcmp(buf, "ping", 4) != 0) return 4;
    if (ZORV_Initialize() < 0 || ZORV_DeInitialize() != 0) return 5;
    PELU_Session_Close(a);
    PELU_Session_Close(b);
    puts("pkg-config program OK");
    return 0;
}
EOF
  # shellcheck disable=SC2086  # the flags are words by design
  run_bounded 60 "$c_compiler" -std=c11 -Wall -Wextra -Wpedantic -Werror $flags \
    "$work/pc_check.c" -o "$work/pc_check" $pc_flags >"$work/pc_build.log" 2>&1 \
    || { show_log "$work/pc_build.log"; fail "building with the pkg-config flags failed"; }
  # pkg-config gives no run path; the loader is pointed at the prefix.
  run_bounded 30 env LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    DYLD_LIBRARY_PATH="$libdir${DYLD_LIBRARY_PATH:+:$DYLD_LIBRARY_PATH}" \
    "$work/pc_check" || fail "the pkg-config program failed (status $?)"
else
  echo "== pkg-config is not installed: the pkg-config part is skipped"
fi

# 3. echo_server and several echo_client programs at once.
server_exe=$(find "$work/examples" -type f -name echo_server -perm -u+x -print -quit)
client_exe=$(find "$work/examples" -type f -name echo_client -perm -u+x -print -quit)
if [ -z "$server_exe" ] || [ -z "$client_exe" ]; then
  fail "the examples build made no echo_server or echo_client"
fi
clients=5
echo "== echo_server with $clients clients at once"
"$server_exe" 0 "$clients" 2>"$work/server.err" &
server_pid=$!
server_port=""
for ((tick = 0; tick < 100; tick++)); do
  server_port=$(sed -n 's/.*listening on UDP port \([0-9]*\).*/\1/p' "$work/server.err")
  [ -n "$server_port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$server_port" ] || { cat "$work/server.err"; fail "echo_server never started listening"; }
client_pids=()
for ((c = 1; c <= clients; c++)); do
  run_bounded 120 "$client_exe" 127.0.0.1 "$server_port" $((200000 + c * 50000)) "$c" \
    >"$work/client$c.out" 2>"$work/client$c.err" &
  client_pids+=($!)
done
clients_ok=0
for ((c = 1; c <= clients; c++)); do
  if wait "${client_pids[c - 1]}" &&
    grep -q "^echo_client $c: $((200000 + c * 50000)) bytes echoed intact" "$work/client$c.out"; then
    clients_ok=$((clients_ok + 1))
  else
    echo "---- client $c ----"; cat "$work/client$c.out" "$work/client$c.err"
  fi
done
for ((tick = 0; tick < 300; tick++)); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
  kill "$server_pid" 2>/dev/null
  server_status=124
fi
wait "$server_pid"
server_status=${server_status:-$?}
server_pid=""
if [ "$clients_ok" -ne "$clients" ] || [ "$server_status" -ne 0 ]; then
  echo "---- echo_server ----"; cat "$work/server.err"
  fail "$clients_ok of $clients clients got their bytes back; echo_server exited with $server_status"
fi
echo "PASS: $clients clients at once, each echoed intact"

# 4. echo receives a file from zorvcat over UDP.
if [ "$with_zorvcat" != "ON" ]; then
  echo "SKIP: this build has no zorvcat (ZORV_BUILD_TOOLS=OFF), so nothing sends to echo"
  exit 77
fi
echo "== checking zorvcat send"
# The help of a tool without the subcommand also exits 0, so the usage line
# it prints must be the one of `send`.
if ! run_bounded 10 "$zorvcat" send --help >"$work/zorvcat_help.log" 2>&1 \
   || ! grep -Eq 'Usage:.* send( |$)' "$work/zorvcat_help.log"; then
  show_log "$work/zorvcat_help.log"
  fail "'zorvcat send --help' does not describe a send subcommand: this zorvcat cannot send"
fi

payload="$work/payload.bin"
head -c 3000000 /dev/urandom >"$payload" || fail "cannot make the test file"

# A free UDP port: ask the system when python3 is there, else pick at random.
pick_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 - <<'EOF' && return 0
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
  fi
  echo $(( 20000 + RANDOM % 12000 ))
}

# Starts echo and waits until it listens. The port may have been taken in the
# meantime, so a failure to bind is retried on another port.
listening=""
for attempt in 1 2 3 4 5; do
  port=$(pick_port)
  : >"$work/echo.err"
  "$echo_exe" "$port" >"$work/received.bin" 2>"$work/echo.err" &
  echo_pid=$!
  for ((tick = 0; tick < 100; tick++)); do
    if grep -q "listening on UDP port" "$work/echo.err"; then
      listening=yes
      break
    fi
    kill -0 "$echo_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$listening" ] && break
  echo "echo did not listen on port $port (attempt $attempt):"
  cat "$work/echo.err"
  kill "$echo_pid" 2>/dev/null
  wait "$echo_pid" 2>/dev/null
  echo_pid=""
done
[ -n "$listening" ] || fail "the echo example never started listening"

echo "== zorvcat send 127.0.0.1 $port ($(wc -c <"$payload") bytes)"
send_limit=120 echo_limit=60
run_bounded "$send_limit" "$zorvcat" send 127.0.0.1 "$port" "$payload" >"$work/zorvcat.log" 2>&1
send_status=$?
[ "$send_status" -eq 124 ] && echo "zorvcat send did not finish within $send_limit s"

# echo ends by itself once the stream is over; give it the time a close needs.
for ((tick = 0; tick < echo_limit * 10; tick++)); do
  kill -0 "$echo_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$echo_pid" 2>/dev/null; then
  kill "$echo_pid" 2>/dev/null
  wait "$echo_pid" 2>/dev/null
  echo_status=124
  echo "echo did not finish within $echo_limit s of the sender"
else
  wait "$echo_pid"
  echo_status=$?
fi
echo_pid=""

if [ "$send_status" -ne 0 ] || [ "$echo_status" -ne 0 ]; then
  echo "---- zorvcat ----"; cat "$work/zorvcat.log"
  echo "---- echo (stderr) ----"; cat "$work/echo.err"
  fail "zorvcat send exited with $send_status, echo with $echo_status"
fi
if ! cmp "$payload" "$work/received.bin"; then
  echo "sent $(wc -c <"$payload") bytes, echo wrote $(wc -c <"$work/received.bin")"
  fail "what echo wrote differs from the file sent"
fi
echo "PASS: $(wc -c <"$payload") bytes arrived intact"
