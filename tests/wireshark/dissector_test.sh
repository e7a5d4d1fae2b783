#!/usr/bin/env bash
# The Wireshark dissector against captures made here: every field of a ZORV
# transfer as it was sent, the expert warnings of datagrams a receiver drops,
# the secure wire's messages, and no Lua error on the fuzz corpus.
# Usage: dissector_test.sh CAPTURE_SAMPLE ZORV_LUA FUZZ_CORPUS_DIR [ZORVCAT]
# With ZORVCAT, also a capture of `zorvcat demo --capture` over a lossy link.
# Exits 77 (skipped) only when tshark is not installed.
set -uo pipefail
sample="$1"
lua="$2"
corpus="$3"
zorvcat="${4:-}"
if ! command -v tshark >/dev/null 2>&1; then
  echo "tshark is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Failures are counted in a file, so that checks inside $(...) count too.
fail() {
  echo "FAIL: $*" >&2
  echo x >> "$work/failures"
}

# tshark with the dissector, both passes (so links to later frames are set),
# with a private configuration so that no user's profile changes the result.
# decode_as names the port of a real session's capture: Wireshark gives a
# port it knows (Quake's 27960, EtherNet/IP's 44818 ...) to that protocol's
# dissector before any heuristic runs, and the random ports of the captures
# below land on one now and then.
decode_as=()
shark() {
  HOME="$work" timeout 120 tshark -n -2 -X "lua_script:$lua" ${decode_as[@]+"${decode_as[@]}"} "$@" \
    2> "$work/stderr"
  local rc=$?
  if [ $rc -ne 0 ] || grep -qi "lua" "$work/stderr"; then
    fail "tshark $* (exit $rc):"
    cat "$work/stderr" >&2
  fi
}

fields() {  # fields CAPTURE FIELD...
  local cap="$1"
  shift
  local args=()
  for f in "$@"; do args+=(-e "$f"); done
  shark -r "$cap" -T fields -E separator=/t -E occurrence=f "${args[@]}"
}

# 1. A transfer, field by field as it was sent.
"$sample" transfer "$work/transfer.pcap" "$work/transfer.expected" || fail "making the transfer capture"
fields "$work/transfer.pcap" frame.number pelu.channel zorv.msg zorv.version zorv.len zorv.seq \
  zorv.tick zorv.ack_to > "$work/transfer.actual"
if ! diff "$work/transfer.expected" "$work/transfer.actual" > "$work/transfer.diff"; then
  fail "transfer fields differ from what was sent (expected < > dissected):"
  head -40 "$work/transfer.diff"
fi
frames=$(wc -l < "$work/transfer.expected")
for m in DATA URGENT_DATA DATA_ACK URGENT_DATA_ACK FIN FIN_ACK QUIT HEARTBIT HEARTBIT_ACK; do
  grep -qP "\t$m\t" "$work/transfer.expected" || fail "no $m in the transfer"
done
# Every segment is answered, and the answer links back: acked_in is the
# first acknowledgement of a frame (of some copy, when a segment was sent
# again before its answer came).
fields "$work/transfer.pcap" zorv.msg zorv.seq zorv.acked_in > "$work/acked"
awk -F'\t' '$1 == "DATA" || $1 == "URGENT_DATA" || $1 == "FIN" {
    seen[$1 " " $2] = 1; if ($3 != "") answered[$1 " " $2] = 1 }
  END { for (s in seen) if (!(s in answered)) print s }' "$work/acked" > "$work/unacked"
[ -s "$work/unacked" ] && fail "segments without acked_in: $(tr '\n' ' ' < "$work/unacked")"
# A segment sent again (an urgent one goes out at once and on later passes)
# links to its previous copy from the same side.
fields "$work/transfer.pcap" frame.number ip.src zorv.msg zorv.seq zorv.retransmission_of \
  > "$work/retrans"
awk -F'\t' '$3 == "DATA" || $3 == "URGENT_DATA" || $3 == "FIN" {
    k = $2 " " $3 " " $4; want = (k in last) ? last[k] : ""
    if ($5 != want) print "frame " $1 ": retransmission_of \"" $5 "\", expected \"" want "\""
    last[k] = $1 }' "$work/retrans" > "$work/retrans.bad"
[ -s "$work/retrans.bad" ] && fail "$(cat "$work/retrans.bad")"
grep -qP "\tURGENT_DATA\t[0-9]+\t[0-9]+$" "$work/retrans" ||
  fail "the urgent segment was not sent again on a link with an 80 ms round trip"
# Each QUIT names the peer's FIN and the FIN_ACK of its sender's own FIN.
fields "$work/transfer.pcap" frame.number zorv.msg zorv.quit.peer_fin zorv.quit.fin_ack \
  ip.src > "$work/quit"
awk -F'\t' '$2 == "QUIT"' "$work/quit" > "$work/quits"
[ -s "$work/quits" ] || fail "no QUIT in the transfer"
while IFS=$'\t' read -r frame msg fin finack src; do
  [ -n "$fin" ] && [ -n "$finack" ] || { fail "QUIT in frame $frame names no FIN/FIN_ACK"; continue; }
  line_fin=$(awk -F'\t' -v f="$fin" '$1 == f' "$work/quit")
  line_ack=$(awk -F'\t' -v f="$finack" '$1 == f' "$work/quit")
  [ "$(cut -f2 <<< "$line_fin")" = "FIN" ] && [ "$(cut -f5 <<< "$line_fin")" != "$src" ] ||
    fail "QUIT in frame $frame: frame $fin is not the peer's FIN"
  [ "$(cut -f2 <<< "$line_ack")" = "FIN_ACK" ] && [ "$(cut -f5 <<< "$line_ack")" != "$src" ] ||
    fail "QUIT in frame $frame: frame $finack is not the peer's FIN_ACK"
done < "$work/quits"

# 2. Crafted datagrams: the session message by name, the expert warning of
# each dropped one, the secure records' counters and a replay.
"$sample" crafted "$work/crafted.pcap" "$work/crafted.expected" || fail "making the crafted capture"
fields "$work/crafted.pcap" frame.number pelu.msg pelu.record.counter > "$work/crafted.fields"
while IFS=$'\t' read -r frame msg expert counter; do
  line=$(awk -F'\t' -v f="$frame" '$1 == f' "$work/crafted.fields")
  got_msg=$(cut -f2 <<< "$line")
  got_counter=$(cut -f3 <<< "$line")
  [ "$msg" = "-" ] && msg=""
  [ "$counter" = "-" ] && counter=""
  [ "$got_msg" = "$msg" ] || fail "frame $frame: message '$got_msg', expected '$msg'"
  [ "$got_counter" = "$counter" ] || fail "frame $frame: counter '$got_counter', expected '$counter'"
  if [ "$expert" != "-" ]; then
    hit=$(shark -r "$work/crafted.pcap" -Y "frame.number == $frame && $expert" -T fields -e frame.number)
    [ "$hit" = "$frame" ] || fail "frame $frame: no $expert"
  fi
done < "$work/crafted.expected"
# The packets inside a plain BUNDLE, in order.
bundled=$(shark -r "$work/crafted.pcap" -Y "pelu.bundle.item" -T fields -E occurrence=a \
  -E aggregator=, -e zorv.msg)
[ "$bundled" = "HEARTBIT,DATA" ] || fail "the BUNDLE's packets dissected as '$bundled'"
# Frames that are sound carry no warning; the repeated record is a replay.
warned=$(shark -r "$work/crafted.pcap" -Y "_ws.expert.severity >= warning" -T fields \
  -e frame.number | tr '\n' ' ')
expected_warned=$(awk -F'\t' '$3 != "-" && $3 != "zorv.quit_magic" && $3 != "zorv.unanswered_ack" {printf "%s ", $1}' \
  "$work/crafted.expected")
replay=$(awk -F'\t' '$2 == "DATA" && $4 == "1" {n++; if (n == 2) print $1}' "$work/crafted.expected")
expected_warned=$(tr ' ' '\n' <<< "$expected_warned $replay" | grep . | sort -n | tr '\n' ' ')
[ "$warned" = "$expected_warned" ] ||
  fail "frames with warnings: '$warned', expected '$expected_warned'"
replay_of=$(shark -r "$work/crafted.pcap" -Y "frame.number == $replay" -T fields -e pelu.record.replay_of)
[ "$replay_of" = "$((replay - 1))" ] || fail "replay in frame $replay links to '$replay_of'"

# The introducer's PEER reply names both endpoints.
peer=$(shark -r "$work/crafted.pcap" -Y 'peluintro.msg == "PEER"' -T fields -E separator=/t \
  -e peluintro.self_addr -e peluintro.self_port -e peluintro.peer_addr -e peluintro.peer_port)
[ "$peer" = $'198.51.100.7\t40001\t2001:db8:0:0:0:0:0:5\t443' ] ||
  fail "introducer PEER reply dissected as '$peer'"
intro=$(shark -r "$work/crafted.pcap" -Y peluintro -T fields -e peluintro.msg | tr '\n' ' ')
[ "$intro" = "REGISTER WAITING PEER BUSY " ] || fail "introducer datagrams: '$intro'"

# 3. The fuzz corpus: whatever the bytes, no Lua error.
mapfile -t inputs < <(find "$corpus" -type f | sort)
[ ${#inputs[@]} -gt 0 ] || fail "no fuzz corpus in $corpus"
"$sample" corpus "$work/corpus.pcap" "${inputs[@]}" || fail "making the corpus capture"
shark -r "$work/corpus.pcap" -V > "$work/corpus.txt"
if grep -q "Lua Error\|Dissector bug" "$work/corpus.txt"; then
  fail "errors on the corpus: $(grep -m3 "Lua Error\|Dissector bug" "$work/corpus.txt")"
fi
corpus_frames=$(shark -r "$work/corpus.pcap" -Y pelu -T fields -e frame.number | wc -l)
[ "$corpus_frames" -ge ${#inputs[@]} ] || fail "only $corpus_frames corpus frames dissected"

# 4. The loopback link's own capture of a lossy transfer: nothing a receiver
# drops, losses show as retransmissions, and every segment and its answer
# is there.
if [ -n "$zorvcat" ]; then
  timeout 120 "$zorvcat" demo --size 0.3 --loss 0.15 --dup 0.05 --reorder 0.05 --delay 2 \
    --capture "$work/demo.pcap" 2> "$work/demo.log" || { cat "$work/demo.log"; fail "zorvcat demo"; }
  warned=$(shark -r "$work/demo.pcap" -Y "_ws.expert.severity >= warning" -T fields -e frame.number | wc -l)
  [ "$warned" -eq 0 ] || fail "$warned frames of the demo capture have warnings"
  retrans=$(shark -r "$work/demo.pcap" -Y "zorv.retransmission_of" -T fields -e frame.number | wc -l)
  [ "$retrans" -gt 0 ] || fail "no retransmissions marked on a link that loses 15 %"
  fields "$work/demo.pcap" zorv.msg zorv.seq zorv.len zorv.acked_in > "$work/demo.fields"
  # The segments are numbered 0, 1, 2 ... without a gap, carry the 300000
  # bytes between them, and each has an acknowledgement.
  read -r segs last bytes answered < <(awk -F'\t' '$1 == "DATA" {
      if (!($2 in len)) { n++; len[$2] = $3; sum += $3 } if ($2 > max) max = $2
      if ($4 != "") acked[$2] = 1 }
    END { a = 0; for (s in acked) a++; print n, max, sum, a }' "$work/demo.fields")
  [ "$segs" -eq $((last + 1)) ] || fail "demo: $segs distinct segments numbered up to $last"
  [ "$bytes" -eq 300000 ] || fail "demo: the segments carry $bytes bytes, not 300000"
  [ "$answered" -eq "$segs" ] || fail "demo: only $answered of $segs segments are acknowledged"
fi

# 5. Real UDP sessions on 127.0.0.1, captured on the loopback interface
# (where dumpcap may capture there, as root in CI): the session messages by
# name, the ZORV packets of a plain session with every byte sent, and no
# warning. With a zorvcat that speaks the secure wire, a secure session too.
capture_udp() {  # capture_udp NAME SEND/LISTEN-OPTIONS...
  local name="$1" port pid listener first
  shift
  # A port no other test has bound: the tests beside this one take theirs
  # from the same range, and their datagrams would land in the capture.
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    command -v ss >/dev/null 2>&1 || break
    [ -z "$(ss -Huan "sport = :$port")" ] && break
  done
  dumpcap -q -i lo -f "udp port $port" -w "$work/$name.pcap" 2> "$work/$name.dumpcap" &
  pid=$!
  for _ in $(seq 50); do
    grep -q "^File:" "$work/$name.dumpcap" 2>/dev/null && break
    [ -s "$work/$name.pcap" ] && break
    sleep 0.1
  done
  sleep 0.5
  timeout 60 "$zorvcat" listen "$port" -o "$work/$name.out" "$@" 2> "$work/$name.listen" &
  listener=$!
  sleep 0.3
  timeout 60 "$zorvcat" send 127.0.0.1 "$port" "$work/udp.in" "$@" 2> "$work/$name.send" ||
    fail "$name: zorvcat send: $(cat "$work/$name.send")"
  wait "$listener" || fail "$name: zorvcat listen: $(cat "$work/$name.listen")"
  sleep 0.5
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  cmp -s "$work/udp.in" "$work/$name.out" || fail "$name: the file did not arrive"
  # The listening port is below the ephemeral range, so Wireshark tries it
  # first, whatever port the sender was given.
  decode_as=(-d "udp.port==$port,pelu")
  warned=$(shark -r "$work/$name.pcap" -Y "_ws.expert.severity >= warning" -T fields -e frame.number | wc -l)
  if [ "$warned" -ne 0 ]; then
    fail "$name: $warned frames with warnings; their protocols, and the first warning:"
    shark -r "$work/$name.pcap" -Y "_ws.expert.severity >= warning" -T fields \
      -e frame.protocols | sort | uniq -c | head -5 >&2
    first=$(shark -r "$work/$name.pcap" -Y "_ws.expert.severity >= warning" -T fields \
      -e frame.number | head -1)
    shark -r "$work/$name.pcap" -Y "frame.number == $first" -V | tail -30 >&2
  fi
  messages=$(fields "$work/$name.pcap" pelu.msg | sort -u | tr '\n' ' ')
  echo "$name capture: $(fields "$work/$name.pcap" frame.number | wc -l) frames: $messages"
}
udp_capture_ok=""
if [ -n "$zorvcat" ] && command -v dumpcap >/dev/null 2>&1 &&
  timeout 10 dumpcap -q -i lo -c 1 -f "udp port 9" -a duration:1 -w "$work/probe.pcap" 2>/dev/null; then
  udp_capture_ok=yes
fi
if [ -n "$udp_capture_ok" ]; then
  head -c 200000 /dev/urandom > "$work/udp.in"
  plain=()
  "$zorvcat" send --help | grep -q -- "--insecure" && plain=(--insecure)
  capture_udp plain ${plain[@]+"${plain[@]}"}
  for m in HELLO HELLO_ACK DATA BYE; do
    grep -qw "$m" <<< "$messages" || fail "plain: no $m in the capture"
  done
  # Every occurrence: a frame captured on the sending host may hold a run of
  # datagrams that left as one offloaded send, each with its packet.
  shark -r "$work/plain.pcap" -T fields -E separator=/t -E occurrence=a -E aggregator=, \
    -e zorv.msg -e zorv.seq -e zorv.len > "$work/plain.fields"
  udp_bytes=$(awk -F'\t' '{ n = split($1, m, ","); split($2, q, ","); split($3, l, ",")
      for (i = 1; i <= n; i++) if (m[i] == "DATA" && !(q[i] in seen)) { seen[q[i]] = 1; sum += l[i] } }
    END {print sum + 0}' "$work/plain.fields")
  [ "$udp_bytes" -eq 200000 ] || fail "plain: the DATA segments carry $udp_bytes bytes, not 200000"
  grep -qP "^([A-Z_]+,)*QUIT[,\t]" "$work/plain.fields" || fail "plain: no QUIT"
  if "$zorvcat" --help | grep -q "keygen"; then
    printf 'a passphrase for this test only\n' > "$work/passphrase"
    chmod 600 "$work/passphrase"
    capture_udp secure --passphrase-file "$work/passphrase"
    for m in INIT RESPONSE FINISH CONFIRM DATA BYE; do
      grep -qw "$m" <<< "$messages" || fail "secure: no $m in the capture"
    done
    counters=$(fields "$work/secure.pcap" pelu.record.counter | grep -c .)
    [ "$counters" -gt 0 ] || fail "secure: no record counters"
  fi
else
  echo "no capture on the loopback interface here (needs dumpcap and the right to capture): real UDP sessions not checked"
fi

if [ -s "$work/failures" ]; then
  echo "$(wc -l < "$work/failures") failure(s)"
  exit 1
fi
echo "dissector OK: $frames transfer frames, $(wc -l < "$work/crafted.expected") crafted, $corpus_frames from the corpus, demo: ${segs:-no} segments, ${bytes:-0} bytes, ${retrans:-0} retransmissions"
