#!/usr/bin/env bash
# Long transfers under steady random loss (0.5, 1, 2, 5 and 10 % each way),
# goodput over time, three ways side by side:
#   zorv-sim    one ZORV channel over the simulated link, in one process;
#   zorv-netns  ZORV over a UDP session between two processes,
#   tcp-netns   kernel TCP between the same two namespaces,
# the last two between two network namespaces joined by a veth pair, with the
# loss made by nftables in one of them (both directions). The namespaces are
# this script's own and are removed on exit, also on failure.
#   scripts/longrun.sh [SECONDS]   default 120 s per case (about 20 minutes in all)
# Needs root (network namespaces). Results in build/bench/results/longrun*,
# the picture, the table and the data in docs/img/longrun.* (a run shorter
# than 120 s leaves docs/img alone). Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/longrun.sh [SECONDS]" >&2; exit 2 ;;
esac
losses=(0.5 1 2 5 10)
if [ "$(id -u)" -ne 0 ]; then
  echo "longrun.sh: network namespaces need root" >&2
  exit 2
fi

ns_a="zorvlr$$a"
ns_b="zorvlr$$b"
addr_a=10.77.0.1
addr_b=10.77.0.2
work=""
sim_pid=""
peer_pids=()
cleanup() {
  for pid in $sim_pid "${peer_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  [ -n "$work" ] && rm -rf "$work"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/deps.sh libbenchmark-dev libusrsctp-dev gnuplot-nox nftables iproute2
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_WARNINGS_AS_ERRORS=ON \
  -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zorv-bench
# A private copy, so that a rebuild during the run changes nothing.
work=$(mktemp -d)
cp "$build/bench/zorv-bench" "$work/"
bench="$work/zorv-bench"
out="$build/results"
img="$out"
[ "$seconds" -ge 120 ] && img=docs/img
mkdir -p "$out" "$img"

# The simulated link runs meanwhile in its own process (one library per
# process: the channels' congestion vote is shared within a process).
"$bench" longrun --seconds "$seconds" --losses "$(IFS=,; echo "${losses[*]}")" \
  --series "$out/longrun_sim.txt" --json >"$out/longrun_sim.jsonl" 2>"$out/longrun_sim_table.txt" &
sim_pid=$!

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add veth0 netns "$ns_a" type veth peer name veth1 netns "$ns_b"
ip -n "$ns_a" addr add "$addr_a/24" dev veth0
ip -n "$ns_b" addr add "$addr_b/24" dev veth1
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
done
ip -n "$ns_a" link set veth0 up
ip -n "$ns_b" link set veth1 up

# Drops N in 1000 packets each way between the two addresses.
set_loss() {
  local permille=$1
  ip netns exec "$ns_a" nft flush ruleset
  ip netns exec "$ns_a" nft -f - <<EOF
table inet zorvloss {
  chain out { type filter hook output priority 0; ip daddr $addr_b numgen random mod 1000 < $permille drop; }
  chain in { type filter hook input priority 0; ip saddr $addr_b numgen random mod 1000 < $permille drop; }
}
EOF
}

# One case: the receiver in B, the sender in A, both bounded in time.
run_pair() {
  local impl=$1 loss=$2 port=$3
  local limit=$((seconds + 90))
  timeout "$limit" ip netns exec "$ns_b" "$bench" longrun-peer recv "$impl" "$addr_b" "$port" \
    "$seconds" >"$out/longrun_${impl}_${loss}.recv" &
  local recv_pid=$!
  peer_pids=("$recv_pid")
  sleep 0.5
  timeout "$limit" ip netns exec "$ns_a" "$bench" longrun-peer send "$impl" "$addr_b" "$port" \
    "$seconds" >"$out/longrun_${impl}_${loss}.send" || echo "longrun.sh: $impl sender at $loss % failed" >&2
  wait "$recv_pid" || echo "longrun.sh: $impl receiver at $loss % failed" >&2
  peer_pids=()
  tail -n 1 "$out/longrun_${impl}_${loss}.recv"
}

: >"$out/longrun_netns.txt"
for loss in "${losses[@]}"; do
  permille=$(awk -v l="$loss" 'BEGIN { printf "%d", l * 10 + 0.5 }')
  set_loss "$permille"
  port=5201
  for impl in tcp zorv; do
    echo "longrun: $impl between namespaces, $loss % loss each way, $seconds s"
    run_pair "$impl" "$loss" "$port"
    port=$((port + 1))
    awk -v l="$loss" '$1 ~ /-netns$/ { $2 = l " " $2; print }' \
      "$out/longrun_${impl}_${loss}.recv" >>"$out/longrun_netns.txt"
    # The ZORV sender's budget: nRate and ceiling once a second.
    awk -v l="$loss" '$1 ~ /-send$/ { print $1, l, $2, $3, $4, "nan" }' \
      "$out/longrun_${impl}_${loss}.send" >>"$out/longrun_netns.txt"
  done
done

wait "$sim_pid" || echo "longrun.sh: the simulated-link run failed" >&2
sim_pid=""
cat "$out/longrun_sim_table.txt"

# One data file: impl loss t nRate ceiling goodput.
cat "$out/longrun_sim.txt" "$out/longrun_netns.txt" >"$out/longrun.txt"
# The table: goodput over the first and the last 10 s of each case.
awk -v s="$seconds" '
  !/^#/ && $1 !~ /-send$/ {
    key = $1 " " $2
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    if ($3 <= 10.001) { first[key] += $6; nf[key]++ }
    if ($3 > s - 10.001) { last[key] += $6; nl[key]++ }
  }
  END {
    printf "%-11s %6s %12s %12s\n", "impl", "loss %", "first 10 s", "last 10 s"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, f, " ")
      printf "%-11s %6s %12.3f %12.3f\n", f[1], f[2], nf[k] ? first[k] / nf[k] : 0, nl[k] ? last[k] / nl[k] : 0
    }
  }' "$out/longrun.txt" | tee "$out/longrun_table.txt"
echo "(MB/s, mean of the 1 s windows)" >>"$out/longrun_table.txt"

if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out/longrun.txt'; img='$img'; seconds=$seconds" bench/longrun.gp ||
    echo "longrun.sh: gnuplot could not draw the picture" >&2
  echo "picture: $img/longrun.png"
fi
if [ "$img" = docs/img ]; then
  cp "$out/longrun_table.txt" docs/img/longrun.txt
  cp "$out/longrun.txt" docs/img/longrun.dat
fi
exit 0
