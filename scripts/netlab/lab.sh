# shellcheck shell=bash
# Network laboratory, sourced by scripts/netlab.sh: hosts and routers are
# network namespaces, networks are bridges in one more namespace (the fabric),
# so nothing is added to the machine's own namespace. Every name starts with a
# per-run prefix, and nl_cleanup (run by the trap that nl_init sets) removes
# every process, device, namespace and file the run made.
#
# Faults: loss and partitions are nftables rules on a router; delay and jitter
# are a vde hub plus wirefilter spliced into one host's link (this kernel has
# no netem). Every wait is bounded in count and time.

NL_PREFIX=""      # e.g. nl3fa2c; namespaces are $NL_PREFIX-NAME
NL_WORK=""        # the run's temporary folder
NL_FABRIC=""      # namespace holding the bridges, taps and vde processes
NL_NAMESPACES=()  # every namespace made, fabric last
NL_LINKS=0        # veth pairs made; pair N is ${NL_PREFIX}fN (fabric) / hN (host)
declare -gA NL_LINK_OF=()  # "host/net" -> N
NL_CLEANED=0

nl_log() { echo "netlab: $*" >&2; }
nl_die() {
  nl_log "error: $*"
  exit 1
}

# Makes the prefix, the work folder and the fabric namespace, and arms the
# cleanup trap. Exits 77 (skip) when namespaces cannot be made here.
nl_init() {
  local tries=0
  while :; do
    NL_PREFIX="nl$(printf '%05x' $(((RANDOM << 5 ^ $$ ^ RANDOM) & 0xfffff)))"
    ip netns list 2>/dev/null | grep -q "^$NL_PREFIX-" || break
    tries=$((tries + 1))
    [ "$tries" -lt 20 ] || nl_die "no free name prefix"
  done
  NL_WORK=$(mktemp -d "/tmp/$NL_PREFIX.XXXXXX") || nl_die "cannot make a work folder"
  trap 'nl_cleanup' EXIT
  trap 'nl_cleanup; exit 130' INT
  trap 'nl_cleanup; exit 143' TERM HUP
  NL_FABRIC="$NL_PREFIX-sw"
  if ! ip netns add "$NL_FABRIC" 2>"$NL_WORK/netns.err"; then
    nl_log "skipped: 'ip netns add' fails here: $(cat "$NL_WORK/netns.err")"
    exit 77
  fi
  NL_NAMESPACES+=("$NL_FABRIC")
  ip -n "$NL_FABRIC" link set lo up
  nl_log "run prefix $NL_PREFIX, work folder $NL_WORK"
}

# Ends every process inside the run's namespaces (only ours can be there),
# deletes the devices and namespaces and the work folder. Safe to run twice.
nl_cleanup() {
  [ "$NL_CLEANED" -eq 0 ] || return 0
  NL_CLEANED=1
  set +e
  [ -z "$NL_SLEEPER" ] || kill "$NL_SLEEPER" 2>/dev/null
  local ns pids round
  for round in 1 2 3 4 5 6 7 8 9 10; do
    pids=""
    for ns in "${NL_NAMESPACES[@]}"; do
      pids="$pids $(ip netns pids "$ns" 2>/dev/null)"
    done
    [ -n "${pids// /}" ] || break
    # shellcheck disable=SC2086 # a list of process ids
    if [ "$round" -lt 6 ]; then kill $pids 2>/dev/null; else kill -9 $pids 2>/dev/null; fi
    sleep 0.2
  done
  if [ -n "$NL_FABRIC" ] && ip netns list | grep -q "^$NL_FABRIC\b"; then
    local dev
    for dev in $(ip -n "$NL_FABRIC" -o link show 2>/dev/null | awk -F': ' '{print $2}' |
      cut -d@ -f1 | grep "^$NL_PREFIX"); do
      ip -n "$NL_FABRIC" link del "$dev" 2>/dev/null
    done
  fi
  local i
  for ((i = ${#NL_NAMESPACES[@]} - 1; i >= 0; i--)); do
    ip netns del "${NL_NAMESPACES[i]}" 2>/dev/null
  done
  if [ -n "$NL_PREFIX" ] && ip netns list | grep -q "^$NL_PREFIX-"; then
    nl_log "warning: namespaces left behind: $(ip netns list | grep "^$NL_PREFIX-" | tr '\n' ' ')"
  fi
  [ -n "$NL_WORK" ] && rm -rf "$NL_WORK"
}

nl_ns() { echo "$NL_PREFIX-$1"; }

# nl_sleep SECONDS: a sleep that a signal cuts short, so the trap runs at once.
NL_SLEEPER=""
nl_sleep() {
  sleep "$1" &
  NL_SLEEPER=$!
  wait "$NL_SLEEPER"
  NL_SLEEPER=""
}

# Runs a command inside host NAME's namespace.
nl_in() {
  local ns
  ns=$(nl_ns "$1")
  shift
  ip netns exec "$ns" "$@"
}

# nl_host NAME: a host with only its loopback up.
nl_host() {
  local ns
  ns=$(nl_ns "$1")
  ip netns add "$ns"
  NL_NAMESPACES=("$ns" "${NL_NAMESPACES[@]}")
  ip -n "$ns" link set lo up
}

# nl_net NET: a network, that is a bridge in the fabric.
nl_net() {
  ip -n "$NL_FABRIC" link add "${NL_PREFIX}b$1" type bridge
  ip -n "$NL_FABRIC" link set "${NL_PREFIX}b$1" up
}

# nl_link HOST NET ADDR/LEN: joins HOST to NET by a veth pair.
nl_link() {
  local host=$1 net=$2 addr=$3 n
  n=$((NL_LINKS + 1))
  NL_LINKS=$n
  NL_LINK_OF["$host/$net"]=$n
  ip -n "$NL_FABRIC" link add "${NL_PREFIX}f$n" type veth peer name "${NL_PREFIX}h$n" \
    netns "$(nl_ns "$host")"
  ip -n "$NL_FABRIC" link set "${NL_PREFIX}f$n" master "${NL_PREFIX}b$net" up
  ip -n "$(nl_ns "$host")" addr add "$addr" dev "${NL_PREFIX}h$n"
  ip -n "$(nl_ns "$host")" link set "${NL_PREFIX}h$n" up
}

# nl_addr6 HOST NET ADDR/LEN: an IPv6 address too, usable at once (no
# duplicate detection: every address here is the lab's own).
nl_addr6() {
  ip -n "$(nl_ns "$1")" addr add "$3" dev "$(nl_ifname "$1" "$2")" nodad
}

# nl_ifname HOST NET: the name of HOST's interface on NET.
nl_ifname() {
  local n=${NL_LINK_OF["$1/$2"]:-}
  [ -n "$n" ] || nl_die "$1 is not on network $2"
  echo "${NL_PREFIX}h$n"
}

# nl_route HOST DEST GATEWAY (DEST may be "default"; an IPv6 GATEWAY makes
# an IPv6 route).
nl_route() {
  local family=-4
  [[ "$3" == *:* ]] && family=-6
  ip -n "$(nl_ns "$1")" "$family" route add "$2" via "$3"
}

# nl_router NAME: forwards IPv4 and IPv6, with empty chains `cut` (partitions) and
# `loss` that its forward hook passes every packet through.
nl_router() {
  nl_in "$1" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  nl_in "$1" nft -f - <<EOF
table inet $NL_PREFIX {
  chain cut {}
  chain loss {}
  chain forward {
    type filter hook forward priority filter; policy accept;
    counter jump cut
    jump loss
  }
}
EOF
}

# nl_nat ROUTER NET [random]: masquerades what leaves ROUTER on NET. Plain
# masquerade keeps the source port when it is free (the kind of NAT that hole
# punching passes); `random` maps every flow to a random port of 20000-29999
# (fully-random, the symmetric kind).
nl_nat() {
  local router=$1 out rules
  out=$(nl_ifname "$1" "$2")
  rules="oifname \"$out\" masquerade"
  [ "${3:-}" = "random" ] &&
    rules="oifname \"$out\" meta l4proto { tcp, udp } masquerade to :20000-29999 fully-random
    oifname \"$out\" masquerade fully-random"
  nl_in "$router" nft -f - <<EOF
table ip ${NL_PREFIX}nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    $rules
  }
}
EOF
}

# nl_loss ROUTER PERMILLE: drops that share of every forwarded packet, in
# both directions (0 ends the loss).
nl_loss() {
  nl_in "$1" nft flush chain inet "$NL_PREFIX" loss
  [ "$2" -eq 0 ] ||
    nl_in "$1" nft add rule inet "$NL_PREFIX" loss numgen random mod 1000 "<" "$2" counter drop
}

# nl_cut ROUTER / nl_heal ROUTER: start and end a partition.
nl_cut() { nl_in "$1" nft add rule inet "$NL_PREFIX" cut counter drop; }
nl_heal() { nl_in "$1" nft flush chain inet "$NL_PREFIX" cut; }

# nl_packets ROUTER CHAIN: packets counted in CHAIN so far (forward: all
# that reached the router; cut, loss: those they dropped).
nl_packets() {
  nl_in "$1" nft list chain inet "$NL_PREFIX" "$2" | grep -o 'packets [0-9]*' | head -1 |
    cut -d' ' -f2
}

# nl_delay HOST NET MS JITTER: delays both directions of HOST's link to NET
# by MS plus or minus JITTER milliseconds (order kept). The link's fabric end
# moves to a bridge of its own with tap A; a vde hub on A is joined by
# wirefilter to tap B, which sits on NET's bridge.
nl_delay() {
  local host=$1 net=$2 ms=$3 jitter=$4 n sw=$NL_FABRIC
  n=${NL_LINK_OF["$host/$net"]:-}
  [ -n "$n" ] || nl_die "$host is not on network $net"
  local veth="${NL_PREFIX}f$n" br="${NL_PREFIX}d$n" tapa="${NL_PREFIX}a$n" tapb="${NL_PREFIX}t$n"
  local dir="$NL_WORK/vde$n"
  ip -n "$sw" link add "$br" type bridge
  ip -n "$sw" link set "$br" up
  ip -n "$sw" link set "$veth" nomaster
  ip -n "$sw" link set "$veth" master "$br"
  ip -n "$sw" tuntap add dev "$tapa" mode tap
  ip -n "$sw" tuntap add dev "$tapb" mode tap
  ip -n "$sw" link set "$tapa" master "$br" up
  ip -n "$sw" link set "$tapb" master "${NL_PREFIX}b$net" up
  ip netns exec "$sw" vde_switch --daemon --hub --tap "$tapa" --sock "$dir" \
    </dev/null >"$NL_WORK/vde$n.log" 2>&1 || nl_die "vde_switch: $(cat "$NL_WORK/vde$n.log")"
  local i
  for ((i = 0; i < 50; i++)); do
    [ -S "$dir/ctl" ] && break
    sleep 0.1
  done
  [ -S "$dir/ctl" ] || nl_die "vde_switch did not start: $(cat "$NL_WORK/vde$n.log")"
  ip netns exec "$sw" setsid -f sh -c \
    "sleep infinity | wirefilter -v $dir:tap://$tapb -d $ms+$jitter" \
    </dev/null >"$NL_WORK/wirefilter$n.log" 2>&1
}

# nl_wait_ping HOST ADDR: waits (up to 10 s) until ADDR answers HOST.
nl_wait_ping() {
  local i
  for ((i = 0; i < 20; i++)); do
    nl_in "$1" ping -n -q -c 1 -W 0.5 "$2" >/dev/null 2>&1 && return 0
  done
  nl_die "$2 does not answer $1"
}

# nl_ping_start HOST ADDR FILE: pings ADDR from HOST five times a second,
# for at most 300 s, until nl_ping_stop; the summary goes to FILE.
nl_ping_start() {
  ip netns exec "$(nl_ns "$1")" ping -n -q -i 0.2 -w 300 "$2" >"$3" &
  NL_PINGER=$!
}
nl_ping_stop() {
  kill -INT "$NL_PINGER" 2>/dev/null
  wait "$NL_PINGER" || true
}

# nl_rtt FILE: "min/avg/max ms, L% lost" from the summary ping wrote to FILE.
nl_rtt() {
  local lost rtt
  lost=$(grep -o '[0-9.]*% packet loss' "$1" | cut -d% -f1)
  rtt=$(grep -o '= [0-9./]* ms' "$1" | cut -d' ' -f2 | cut -d/ -f1-3)
  echo "${rtt:-none} ms, ${lost:-?}% lost"
}

# nl_rtt_min FILE: the smallest round trip in FILE's summary, in whole ms.
nl_rtt_min() { grep -o '= [0-9.]*' "$1" | cut -d' ' -f2 | cut -d. -f1; }

# nl_wait_udp HOST PORT: waits (up to 5 s) until HOST has a socket on PORT.
nl_wait_udp() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ -n "$(nl_in "$1" ss -Hlun "sport = :$2" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  nl_die "nothing listens on UDP port $2 in $1"
}

# nl_rebind ROUTER NET LOW-HIGH: the NAT on ROUTER's side of NET forgets its
# mappings and maps every new flow into the ports LOW-HIGH, as a NAT that
# reboots or times a mapping out does: the next datagram of a flow already
# running leaves from another port.
nl_rebind() {
  local out
  out=$(nl_ifname "$1" "$2")
  # One transaction: no packet leaves between the old rule and the new.
  nl_in "$1" nft -f - <<EOF
flush chain ip ${NL_PREFIX}nat post
add rule ip ${NL_PREFIX}nat post oifname "$out" meta l4proto udp masquerade to :$3
add rule ip ${NL_PREFIX}nat post oifname "$out" masquerade
EOF
  # Exit status 1 only says the table was empty already.
  nl_in "$1" conntrack -F >/dev/null 2>&1 || true
}
