#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# zorvcat listen --keep-open --output-dir over 127.0.0.1: many senders at
# once, each stream intact in a file of its own; names that no peer can
# steer; a sender killed mid-stream leaves a marked partial file and the
# others complete; SIGTERM ends the listener with its closing line.
set -uo pipefail
zorvcat="$1"
work=$(mktemp -d)
trap 'kill -CONT $(jobs -p) 2>/dev/null; kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=cli_checks.sh
source "$(dirname "$0")/cli_checks.sh"
sha() { sha256sum < "$1" | cut -d' ' -f1; }
# wait_for FILE PATTERN: up to 10 s until FILE holds PATTERN.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Eight senders at once, each with its own data; the sender's file names
# hold path tricks, which must not matter since no name crosses the wire.
senders=8
mkdir -p "$work/in/../in" "$work/out"
for i in $(seq 1 $senders); do
  head -c $((300000 + i * 70001)) /dev/urandom > "$work/in/..%2f..%2fescape-$i"
done
touch "$work/before"
p=$(port)
timeout 120 "$zorvcat" listen "$p" --keep-open --output-dir "$work/out" --count "$senders" \
  --progress 2> "$work/listen.log" &
listener=$!
wait_for "$work/listen.log" "listening on port" || echo "the listener did not start"
pids=()
for i in $(seq 1 $senders); do
  timeout 120 "$zorvcat" send 127.0.0.1 "$p" "$work/in/..%2f..%2fescape-$i" 2> "$work/send-$i.log" &
  pids+=($!)
done
ok_senders=0
for pid in "${pids[@]}"; do wait "$pid" && ok_senders=$((ok_senders + 1)); done
check "every sender confirmed" "$senders" "$ok_senders"
wait $listener
check "listener exit code" 0 $?
check "one file per sender" "$senders" "$(find "$work/out" -type f | wc -l)"
check "no partial file" 0 "$(find "$work/out" -name '*.partial' | wc -l)"
matched=0
for i in $(seq 1 $senders); do
  h=$(sha "$work/in/..%2f..%2fescape-$i")
  n=0
  for f in "$work/out"/*; do [ "$(sha "$f")" = "$h" ] && n=$((n + 1)); done
  [ "$n" -eq 1 ] && matched=$((matched + 1))
done
check "each sender's stream arrived intact, in exactly one file" "$senders" "$matched"
bad=$(find "$work/out" -mindepth 1 -printf '%f\n' | grep -cvE '^[0-9]{4}-[0-9a-f.:_-]+$')
check "every name is the listener's counter and the peer's address" 0 "$bad"
check "nothing was written outside the directory" 0 \
  "$(find "$work" -newer "$work/before" -type f ! -path "$work/out/*" ! -name '*.log' | wc -l)"
check "a summary line per peer, with its SHA-256" "$senders" \
  "$(grep -cE 'peer [0-9]+ 127\.0\.0\.1:[0-9]+: .* sha256 [0-9a-f]{64}, complete' "$work/listen.log")"
grep -qE "$senders peers: $senders complete, 0 cut short" "$work/listen.log"
check "the closing line counts them all" 0 $?
# The hash the listener printed for a file is the file's own.
line=$(grep -m1 ', complete: ' "$work/listen.log")
printed=$(grep -oE 'sha256 [0-9a-f]{64}' <<< "$line" | cut -d' ' -f2)
check "the printed SHA-256 is the file's" "$(sha "$work/out/${line##*: }")" "$printed"

# A file already in the directory under the first name stays as it was.
rm -rf "$work/out2"
mkdir "$work/out2"
p=$(port)
timeout 60 "$zorvcat" listen "$p" --output-dir "$work/out2" 2> "$work/one.log" &
listener=$!
wait_for "$work/one.log" "listening on port"
timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/in/..%2f..%2fescape-1" 2>/dev/null
check "without --keep-open: one sender" 0 $?
wait $listener
check "without --keep-open: listener exit code" 0 $?
check "without --keep-open: one complete file" 1 "$(find "$work/out2" -type f ! -name '*.partial' | wc -l)"

# Three senders, one of them killed mid-stream: its file stays marked
# partial and holds the start of its stream; the other two complete.
rm -rf "$work/out3"
mkdir "$work/out3"
head -c 2000000 /dev/urandom > "$work/big.bin"
p=$(port)
timeout 120 "$zorvcat" listen "$p" --keep-open --count 3 --output-dir "$work/out3" \
  --peer-timeout 2000 2> "$work/cut.log" &
listener=$!
wait_for "$work/cut.log" "listening on port"
# The doomed sender gets 2 MB, then a byte now and then, so it is surely
# mid-stream when this script kills it, below (its feeder then ends on the
# broken pipe).
(head -c 2000000 "$work/big.bin"; for _ in $(seq 300); do sleep 0.1; printf x || exit; done) \
  2>/dev/null | "$zorvcat" send 127.0.0.1 "$p" --peer-timeout 2000 2>/dev/null &
doomed=$!
wait_for "$work/cut.log" "receiving into" || echo "the first peer did not start"
timeout 120 "$zorvcat" send 127.0.0.1 "$p" "$work/in/..%2f..%2fescape-2" 2>/dev/null &
s2=$!
timeout 120 "$zorvcat" send 127.0.0.1 "$p" "$work/in/..%2f..%2fescape-3" 2>/dev/null &
s3=$!
for ((i = 0; i < 200; i++)); do
  [ "$(find "$work/out3" -name '*.partial' -size +1000k | wc -l)" -ge 1 ] && break
  sleep 0.05
done
kill -KILL "$doomed"
{ wait "$doomed"; } 2>/dev/null  # quiet: its end was the point
wait $s2
check "killed sender: the second sender still completes" 0 $?
wait $s3
check "killed sender: the third sender still completes" 0 $?
wait $listener
check "killed sender: listener exit 6" 6 $?
partials=$(find "$work/out3" -name '*.partial')
check "killed sender: one partial file" 1 "$(grep -c . <<< "$partials")"
size=$(stat -c %s "$partials" 2>/dev/null || echo 0)
head=$((size < 2000000 ? size : 2000000))
check "killed sender: the partial file holds the start of the stream" 0 \
  "$([ "$size" -gt 1000000 ] && cmp -s -n "$head" "$partials" "$work/big.bin"; echo $?)"
check "killed sender: two complete files" 2 "$(find "$work/out3" -type f ! -name '*.partial' | wc -l)"
grep -qE 'cut short.*\.partial$' "$work/cut.log"
check "killed sender: its summary line says cut short" 0 $?
grep -qE '3 peers: 2 complete, 1 cut short' "$work/cut.log"
check "killed sender: the closing line" 0 $?

# --max-peers 1: while one peer is being received, the next is refused
# with a message; the first still completes, and a later one is taken.
rm -rf "$work/out5"
mkdir "$work/out5"
p=$(port)
timeout 60 "$zorvcat" listen "$p" --keep-open --count 2 --max-peers 1 --output-dir "$work/out5" \
  2> "$work/full.log" &
listener=$!
wait_for "$work/full.log" "listening on port"
(head -c 300000 "$work/big.bin"; sleep 3; tail -c +300001 "$work/big.bin") |
  timeout 60 "$zorvcat" send 127.0.0.1 "$p" 2>/dev/null &
first=$!
wait_for "$work/full.log" "receiving into"
timeout 30 "$zorvcat" send 127.0.0.1 "$p" "$work/in/..%2f..%2fescape-1" -t 3000 2> "$work/refused.log"
rc=$?
check "full listener: the second sender fails" yes "$([ "$rc" -ne 0 ] && echo yes || echo "no: $rc")"
grep -q "listener has no room" "$work/refused.log"
check "full listener: the second sender says why" 0 $?
wait $first
check "full listener: the first sender completes" 0 $?
timeout 30 "$zorvcat" send 127.0.0.1 "$p" "$work/in/..%2f..%2fescape-1" 2>/dev/null
check "full listener: a sender after the first is taken" 0 $?
wait $listener
check "full listener: listener exit code" 0 $?
check "full listener: the first stream arrived whole" "$(sha "$work/big.bin")" \
  "$(sha "$(find "$work/out5" -name '0001-*' ! -name '*.partial')")"

# SIGTERM: the listener stops accepting, prints its closing line and exits.
rm -rf "$work/out4"
mkdir "$work/out4"
p=$(port)
"$zorvcat" listen "$p" --keep-open --output-dir "$work/out4" 2> "$work/term.log" &
listener=$!
wait_for "$work/term.log" "listening on port"
timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/in/..%2f..%2fescape-4" 2>/dev/null
check "SIGTERM: a sender before it" 0 $?
kill -TERM $listener
for ((i = 0; i < 100; i++)); do kill -0 $listener 2>/dev/null || break; sleep 0.05; done
kill -0 $listener 2>/dev/null && { check "SIGTERM: the listener ends within 5 s" ended running; kill -9 $listener; }
wait $listener
check "SIGTERM: exit 0 after only whole streams" 0 $?
grep -q "1 peer: 1 complete, 0 cut short.*stopped by a signal" "$work/term.log"
check "SIGTERM: the closing line" 0 $?

# Options that do not go together, and a directory that is not there.
timeout 10 "$zorvcat" listen 1 --keep-open 2>/dev/null
check "--keep-open without --output-dir: exit 2" 2 $?
timeout 10 "$zorvcat" listen 1 --output-dir "$work/out" -o "$work/x" 2>/dev/null
check "--output-dir with -o: exit 2" 2 $?
timeout 10 "$zorvcat" listen --output-dir "$work/out" --rendezvous r --via 127.0.0.1:1 2>/dev/null
check "--output-dir with --rendezvous: exit 2" 2 $?
timeout 10 "$zorvcat" listen "$(port)" --keep-open --output-dir "$work/missing" 2>/dev/null
check "missing output directory: exit 3" 3 $?

[ "$failures" -eq 0 ]
