#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan, UBSan) and runs every target
# in fuzz/ for a bounded time, starting from its seed corpus. Fails on any
# finding: a crash, a sanitizer report, a leak, an input slower than 25 s, or
# a known regression input in fuzz/regressions/<target>/ that still fails.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# The inputs it found and any failing input stay in build/fuzz/ (or in
# $ZORV_FUZZ_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${ZORV_FUZZ_BUILD_DIR:-build/fuzz}"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target zorv_fuzzers

status=0
for seeds in fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  bin="$build/fuzz/$target"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $target has seeds but no binary" >&2
    exit 1
  fi
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/$target.log"
  mkdir -p "$work" "$findings"
  regressions=(fuzz/regressions/"$target"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "== $target: ${#regressions[@]} regression inputs"
    if ! "$bin" -artifact_prefix="$findings/" "${regressions[@]}" >"$log" 2>&1; then
      tail -n 40 "$log"
      echo "fuzz: $target fails on a regression input" >&2
      status=1
      continue
    fi
  fi
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
  echo "== $target: ${seconds}s"
  if "$bin" "${dict[@]}" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|average_exec_per_sec' "$log" || true
  else
    tail -n 60 "$log"
    echo "fuzz: $target found a failure; input in $findings/" >&2
    status=1
  fi
done
exit "$status"
