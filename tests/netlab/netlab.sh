#!/usr/bin/env bash
# Network lab: a public segment with the rendezvous server and two sites, each
# a NAT router with one host behind it. Everything lives in network
# namespaces named PREFIX-<node>; nothing is added to the calling namespace.
#
#   netlab.sh up PREFIX [--symmetric] [--block-udp] [--loss PCT]
#   netlab.sh down PREFIX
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
set -euo pipefail

nodes=(srv wan nat1 nat2 h1 h2)

usage() {
  sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//' >&2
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

down() {
  local p=$1 n pid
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
  exec) [ $# -ge 3 ] || usage; p=$1 n=$2; shift 2; addr "$n" >/dev/null; exec ip netns exec "$p-$n" "$@" ;;
  addr) [ $# -eq 1 ] || usage; addr "$1" ;;
  *) usage ;;
esac
