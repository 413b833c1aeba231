#!/usr/bin/env bash
# Network lab: a public segment with the rendezvous server and two sites, each
# a NAT router with one host behind it. Everything lives in network
# namespaces named PREFIX-<node>; nothing is added to the calling namespace.
#
#   netlab.sh up PREFIX [--symmetric] [--block-udp] [--loss PCT]
#   netlab.sh down PREFIX
#   netlab.sh wan PREFIX WANEM_BIN [wanem link options...]
#   netlab.sh wan PREFIX off
#   netlab.sh exec PREFIX NODE COMMAND...     NODE: srv wan nat1 nat2 h1 h2
#   netlab.sh addr NODE                       prints the node's address
#
#            h1 10.1.0.10                          h2 10.2.0.10
#               |                                     |
#   nat1 lan 10.1.0.1 / wan 203.0.113.2    nat2 lan 10.2.0.1 / wan 192.0.2.2
#               \                                     /
#                '---------- wan (router) -----------'
#                               |
#                        srv 198.51.100.10
#
# --symmetric  the NATs pick a random public port per flow (new port per
#              destination) instead of keeping the source port
# --block-udp  the router drops UDP between the two sites
# --loss PCT   the router drops PCT percent of the UDP between the sites
#
# wan          (re)starts the link emulator WANEM_BIN (tests/netlab/wanem.cpp)
#              in the router, on site 1's access link: everything between h1
#              and the server or site 2 crosses it, so both the relay and the
#              direct path do. a2b is site 1's upload, b2a its download.
#              "off" stops it and routes around it again.
set -euo pipefail

nodes=(srv wan nat1 nat2 h1 h2)

usage() {
  sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

addr() {
  case $1 in
    srv) echo 198.51.100.10 ;;
    nat1) echo 203.0.113.2 ;;
    nat2) echo 192.0.2.2 ;;
    h1) echo 10.1.0.10 ;;
    h2) echo 10.2.0.10 ;;
    wan) echo 198.51.100.1 ;;
    *) echo "netlab: unknown node $1" >&2; exit 2 ;;
  esac
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# A veth pair with one end in each namespace, addressed and up.
link() {
  local ns_a=$1 if_a=$2 addr_a=$3 ns_b=$4 if_b=$5 addr_b=$6
  ip -n "$ns_a" link add "$if_a" type veth peer name "$if_b" netns "$ns_b"
  ip -n "$ns_a" addr add "$addr_a" dev "$if_a"
  ip -n "$ns_b" addr add "$addr_b" dev "$if_b"
  ip -n "$ns_a" link set "$if_a" up
  ip -n "$ns_b" link set "$if_b" up
}

nat_rules() {
  local how=masquerade
  [ "$symmetric" = 1 ] && how="masquerade random"
  cat <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" $how
  }
}
EOF
}

wan_rules() {
  local site1=203.0.113.0/24 site2=192.0.2.0/24 rules=""
  if [ "$block_udp" = 1 ]; then
    rules+="    ip saddr $site1 ip daddr $site2 meta l4proto udp drop"$'\n'
    rules+="    ip saddr $site2 ip daddr $site1 meta l4proto udp drop"$'\n'
  fi
  if [ "$loss" -gt 0 ]; then
    rules+="    ip saddr $site1 ip daddr $site2 meta l4proto udp numgen random mod 100 < $loss drop"$'\n'
    rules+="    ip saddr $site2 ip daddr $site1 meta l4proto udp numgen random mod 100 < $loss drop"$'\n'
  fi
  cat <<EOF
table inet lab {
  chain forward {
    type filter hook forward priority filter; policy accept;
$rules  }
}
EOF
}

up() {
  local p=$1
  for n in "${nodes[@]}"; do
    ip netns add "$p-$n"
    ip -n "$p-$n" link set lo up
  done
  link "$p-wan" srv 198.51.100.1/24 "$p-srv" eth0 198.51.100.10/24
  link "$p-wan" s1 203.0.113.1/24 "$p-nat1" wan 203.0.113.2/24
  link "$p-wan" s2 192.0.2.1/24 "$p-nat2" wan 192.0.2.2/24
  link "$p-nat1" lan 10.1.0.1/24 "$p-h1" eth0 10.1.0.10/24
  link "$p-nat2" lan 10.2.0.1/24 "$p-h2" eth0 10.2.0.10/24
  ip -n "$p-srv" route add default via 198.51.100.1
  ip -n "$p-nat1" route add default via 203.0.113.1
  ip -n "$p-nat2" route add default via 192.0.2.1
  ip -n "$p-h1" route add default via 10.1.0.1
  ip -n "$p-h2" route add default via 10.2.0.1
  for r in wan nat1 nat2; do
    in_ns "$p-$r" sysctl -qw net.ipv4.ip_forward=1
  done
  nat_rules | in_ns "$p-nat1" nft -f -
  nat_rules | in_ns "$p-nat2" nft -f -
  wan_rules | in_ns "$p-wan" nft -f -
}

# The emulator's pid and log, beside the lab's namespaces.
emu_files() { mkdir -p /run/netlab; echo "/run/netlab/$1.wanem"; }

emu_stop() {
  local p=$1 files pid i
  files=$(emu_files "$p")
  [ -f "$files.pid" ] || return 0
  pid=$(cat "$files.pid")
  kill -TERM "$pid" 2>/dev/null || true
  # Its devices must be gone before a new one takes their names.
  for ((i = 0; i < 400; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$files.pid"
}

# Site 1's traffic is routed into wan-s1 and traffic to site 1 into
# wan-core; what the emulator writes back leaves by the main table.
emu_routes() {
  local p=$1 site1=203.0.113.0/24
  in_ns "$p-wan" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip -n "$p-wan" rule del pref 100 2>/dev/null || true
  ip -n "$p-wan" rule del pref 101 2>/dev/null || true
  ip -n "$p-wan" rule del pref 102 2>/dev/null || true
  [ "$2" = on ] || return 0
  ip -n "$p-wan" route replace default dev wan-s1 table 101
  ip -n "$p-wan" route replace default dev wan-core table 102
  ip -n "$p-wan" rule add pref 100 iif wan-s1 lookup main
  ip -n "$p-wan" rule add pref 101 iif s1 lookup 101
  ip -n "$p-wan" rule add pref 102 to "$site1" lookup 102
}

emu() {
  local p=$1 bin=$2 files i
  shift 2
  [ -e "/run/netns/$p-wan" ] || { echo "netlab: no lab $p" >&2; return 1; }
  files=$(emu_files "$p")
  emu_stop "$p"
  emu_routes "$p" off
  [ "$bin" = off ] && return 0
  ip netns exec "$p-wan" "$bin" "$@" wan-s1 wan-core </dev/null >/dev/null 2>"$files.log" &
  echo $! >"$files.pid"
  for ((i = 0; i < 400; i++)); do
    grep -q '^wanem: ready' "$files.log" && break
    kill -0 "$(cat "$files.pid")" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^wanem: ready' "$files.log"; then
    echo "netlab: the link emulator did not start:" >&2
    cat "$files.log" >&2
    emu_stop "$p"
    return 1
  fi
  emu_routes "$p" on
}

down() {
  local p=$1 n pid
  emu_stop "$p"
  rm -f "$(emu_files "$p").log"
  for n in "${nodes[@]}"; do
    [ -e "/run/netns/$p-$n" ] || continue
    # Whatever still runs inside would keep the namespace alive.
    for pid in $(ip netns pids "$p-$n" 2>/dev/null); do
      kill -TERM "$pid" 2>/dev/null || true
    done
    ip netns del "$p-$n" 2>/dev/null || true
  done
}

[ $# -ge 1 ] || usage
cmd=$1; shift
case $cmd in
  up)
    [ $# -ge 1 ] || usage
    prefix=$1; shift
    symmetric=0 block_udp=0 loss=0
    while [ $# -gt 0 ]; do
      case $1 in
        --symmetric) symmetric=1 ;;
        --block-udp) block_udp=1 ;;
        --loss)
          [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] && [ "$2" -le 100 ] || usage
          loss=$2; shift ;;
        *) usage ;;
      esac
      shift
    done
    # A half-built lab is taken down again.
    if ! up "$prefix"; then
      down "$prefix"
      echo "netlab: could not build the lab $prefix" >&2
      exit 1
    fi
    ;;
  down) [ $# -eq 1 ] || usage; down "$1" ;;
  wan) [ $# -ge 2 ] || usage; emu "$@" ;;
  exec) [ $# -ge 3 ] || usage; p=$1 n=$2; shift 2; addr "$n" >/dev/null; exec ip netns exec "$p-$n" "$@" ;;
  addr) [ $# -eq 1 ] || usage; addr "$1" ;;
  *) usage ;;
esac
