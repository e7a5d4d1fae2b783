#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Network laboratory: zorvcat between hosts that are Linux network namespaces,
# across a router with loss, delay, partitions and NAT (docs/netlab.md).
# Needs root; nothing leaves the namespaces it makes, and it removes them.
#
#   scripts/netlab.sh [--zorvcat PATH] [--size MB] CASE...   run cases
#   scripts/netlab.sh --list                                 the cases
#   scripts/netlab.sh --ci        install, build, and run the CTest label netlab
#
# --size sets the megabytes of the loss case (default 100). Exit code: 0 all
# passed, 1 a case failed, 77 skipped (not root, or no network namespaces).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
packages=(iproute2 nftables vde-switch vde-wirefilter iputils-ping)
# The rebinding NAT case flushes the router's connection tracking.
packages+=(conntrack)

ZORVCAT="$root/build/default/tools/zorvcat"
NL_SIZE_MB=100
one=""
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --zorvcat) ZORVCAT=$2; shift 2 ;;
    --size) NL_SIZE_MB=$2; shift 2 ;;
    --one) one=$2; shift 2 ;;
    --list)
      # shellcheck source=netlab/cases.sh
      source "$here/netlab/cases.sh"
      echo "$NL_CASES" | tr ' ' '\n'
      exit 0 ;;
    --ci)
      cd "$root"
      scripts/deps.sh
      scripts/deps.sh "${packages[@]}"
      cmake --preset default
      cmake --build --preset default --target zorvcat
      exec ctest --preset netlab ;;
    -h | --help) sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "netlab: unknown option $1" >&2; exit 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
case "$NL_SIZE_MB" in
  '' | *[!0-9]* | 0) echo "netlab: --size takes a whole number of megabytes" >&2; exit 2 ;;
esac

# shellcheck source=netlab/lab.sh
source "$here/netlab/lab.sh"
# shellcheck source=netlab/cases.sh
source "$here/netlab/cases.sh"

# One case in this process: its own network, removed by the trap on any exit.
if [ -n "$one" ]; then
  nl_init
  "case_${one//-/_}"
  [ "$NL_FAILURES" -eq 0 ]
  exit
fi

[ ${#cases[@]} -gt 0 ] || { echo "netlab: name a case (--list shows them)" >&2; exit 2; }
for c in "${cases[@]}"; do
  [[ " $NL_CASES " == *" $c "* ]] || { echo "netlab: no case named $c" >&2; exit 2; }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "netlab: skipped: network namespaces need root"
  exit 77
fi
for tool in ip nft vde_switch wirefilter ping ss sha256sum timeout setsid; do
  command -v "$tool" >/dev/null ||
    { echo "netlab: $tool is missing; scripts/deps.sh ${packages[*]} installs it" >&2; exit 1; }
done
[ -x "$ZORVCAT" ] || { echo "netlab: no zorvcat at $ZORVCAT (--zorvcat PATH)" >&2; exit 1; }

# Each case runs in a child that removes its network on any exit; an
# interrupt here is passed on to it as TERM.
failed=0
skipped=0
child=""
interrupted=0
trap 'interrupted=1; [ -z "$child" ] || kill -TERM "$child" 2>/dev/null' INT TERM HUP
for c in "${cases[@]}"; do
  start=$(date +%s.%N)
  rc=0
  bash "$0" --zorvcat "$ZORVCAT" --size "$NL_SIZE_MB" --one "$c" &
  child=$!
  wait "$child" || rc=$?
  # A signal ends the wait early, while the case is still cleaning up (which
  # is bounded); each further signal ends one more wait.
  for ((i = 0; i < 100; i++)); do
    kill -0 "$child" 2>/dev/null || break
    wait "$child" || rc=$?
  done
  child=""
  [ "$interrupted" -eq 0 ] || { echo "netlab: interrupted during case $c"; exit 130; }
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  case "$rc" in
    0) echo "netlab: case $c passed in $took s" ;;
    77) echo "netlab: case $c skipped"; skipped=$((skipped + 1)) ;;
    *) echo "netlab: case $c FAILED (exit $rc) after $took s"; failed=$((failed + 1)) ;;
  esac
done
[ "$failed" -eq 0 ] || exit 1
[ "$skipped" -lt ${#cases[@]} ] || exit 77
