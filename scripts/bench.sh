#!/usr/bin/env bash
# Builds zorv-bench (Release, build/bench) and runs every scenario, then the
# micro-benchmarks, then draws the pictures.
#   scripts/bench.sh --quick   a few seconds per scenario (what CI runs); results in
#                              build/bench/results, pictures there too
#   scripts/bench.sh --full    the whole sweep (about 40 minutes); pictures go to docs/img
# The long runs under loss beside kernel TCP: scripts/longrun.sh (root).
# Fails when a scenario errors or data arrives corrupted, never because of speed.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=full
case "${1:-}" in
  --quick) kind=quick ;;
  --full | "") kind=full ;;
  *) echo "usage: scripts/bench.sh [--quick|--full]" >&2; exit 2 ;;
esac

scripts/deps.sh
# What the benchmarks need beyond the main build: Google Benchmark, the
# usrsctp peer and gnuplot for the pictures.
scripts/deps.sh libbenchmark-dev libusrsctp-dev gnuplot-nox

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_WARNINGS_AS_ERRORS=ON \
  -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zorv-bench zorv-bench-micro

out="$build/results"
img="$out"
[ "$kind" = full ] && img=docs/img
mkdir -p "$out" "$img"
flag=()
[ "$kind" = quick ] && flag=(--quick)

status=0
# Every scenario; tables on the terminal and in tables.txt, one JSON object
# per result in results.jsonl, the same in results.csv.
"$build/bench/zorv-bench" all "${flag[@]}" --json --csv "$out/results.csv" \
  >"$out/results.jsonl" 2> >(tee "$out/tables.txt" >&2) || status=1

# The long run under loss: a few seconds here; scripts/longrun.sh runs the
# two-minute cases beside kernel TCP.
if [ "$kind" = quick ]; then
  "$build/bench/zorv-bench" longrun --quick --json >"$out/longrun_quick.jsonl" \
    2> >(tee -a "$out/tables.txt" >&2) || status=1
fi

# Many sessions on one listener: 10 in CI, the sizes of docs/benchmarks.md
# in a full run (1000 sessions take half a minute, most of it opening them).
sessions=(1 10 100 1000)
[ "$kind" = quick ] && sessions=(10)
: >"$out/sessions.jsonl"
for n in "${sessions[@]}"; do
  "$build/bench/zorv-bench" udp --sessions "$n" "${flag[@]}" --json >>"$out/sessions.jsonl" \
    2> >(tee -a "$out/tables.txt" >&2) || status=1
done

# One transfer's budget and goodput over time, for the second picture.
series_args=(--size 150 --loss 1 --delay 10)
[ "$kind" = quick ] && series_args=(--size 8 --loss 1 --delay 10)
"$build/bench/zorv-bench" bulk --no-peers --no-cold "${series_args[@]}" --series "$out/series.txt" \
  --json >"$out/series.jsonl" 2> >(tee -a "$out/tables.txt" >&2) || status=1

min_time=0.2
[ "$kind" = quick ] && min_time=0.01
"$build/bench/micro/zorv-bench-micro" --benchmark_min_time="$min_time" \
  --benchmark_out="$out/micro.json" --benchmark_out_format=json | tee "$out/micro.txt" || status=1

# The sweep as one data file per line of the picture.
for impl in zorv usrsctp; do
  for mode in 2 0; do
    for delay in 0 10 50; do
      awk -F, -v i="$impl" -v m="$mode" -v d="$delay" \
        '$1 == "sweep" && $2 == i && $3 == m && $5 == d { print $4 * 100, $10, $11 }' \
        "$out/results.csv" >"$out/sweep_${impl}_m${mode}_d${delay}.dat"
    done
  done
done
if command -v gnuplot >/dev/null; then
  # gnuplot warns about lines with no data (quick runs skip some); the
  # pictures are still drawn.
  gnuplot -e "data='$out'; img='$img'; label='session mode 2, ${series_args[*]}'" bench/plot.gp 2>/dev/null ||
    echo "bench.sh: gnuplot could not draw the pictures" >&2
  echo "pictures: $img/sweep.png $img/nrate.png"
fi
[ "$kind" = full ] && cp "$out/tables.txt" "$out/micro.txt" docs/img/ 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "bench.sh: a scenario failed or data arrived corrupted (see above)" >&2
fi
exit "$status"
