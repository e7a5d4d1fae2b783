# shellcheck shell=bash
# The laboratory's cases, sourced by scripts/netlab.sh after lab.sh. Each
# case builds its own network, moves data with zorvcat between two hosts and
# checks that what arrived hashes like what was sent.
#
#   a 10.77.1.10 --lan-- 10.77.1.1 r 10.77.0.1 --wan-- 10.77.0.10 b
#     fd77:1::10         fd77:1::1   fd77::1          fd77::10
#   (sender)              (router: loss, cut, NAT)      (listener; its link
#                                                        20±2 ms each way)

NL_PORT=9000
NL_FAILURES=0

# Every zorvcat run goes through zc, so options that every session needs (a
# passphrase, say) are added here once.
NL_SESSION_ARGS=()
zc() {  # zc HOST SECONDS ARGS...
  local host=$1 limit=$2
  shift 2
  nl_in "$host" timeout -k 5 "$limit" "$ZORVCAT" "$@" "${NL_SESSION_ARGS[@]}"
}

check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected $2, got $3"
    NL_FAILURES=$((NL_FAILURES + 1))
  fi
}

nl_now() { date +%s.%N; }
nl_since() { awk -v a="$1" -v b="$(nl_now)" 'BEGIN { printf "%.1f", b - a }'; }
nl_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
nl_sha() { sha256sum <"$1" | cut -d' ' -f1; }

# nl_wan [nat|nat-random]: the network above. Routed, b reaches the LAN
# through r; with NAT, r masquerades the LAN and b has no route back to it.
nl_wan() {
  nl_host a
  nl_host r
  nl_host b
  nl_net lan
  nl_net wan
  nl_link a lan 10.77.1.10/24
  nl_link r lan 10.77.1.1/24
  nl_link r wan 10.77.0.1/24
  nl_link b wan 10.77.0.10/24
  nl_addr6 a lan fd77:1::10/64
  nl_addr6 r lan fd77:1::1/64
  nl_addr6 r wan fd77::1/64
  nl_addr6 b wan fd77::10/64
  nl_route a default 10.77.1.1
  nl_route a default fd77:1::1
  nl_router r
  case "${1:-}" in
    nat) nl_nat r wan ;;
    nat-random) nl_nat r wan random ;;
    *)
      nl_route b 10.77.1.0/24 10.77.0.1
      nl_route b fd77:1::/64 fd77::1
      ;;
  esac
  nl_delay b wan 20 2
  nl_wait_ping a 10.77.0.10
}

# tx_start MB SECONDS [ADDR]: b listens, a sends MB megabytes of random data
# to b's ADDR (default 10.77.0.10); each side is ended after SECONDS at the
# latest.
tx_start() {
  head -c "$(($1 * 1000000))" /dev/urandom >"$NL_WORK/in.bin"
  zc b "$2" listen "$NL_PORT" -o "$NL_WORK/out.bin" 2>"$NL_WORK/listen.log" &
  TX_LISTENER=$!
  nl_wait_udp b "$NL_PORT"
  TX_START=$(nl_now)
  zc a "$2" send "${3:-10.77.0.10}" "$NL_PORT" "$NL_WORK/in.bin" 2>"$NL_WORK/send.log" &
  TX_SENDER=$!
}

# tx_wait: waits for both sides; sets TX_SEND_RC, TX_LISTEN_RC, TX_SECONDS.
tx_wait() {
  TX_SEND_RC=0
  TX_LISTEN_RC=0
  wait "$TX_SENDER" || TX_SEND_RC=$?
  wait "$TX_LISTENER" || TX_LISTEN_RC=$?
  TX_SECONDS=$(nl_since "$TX_START")
  sed 's/^/  send: /' "$NL_WORK/send.log"
  sed 's/^/  listen: /' "$NL_WORK/listen.log"
}

# tx_check_intact: both sides ended well and the data arrived unchanged.
tx_check_intact() {
  check "sender exit code" 0 "$TX_SEND_RC"
  check "listener exit code" 0 "$TX_LISTEN_RC"
  check "SHA-256 of what arrived" "$(nl_sha "$NL_WORK/in.bin")" "$(nl_sha "$NL_WORK/out.bin")"
}

# tx_wait_received BYTES: waits (up to 30 s) until b has written BYTES.
tx_wait_received() {
  local i
  for ((i = 0; i < 1500; i++)); do
    [ "$(nl_size "$NL_WORK/out.bin")" -ge "$1" ] && return 0
    sleep 0.02
  done
  nl_die "b received only $(nl_size "$NL_WORK/out.bin") bytes in 30 s"
}

nl_rate() { awk -v mb="$1" -v s="$2" 'BEGIN { printf "%.1f", mb / s }'; }

# 1 % loss each way on the router and 40 ms of round trip: the stream
# arrives intact. Pings beside the transfer show the round trip under load.
case_loss() {
  local mb=$NL_SIZE_MB
  nl_wan
  nl_in a ping -n -q -c 20 -i 0.1 10.77.0.10 >"$NL_WORK/ping-idle.txt"
  local idle_min
  idle_min=$(nl_rtt_min "$NL_WORK/ping-idle.txt")
  # 40 ms nominal; wirefilter's timers let single packets through a little
  # early, so this only tells a working delay from none.
  check "idle round trip at least 30 ms (the delay is in place)" yes \
    "$([ "$idle_min" -ge 30 ] && echo yes || echo "no: $idle_min ms")"
  nl_loss r 10
  # A generous bound: a minute, and two seconds a megabyte.
  tx_start "$mb" $((60 + 2 * mb))
  nl_ping_start a 10.77.0.10 "$NL_WORK/ping-load.txt"
  tx_wait
  nl_ping_stop
  tx_check_intact
  local forwarded dropped
  forwarded=$(nl_packets r forward)
  dropped=$(nl_packets r loss)
  check "the router dropped packets" yes "$([ "${dropped:-0}" -gt 0 ] && echo yes || echo no)"
  echo "RESULT loss: $mb MB in $TX_SECONDS s ($(nl_rate "$mb" "$TX_SECONDS") MB/s);" \
    "router dropped $dropped of $forwarded packets;" \
    "round trip idle $(nl_rtt "$NL_WORK/ping-idle.txt"), under load $(nl_rtt "$NL_WORK/ping-load.txt")"
}

# The loss case's network over IPv6, smaller: b's counters show that the
# stream came over IPv6 alone.
case_ipv6() {
  local mb=20
  nl_wan
  nl_wait_ping a fd77::10
  nl_in b nft -f - <<EOF
table inet $NL_PREFIX {
  chain in {
    type filter hook input priority filter; policy accept;
    meta nfproto ipv4 udp dport $NL_PORT counter
    meta nfproto ipv6 udp dport $NL_PORT counter
  }
}
EOF
  nl_loss r 10
  tx_start "$mb" 120 fd77::10
  tx_wait
  tx_check_intact
  local counts
  counts=$(nl_in b nft list chain inet "$NL_PREFIX" in | grep -o 'packets [0-9]*' | cut -d' ' -f2)
  check "no datagram came over IPv4" 0 "$(echo "$counts" | sed -n 1p)"
  check "datagrams came over IPv6" yes "$([ "$(echo "$counts" | sed -n 2p)" -gt 0 ] && echo yes)"
  echo "RESULT ipv6: $mb MB in $TX_SECONDS s ($(nl_rate "$mb" "$TX_SECONDS") MB/s) with 1 % loss"
}

# nl_observe_ports: a records the source ports it sends from to the
# listener's port, b the address and port each datagram arrives from, and
# counts those that come straight from the LAN (none may, behind a NAT).
nl_observe_ports() {
  nl_in a nft -f - <<EOF
table inet $NL_PREFIX {
  set sent { type inet_service; flags dynamic; }
  chain out {
    type filter hook output priority filter; policy accept;
    udp dport $NL_PORT add @sent { udp sport }
  }
}
EOF
  nl_in b nft -f - <<EOF
table inet $NL_PREFIX {
  set seen { type ipv4_addr . inet_service; flags dynamic; }
  chain in {
    type filter hook input priority filter; policy accept;
    ip saddr 10.77.1.0/24 counter
    udp dport $NL_PORT add @seen { ip saddr . udp sport }
  }
}
EOF
}

# nl_set_elements HOST SET: the set's elements, one a line.
nl_set_elements() {
  nl_in "$1" nft list set inet "$NL_PREFIX" "$2" | tr -d '\n' |
    sed -n 's/.*elements = {\([^}]*\)}.*/\1/p' | tr ',' '\n' |
    sed 's/^[[:space:]]*//; s/[[:space:]]*$//'
}

# A sender behind a NAT reaches a listener on the far side; plain NAT keeps
# its port, the fully-random kind maps it to one of 20000-29999.
nat_case() {
  local style=$1 mb=20
  nl_wan "$style"
  # a's own ports lie outside what the random NAT maps to.
  nl_in a sysctl -qw net.ipv4.ip_local_port_range="40000 49999"
  nl_observe_ports
  tx_start "$mb" 120
  tx_wait
  tx_check_intact
  local sent seen
  sent=$(nl_set_elements a sent)
  seen=$(nl_set_elements b seen)
  check "a sent from one port" 1 "$(echo "$sent" | grep -c .)"
  check "b saw one source" 1 "$(echo "$seen" | grep -c .)"
  local from
  from=$(nl_in b nft list chain inet "$NL_PREFIX" in | grep -o 'packets [0-9]*' | head -1)
  check "nothing reached b from a LAN address" "packets 0" "$from"
  local port=${seen##*. }
  check "b saw the router's address" 10.77.0.1 "${seen%% .*}"
  if [ "$style" = nat ]; then
    check "the NAT kept the source port" "$sent" "$port"
  else
    check "the NAT mapped the port into 20000-29999" yes \
      "$([ "$port" -ge 20000 ] && [ "$port" -le 29999 ] && echo yes || echo "no: $port")"
  fi
  echo "RESULT $style: $mb MB in $TX_SECONDS s ($(nl_rate "$mb" "$TX_SECONDS") MB/s); a sent" \
    "from port $sent, b saw $seen"
}
case_nat() { nat_case nat; }
case_nat_random() { nat_case nat-random; }

# partition_case SECONDS: the router drops everything for SECONDS once b has
# received 4 MB of 12.
partition_case() {
  local cut=$1 mb=12
  nl_wan
  tx_start "$mb" 120
  tx_wait_received 4000000
  nl_cut r
  local at_cut
  at_cut=$(nl_size "$NL_WORK/out.bin")
  local t0
  t0=$(nl_now)
  nl_sleep "$cut"
  local at_heal dropped send_alive=no listen_alive=no
  at_heal=$(nl_size "$NL_WORK/out.bin")
  dropped=$(nl_packets r cut)
  kill -0 "$TX_SENDER" 2>/dev/null && send_alive=yes
  kill -0 "$TX_LISTENER" 2>/dev/null && listen_alive=yes
  nl_heal r
  echo "partition of $(nl_since "$t0") s: b had $at_cut bytes when it began, $at_heal when" \
    "it ended; the router dropped $dropped packets"
  tx_wait
  check "the partition came mid-transfer" yes \
    "$([ "$at_heal" -lt $((mb * 1000000)) ] && echo yes || echo no)"
  check "the router dropped packets during the partition" yes \
    "$([ "${dropped:-0}" -gt 0 ] && echo yes || echo no)"
  if [ "$cut" -lt 10 ]; then
    check "both sides outlived the partition" "yes yes" "$send_alive $listen_alive"
    tx_check_intact
  else
    # Past the ten-second peer timeout both sides give up before it heals,
    # and what b wrote is exactly what it says it received: the start of
    # the stream.
    check "both sides gave up during the partition" "no no" "$send_alive $listen_alive"
    check "sender exit code (the peer ended early)" 6 "$TX_SEND_RC"
    check "listener exit code (the peer ended early)" 6 "$TX_LISTEN_RC"
    local got
    got=$(nl_size "$NL_WORK/out.bin")
    check "listener's message counts the bytes it wrote" 1 \
      "$(grep -c "stream ended early after $got bytes" "$NL_WORK/listen.log")"
    check "sender says the stream was not delivered" 1 \
      "$(grep -c "not delivered: the listener acknowledged" "$NL_WORK/send.log")"
    check "sender counts as acknowledged no more than b wrote" yes \
      "$(nl_claim_within "$(grep -o 'acknowledged [0-9.]* [KMGT]*B' "$NL_WORK/send.log")" "$got")"
    check "what b wrote is the start of the stream" 0 \
      "$(cmp -s -n "$got" "$NL_WORK/in.bin" "$NL_WORK/out.bin"; echo $?)"
    check "b did not get everything" yes "$([ "$got" -lt $((mb * 1000000)) ] && echo yes || echo no)"
  fi
  # What the sender's closing line claims, beside what b has.
  local claim
  claim=$(tail -1 "$NL_WORK/send.log" | sed 's/^zorvcat: //')
  echo "RESULT partition of $cut s: sender exit $TX_SEND_RC (\"${claim:-nothing}\")," \
    "listener exit $TX_LISTEN_RC, b wrote $(nl_size "$NL_WORK/out.bin") of $((mb * 1000000))" \
    "bytes, $TX_SECONDS s in all"
}
# nl_claim_within "acknowledged X UNIT" BYTES: yes when X UNIT, as zorvcat
# rounds it (one decimal), is no more than BYTES.
nl_claim_within() {
  awk -v claim="$1" -v bytes="$2" 'BEGIN {
    n = split(claim, w, " "); if (n != 3) { print "no: \"" claim "\""; exit }
    u = w[3] == "KB" ? 1e3 : w[3] == "MB" ? 1e6 : w[3] == "GB" ? 1e9 : w[3] == "TB" ? 1e12 : 1
    print (w[2] - 0.05) * u <= bytes ? "yes" : "no: " claim " > " bytes " bytes"
  }'
}
case_partition_heal() { partition_case 5; }
case_partition_break() { partition_case 15; }

# shellcheck disable=SC2034 # read by scripts/netlab.sh
NL_CASES="loss ipv6 nat nat-random partition-heal partition-break"

# Twenty senders, each in a namespace of its own on the LAN, send at once
# across the router (1 % loss each way) to one listener that takes them all
# (--keep-open). Each stream lands in its own file, named by the listener
# after the sender's address, and hashes like what that sender read.
case_many_senders() {
  local n=20 i
  nl_host r
  nl_host b
  nl_net lan
  nl_net wan
  nl_link r lan 10.77.1.1/24
  nl_link r wan 10.77.0.1/24
  nl_link b wan 10.77.0.10/24
  nl_router r
  nl_route b 10.77.1.0/24 10.77.0.1
  for ((i = 1; i <= n; i++)); do
    nl_host "s$i"
    nl_link "s$i" lan "10.77.1.$((10 + i))/24"
    nl_route "s$i" default 10.77.1.1
    head -c $((2000000 + i * 10007)) /dev/urandom >"$NL_WORK/in-$i.bin"
  done
  for ((i = 1; i <= n; i++)); do nl_wait_ping "s$i" 10.77.0.10; done
  nl_loss r 10
  mkdir "$NL_WORK/out"
  zc b 240 listen "$NL_PORT" --keep-open --count "$n" --output-dir "$NL_WORK/out" \
    2>"$NL_WORK/listen.log" &
  local listener=$! t0
  nl_wait_udp b "$NL_PORT"
  t0=$(nl_now)
  local pids=()
  for ((i = 1; i <= n; i++)); do
    zc "s$i" 240 send 10.77.0.10 "$NL_PORT" "$NL_WORK/in-$i.bin" 2>"$NL_WORK/send-$i.log" &
    pids+=($!)
  done
  local ok=0 rc=0
  for ((i = 1; i <= n; i++)); do
    if wait "${pids[i - 1]}"; then
      ok=$((ok + 1))
    else
      sed "s/^/  send $i: /" "$NL_WORK/send-$i.log"
    fi
  done
  wait "$listener" || rc=$?
  local seconds
  seconds=$(nl_since "$t0")
  grep -v ': receiving into' "$NL_WORK/listen.log" | sed 's/^/  listen: /'
  check "every sender confirmed its stream" "$n" "$ok"
  check "listener exit code" 0 "$rc"
  local intact=0 files
  for ((i = 1; i <= n; i++)); do
    files=$(find "$NL_WORK/out" -name "*-10.77.1.$((10 + i)):*")
    [ "$(echo "$files" | grep -c .)" -eq 1 ] && [ "${files##*.}" != partial ] &&
      [ "$(nl_sha "$files")" = "$(nl_sha "$NL_WORK/in-$i.bin")" ] && intact=$((intact + 1))
  done
  check "each sender's stream in one file, named after its address, intact" "$n" "$intact"
  check "no partial file" 0 "$(find "$NL_WORK/out" -name '*.partial' | wc -l)"
  check "the router dropped packets" yes \
    "$([ "$(nl_packets r loss)" -gt 0 ] && echo yes || echo no)"
  local total
  total=$(cat "$NL_WORK"/in-*.bin | wc -c)
  echo "RESULT many-senders: $n senders, $(awk -v b="$total" 'BEGIN { printf "%.1f", b / 1e6 }')" \
    "MB in $seconds s ($(nl_rate "$((total / 1000000))" "$seconds") MB/s in all)"
}

# A NAT that rebinds: once b has 4 MB of 20, the router forgets its mapping
# and maps the sender into other ports (nl_rebind). The stream goes on from
# the new address and port and arrives intact; b saw both.
case_nat_rebind() {
  local mb=20
  command -v conntrack >/dev/null ||
    nl_die "conntrack is missing; scripts/deps.sh conntrack installs it"
  nl_wan nat
  nl_in a sysctl -qw net.ipv4.ip_local_port_range="40000 49999"
  nl_observe_ports
  tx_start "$mb" 180
  tx_wait_received 4000000
  nl_rebind r wan 30000-39999
  local at_rebind
  at_rebind=$(nl_size "$NL_WORK/out.bin")
  tx_wait
  tx_check_intact
  check "the rebinding came mid-transfer" yes \
    "$([ "$at_rebind" -lt $((mb * 1000000)) ] && echo yes || echo no)"
  local sent seen ports
  sent=$(nl_set_elements a sent)
  seen=$(nl_set_elements b seen)
  check "a sent from one port" 1 "$(echo "$sent" | grep -c .)"
  check "b saw the router's address only" 10.77.0.1 "$(echo "$seen" | sed 's/ .*//' | sort -u)"
  check "nothing reached b from a LAN address" "packets 0" \
    "$(nl_in b nft list chain inet "$NL_PREFIX" in | grep -o 'packets [0-9]*' | head -1)"
  ports=$(echo "$seen" | sed 's/.* //' | sort -n)
  # conntrack -F is not atomic: a datagram that arrives while it walks the
  # table can be mapped and then flushed too, and the next one mapped anew.
  # So the rebinding may show as more than one new port, all in the range.
  check "b saw the first mapping, kept from a's port range" 1 \
    "$(echo "$ports" | awk '$1 >= 40000 && $1 <= 49999' | grep -c .)"
  check "b saw new ports, all in 30000-39999" yes \
    "$(echo "$ports" | awk '$1 >= 30000 && $1 <= 39999 { n++ } $1 < 30000 || $1 > 49999 { bad++ }
      END { print (n >= 1 && bad == 0) ? "yes" : "no" }')"
  echo "RESULT nat-rebind: $mb MB in $TX_SECONDS s ($(nl_rate "$mb" "$TX_SECONDS") MB/s); b had" \
    "$at_rebind bytes at the rebinding; a sent from port $sent, b saw $(echo "$seen" | tr '\n' ' ')"
}

# shellcheck disable=SC2034 # read by scripts/netlab.sh
NL_CASES="$NL_CASES many-senders nat-rebind"
# nl_two_nats [random]: two LANs behind two NAT routers on a public network,
# with an introducer there that routes to neither LAN.
#
#   a 10.77.21.10 --lana-- ra 10.77.20.1 --pub-- 10.77.20.2 rb --lanb-- 10.77.22.10 b
#                                  i 10.77.20.100 (introducer)
#
# Both routers drop unsolicited datagrams addressed to themselves, as home
# routers do: otherwise the kernel would remember a probe that arrived
# before its own side had sent one, and masquerade would then move the
# answering flow to another port.
nl_two_nats() {
  local side
  nl_host i
  nl_net pub
  nl_link i pub 10.77.20.100/24
  for side in a b; do
    nl_host "$side"
    nl_host "r$side"
    nl_net "lan$side"
  done
  nl_link a lana 10.77.21.10/24
  nl_link ra lana 10.77.21.1/24
  nl_link ra pub 10.77.20.1/24
  nl_link rb pub 10.77.20.2/24
  nl_link rb lanb 10.77.22.1/24
  nl_link b lanb 10.77.22.10/24
  nl_route a default 10.77.21.1
  nl_route b default 10.77.22.1
  for side in a b; do
    nl_router "r$side"
    nl_nat "r$side" pub "${1:-}"
    nl_in "r$side" nft -f - <<EOF
table inet ${NL_PREFIX}in {
  chain in {
    type filter hook input priority filter; policy accept;
    iifname "$(nl_ifname "r$side" pub)" meta l4proto udp ct state new counter drop
  }
}
EOF
    # The peers' own ports lie outside what the random NAT maps to.
    nl_in "$side" sysctl -qw net.ipv4.ip_local_port_range="40000 49999"
  done
  nl_wait_ping a 10.77.20.100
  nl_wait_ping b 10.77.20.100
}

# rendezvous_start SECONDS TIMEOUT_MS: the introducer on i, then b listens
# and a sends under one name, both ended after SECONDS at the latest.
rendezvous_start() {
  zc i "$1" introduce "$NL_PORT" 2>"$NL_WORK/intro.log" &
  RV_INTRODUCER=$!
  nl_wait_udp i "$NL_PORT"
  TX_START=$(nl_now)
  zc b "$1" listen --rendezvous "netlab-$NL_PREFIX" --via "10.77.20.100:$NL_PORT" -t "$2" \
    -o "$NL_WORK/out.bin" 2>"$NL_WORK/listen.log" &
  TX_LISTENER=$!
  zc a "$1" send --rendezvous "netlab-$NL_PREFIX" --via "10.77.20.100:$NL_PORT" -t "$2" \
    "$NL_WORK/in.bin" 2>"$NL_WORK/send.log" &
  TX_SENDER=$!
}

# rendezvous_stop: ends the introducer (what runs in i is only it, and the
# timeout around it, which passes TERM on).
rendezvous_stop() {
  # shellcheck disable=SC2046 # a list of process ids
  kill -TERM $(ip netns pids "$(nl_ns i)") 2>/dev/null
  wait "$RV_INTRODUCER" || true
  sed 's/^/  introduce: /' "$NL_WORK/intro.log"
}

# Two peers behind two port-keeping NATs meet through the introducer and
# move 20 MB directly: the introducer sees only the REGISTERs.
case_rendezvous() {
  local mb=20
  nl_two_nats
  head -c "$((mb * 1000000))" /dev/urandom >"$NL_WORK/in.bin"
  nl_in i nft -f - <<EOF
table inet $NL_PREFIX {
  chain in {
    type filter hook input priority filter; policy accept;
    udp dport $NL_PORT counter
  }
}
EOF
  rendezvous_start 120 15000
  tx_wait
  rendezvous_stop
  tx_check_intact
  local intro
  intro=$(nl_in i nft list chain inet "$NL_PREFIX" in | grep -o 'packets [0-9]*' | cut -d' ' -f2)
  check "the introducer saw a few datagrams, not the stream" yes \
    "$([ "${intro:-0}" -gt 0 ] && [ "${intro:-0}" -lt 200 ] && echo yes || echo "no: $intro")"
  check "the introducer paired the peers' public endpoints" yes \
    "$(grep -q "its partner is at 10.77.20.[12]:" "$NL_WORK/intro.log" && echo yes || echo no)"
  echo "RESULT rendezvous: $mb MB in $TX_SECONDS s ($(nl_rate "$mb" "$TX_SECONDS") MB/s)" \
    "between two NATs; the introducer saw $intro datagrams"
}

# Behind NATs that map every destination to a new port no direct path
# exists: both sides say so (exit 10) within their time limit.
case_rendezvous_random() {
  nl_two_nats random
  head -c 100000 /dev/urandom >"$NL_WORK/in.bin"
  rendezvous_start 60 6000
  tx_wait
  rendezvous_stop
  check "sender exit code (no direct path)" 10 "$TX_SEND_RC"
  check "listener exit code (no direct path)" 10 "$TX_LISTEN_RC"
  check "both said why" 2 \
    "$(cat "$NL_WORK/send.log" "$NL_WORK/listen.log" | grep -c "no direct path to the peer")"
  check "both gave up within the limit" yes \
    "$(awk -v s="$TX_SECONDS" 'BEGIN { print (s < 6 + 2) ? "yes" : "no: " s " s" }')"
  echo "RESULT rendezvous-random: both sides exit $TX_SEND_RC/$TX_LISTEN_RC after $TX_SECONDS s"
}

# shellcheck disable=SC2034 # read by scripts/netlab.sh
NL_CASES="$NL_CASES rendezvous rendezvous-random"
