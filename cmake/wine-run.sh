#!/bin/sh
# Runs a Windows program under Wine for CTest (the cross build's emulator).
# Usage: wine-run.sh PREFIX_DIR WINE PROGRAM [ARGS...]
#
# Every test shares one 32-bit Wine prefix in the build tree. Wine's own debug
# output is off, so test output holds only what the tests print, and the Mono
# and Gecko installers are skipped: nothing here needs .NET or HTML.
set -e
prefix="$1"
wine="$2"
shift 2
bindir="$(dirname "$wine")"
export WINEPREFIX="$prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# No window system: a program that asks for one fails instead of waiting.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
# CTest starts tests in parallel, so the set-up runs under a lock:
# - the prefix is created once (about ten seconds);
# - one Wine server is kept alive between the many short test processes and
#   exits by itself a minute after the last;
# - Wine's background processes (services.exe and friends) are started here
#   with our output closed. Otherwise the first test to run starts them, they
#   inherit its stdout, and whoever reads that pipe (CTest listing the cases
#   of a test program) waits until they exit.
(
  flock 9
  if [ ! -f "$prefix/.zorv-ready" ]; then
    "$bindir/wineboot" -i </dev/null >/dev/null 2>&1 9>&-
    "$bindir/wineserver" -w </dev/null >/dev/null 2>&1 9>&- || true
    touch "$prefix/.zorv-ready"
  fi
  # Status 0: no server was running and this one is new.
  # The lock's descriptor is closed for everything started here, which would
  # otherwise hold the lock for as long as it lives.
  if "$bindir/wineserver" -p60 </dev/null >/dev/null 2>&1 9>&-; then
    "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
# Wine 8 itself now and then crashes (SIGSEGV in its own code, seen about
# once in a thousand runs under load) while tearing down the process of a
# program that has already finished. A crash of the Windows program is not
# a SIGSEGV of Wine: Wine reports it as an unhandled exception with a status
# of its own. So only this status is retried, once, and said so.
#
# The program's output goes to files, shown when it has ended: a program
# that loads user32 (libgcrypt's libgpg-error does) makes Wine start its
# desktop process (explorer.exe), which inherits the program's output and
# lives on while other tests use the desktop. Handed a pipe, it would keep
# CTest waiting for the end of this test's output until then.
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
#
# Under load Wine also now and then never gets a program going (seen about
# twice in five hundred runs: no output, no end). No program of the suite
# needs two minutes, so a run past that limit is ended and tried once more;
# CTest's own time limit still ends a program that hangs both times.
limit=120
run() {
  status=0
  timeout -k 5 "$limit" "$wine" "$@" >"$out" 2>"$err" || status=$?
  cat "$out"
  cat "$err" >&2
}
run "$@"
if [ "$status" -eq 139 ]; then
  echo "wine-run.sh: Wine crashed (SIGSEGV); running the program once more" >&2
  run "$@"
elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "wine-run.sh: the program did not end within ${limit} s; running it once more" >&2
  run "$@"
fi
exit "$status"
