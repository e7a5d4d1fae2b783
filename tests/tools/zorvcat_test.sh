#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# zorvcat end to end over 127.0.0.1: a file arrives identical, and each kind
# of failure ends with its own exit code and a message.
set -uo pipefail
zorvcat="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"  # one case runs elsewhere
work=$(mktemp -d)
trap 'kill -CONT $(jobs -p) 2>/dev/null; kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=cli_checks.sh
source "$(dirname "$0")/cli_checks.sh"

head -c 3000000 /dev/urandom > "$work/in.bin"

# A file, and standard input to standard output.
p=$(port)
timeout 60 "$zorvcat" listen "$p" -o "$work/out.bin" 2> "$work/listen.log" &
listener=$!
sleep 0.3
timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/in.bin" --progress 2> "$work/send.log"
check "send exit code" 0 $?
wait $listener
check "listen exit code" 0 $?
cmp -s "$work/in.bin" "$work/out.bin"
check "file arrives identical" 0 $?
grep -q "received 3.0 MB" "$work/listen.log"
check "listener summary line" 0 $?

p=$(port)
timeout 60 "$zorvcat" listen "$p" --channel 9 > "$work/out2.bin" 2>/dev/null &
listener=$!
sleep 0.3
timeout 60 "$zorvcat" send localhost "$p" --channel 9 < "$work/in.bin" 2>/dev/null
check "send from standard input" 0 $?
wait $listener
cmp -s "$work/in.bin" "$work/out2.bin"
check "standard output holds only the data" 0 $?

# Failures and their exit codes.
timeout 30 "$zorvcat" send 127.0.0.1 "$(port)" "$work/in.bin" -t 500 2> "$work/err.log"
check "no listener: exit 4" 4 $?
grep -q "no peer answered" "$work/err.log"
check "no listener: message" 0 $?

timeout 30 "$zorvcat" listen "$(port)" -t 500 2>/dev/null
check "no sender: exit 4" 4 $?

timeout 10 "$zorvcat" send 127.0.0.1 2>/dev/null
check "missing port: exit 2" 2 $?

timeout 10 "$zorvcat" send 127.0.0.1 1 "$work/missing.bin" 2>/dev/null
check "missing input file: exit 8" 8 $?

p=$(port)
timeout 60 "$zorvcat" listen "$p" -o /dev/full 2>/dev/null &
listener=$!
sleep 0.3
timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/in.bin" --peer-timeout 2000 2>/dev/null
check "receiver gave up: sender exit 6" 6 $?
wait $listener
check "full disk: receiver exit 7" 7 $?

# A listener whose consumer quits early: its library had acknowledged every
# byte, but the listener could not write them, so the sender must not call
# the stream delivered.
head -c 4000000 /dev/urandom > "$work/in4.bin"
p=$(port)
( timeout 60 "$zorvcat" listen "$p" 2> "$work/early.log"; echo $? > "$work/early.rc" ) \
  | (sleep 3; head -c 1000000 > /dev/null) &
consumer=$!
sleep 0.3
timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/in4.bin" 2> "$work/early-send.log"
check "consumer quit early: sender exit 6" 6 $?
wait $consumer
check "consumer quit early: listener exit 7" 7 "$(cat "$work/early.rc")"
grep -q "not delivered" "$work/early-send.log"
check "consumer quit early: sender says so" 0 $?
if grep -q "zorvcat: sent " "$work/early-send.log"; then
  check "consumer quit early: no 'sent' summary" absent present
fi

# The library's own messages stay out of the data: the marker file
# "notimeout" makes it print a line to standard output as it starts.
mkdir "$work/debugmode"
touch "$work/debugmode/notimeout"
p=$(port)
(cd "$work/debugmode" && timeout 60 "$zorvcat" listen "$p" > "$work/out3.bin" 2> "$work/debug.log") &
listener=$!
sleep 0.3
timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/in.bin" 2>/dev/null
check "debug mode: send exit code" 0 $?
wait $listener
check "debug mode: listen exit code" 0 $?
cmp -s "$work/in.bin" "$work/out3.bin"
check "debug mode: standard output holds only the data" 0 $?
grep -q "ZORV_DebugMode ON" "$work/debug.log"
check "debug mode: the library's line went to standard error" 0 $?

# A listener stopped (SIGSTOP) for longer than the heartbeat watchdog: the
# sender says that the peer fell silent. The session's own time-out is set
# above the watchdog's, so the watchdog ends the channel first (~10 s).
p=$(port)
"$zorvcat" listen "$p" -o /dev/null --peer-timeout 60000 2>/dev/null &
stalled=$!
sleep 0.3
head -c 2000000000 /dev/zero \
  | timeout 60 "$zorvcat" send 127.0.0.1 "$p" -q 1 --peer-timeout 60000 2> "$work/stall.log" &
sender=$!
sleep 1
kill -STOP "$stalled"
wait $sender
check "stalled listener: sender exit 6" 6 $?
grep -q "fell silent" "$work/stall.log"
check "stalled listener: sender says the peer fell silent" 0 $?
kill -CONT "$stalled"
kill "$stalled" 2>/dev/null
wait "$stalled" 2>/dev/null

# A capture file that cannot be created stops the demo before it starts; one
# that can holds the pcap header and the datagrams.
timeout 60 "$zorvcat" demo --size 0.01 --capture "$work/no/such/dir/x.pcap" 2> "$work/capture.log"
check "unwritable capture: exit 3" 3 $?
grep -q "x.pcap" "$work/capture.log"
check "unwritable capture: named in the message" 0 $?
timeout 60 "$zorvcat" demo --size 0.01 --capture "$work/demo.pcap" 2>/dev/null
check "demo with a capture: exit 0" 0 $?
[ "$(head -c 4 "$work/demo.pcap" | od -An -tx1 | tr -d ' ')" = "d4c3b2a1" ] &&
  [ "$(wc -c < "$work/demo.pcap")" -gt 1000 ]
check "demo capture: a pcap file with datagrams" 0 $?

# Secure sessions: each way to authenticate, and the failures.
head -c 200000 /dev/urandom > "$work/small.bin"
"$zorvcat" keygen "$work/lk" 2>/dev/null
check "keygen" 0 $?
"$zorvcat" keygen "$work/sk" 2>/dev/null
[ "$(stat -c %a "$work/lk")" = 600 ] && [ -s "$work/lk.pub" ]
check "keygen: private key 0600 and a .pub" 0 $?
"$zorvcat" keygen "$work/lk" 2>/dev/null
check "keygen never overwrites: exit 3" 3 $?
printf 'correct horse battery staple\n' > "$work/pass"
printf 'wrong guess\n' > "$work/wrong"
chmod 600 "$work/pass" "$work/wrong"

secure_transfer() {  # secure_transfer NAME "LISTEN OPTIONS" "SEND OPTIONS"
  local p; p=$(port)
  rm -f "$work/sec.out"
  # shellcheck disable=SC2086
  timeout 60 "$zorvcat" listen "$p" -o "$work/sec.out" $2 2> "$work/sec-listen.log" &
  local l=$!
  sleep 0.3
  # shellcheck disable=SC2086
  timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/small.bin" $3 2> "$work/sec-send.log"
  check "$1: send exit code" 0 $?
  wait $l
  check "$1: listen exit code" 0 $?
  cmp -s "$work/small.bin" "$work/sec.out"
  check "$1: arrives identical" 0 $?
}
secure_transfer "passphrase" "--passphrase-file $work/pass" "--passphrase-file $work/pass"
secure_transfer "public keys" "--key $work/lk --peer-key $work/sk.pub" \
  "--key $work/sk --peer-key $work/lk.pub"
secure_transfer "insecure" "--insecure" "--insecure"
grep -q "insecure session" "$work/sec-send.log"
check "insecure: said so" 0 $?
secure_transfer "neither" "" ""
fa=$(grep -o "fingerprint [0-9-]*" "$work/sec-send.log")
fb=$(grep -o "fingerprint [0-9-]*" "$work/sec-listen.log")
[ -n "$fa" ] && [ "$fa" = "$fb" ] && grep -q "NOT authenticated" "$work/sec-send.log"
check "neither: the same fingerprint on both sides, peer called unauthenticated" 0 $?
p=$(port)
ZORV_PASSPHRASE="from the environment" timeout 60 "$zorvcat" listen "$p" -o "$work/env.out" 2>/dev/null &
listener=$!
sleep 0.3
ZORV_PASSPHRASE="from the environment" timeout 60 "$zorvcat" send 127.0.0.1 "$p" "$work/small.bin" 2>/dev/null
check "passphrase from ZORV_PASSPHRASE" 0 $?
wait $listener

# A wrong passphrase: the sender fails with 9 and a message; the listener
# logs it and still takes the right sender afterwards.
p=$(port)
timeout 60 "$zorvcat" listen "$p" -o "$work/late.out" --passphrase-file "$work/pass" -t 8000 \
  2> "$work/wait-listen.log" &
listener=$!
sleep 0.3
timeout 30 "$zorvcat" send 127.0.0.1 "$p" "$work/small.bin" --passphrase-file "$work/wrong" \
  -t 3000 2> "$work/auth.log"
check "wrong passphrase: exit 9" 9 $?
grep -q "authentication failed" "$work/auth.log"
check "wrong passphrase: message" 0 $?
timeout 30 "$zorvcat" send 127.0.0.1 "$p" "$work/small.bin" --passphrase-file "$work/pass" 2>/dev/null
check "the right sender after a wrong one" 0 $?
wait $listener
check "listener took the right sender" 0 $?
grep -q "failed" "$work/wait-listen.log"
check "listener logged the failed attempt" 0 $?
cmp -s "$work/small.bin" "$work/late.out"
check "the right sender's data arrived" 0 $?

p=$(port)
timeout 30 "$zorvcat" listen "$p" --insecure -t 1500 2>/dev/null &
listener=$!
sleep 0.3
timeout 30 "$zorvcat" send 127.0.0.1 "$p" "$work/small.bin" -t 3000 2> "$work/ver.log"
check "secure sender, plain listener: exit 9" 9 $?
grep -q "insecure" "$work/ver.log"
check "version mismatch: message" 0 $?
wait $listener
check "plain listener saw only a secure peer: exit 9" 9 $?

timeout 10 "$zorvcat" send 127.0.0.1 1 "$work/small.bin" --insecure --passphrase-file "$work/pass" 2>/dev/null
check "--insecure with a passphrase: exit 2" 2 $?

# Two peers meet through an introducer under a name; a send whose name
# nobody else gives finds no peer (exit 4), never "no direct path".
p=$(port)
timeout 60 "$zorvcat" introduce "$p" -b 127.0.0.1 2> "$work/intro.log" &
introducer=$!
sleep 0.3
timeout 60 "$zorvcat" listen --rendezvous room --via "127.0.0.1:$p" -o "$work/rv.out" \
  2>/dev/null &
listener=$!
timeout 60 "$zorvcat" send --rendezvous room --via "127.0.0.1:$p" "$work/in.bin" 2>/dev/null
check "rendezvous send exit code" 0 $?
wait $listener
check "rendezvous listen exit code" 0 $?
cmp -s "$work/in.bin" "$work/rv.out"
check "rendezvous data identical" 0 $?
timeout 30 "$zorvcat" send --rendezvous alone --via "127.0.0.1:$p" -t 800 "$work/small.bin" \
  2> "$work/alone.log"
check "rendezvous without a partner: exit 4" 4 $?
kill -INT $introducer
wait $introducer
check "introducer stops cleanly on SIGINT" 0 $?
grep -q "room" "$work/intro.log"
check "the introducer never saw the name" 1 $?
timeout 10 "$zorvcat" send --rendezvous room --via nocolon "$work/small.bin" 2>/dev/null
check "--via without a port: exit 2" 2 $?
timeout 10 "$zorvcat" send --rendezvous room 2>/dev/null
check "--rendezvous without --via: exit 2" 2 $?

for sub in listen send demo keygen introduce; do
  timeout 10 "$zorvcat" "$sub" --help > /dev/null
  check "$sub --help" 0 $?
done

[ "$failures" -eq 0 ]
