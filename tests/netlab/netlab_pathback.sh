#!/usr/bin/env bash
# Back to the direct path, in the lab of netlab.sh: a file through a mapped
# port from h1 (alice) to h2 (bob). A quarter goes over the direct path, then
# UDP between the sites is cut and the next quarter goes over the relay; the
# cut is lifted, and once alice reports the move back, the last half goes
# over the direct path again. The file must arrive intact, alice must print
# exactly one line for each move, and the last half must have gone directly
# (but for the closing flush).
#   netlab_pathback.sh SERVER_BIN TUNLINK_BIN [MIB]
# Exits 77 (skipped) where network namespaces or kernel NAT are not available.
set -uo pipefail

server_bin=$1
tunlink_bin=$2
mib=${3:-16}
here=$(cd "$(dirname "$0")" && pwd)
lab="$here/netlab.sh"
p="pb$$r$RANDOM"
p=${p:0:12}
tmp=$(mktemp -d /tmp/netlab-pathback.XXXXXX)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  "$lab" down "$p" 2>/dev/null
  # KEEP=1 leaves the logs for a look.
  if [ "${KEEP:-0}" = 1 ]; then echo "netlab_pathback: logs kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

skip_because() { echo "netlab_pathback: SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip_because "needs root to create network namespaces"
for t in ip nft socat sha256sum; do
  command -v "$t" >/dev/null || skip_because "$t is not installed"
done
if ! ip netns add "$p-check" 2>/dev/null; then skip_because "cannot create a network namespace"; fi
ip netns del "$p-check"

fail() {
  echo "netlab_pathback: FAILED: $*"
  grep "tunlink: " "$tmp/alice.log" 2>/dev/null | sed 's/^/    alice: /'
  grep "tunlink: " "$tmp/bob.log" 2>/dev/null | sed 's/^/    bob: /'
  exit 1
}

wait_for() { # file text seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

received() { stat -c %s "$tmp/received" 2>/dev/null || echo 0; }

wait_received() { # bytes seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ "$(received)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

udp_between_sites() { # add|delete
  if [ "$1" = add ]; then
    "$lab" exec "$p" wan nft add table inet cut
    "$lab" exec "$p" wan nft add chain inet cut forward '{ type filter hook forward priority filter - 1; }'
    "$lab" exec "$p" wan nft add rule inet cut forward meta l4proto udp ip saddr 203.0.113.0/24 ip daddr 192.0.2.0/24 drop
    "$lab" exec "$p" wan nft add rule inet cut forward meta l4proto udp ip saddr 192.0.2.0/24 ip daddr 203.0.113.0/24 drop
  else
    "$lab" exec "$p" wan nft delete table inet cut
  fi
}

size=$((mib << 20))
quarter=$((size / 4))
head -c "$size" /dev/urandom >"$tmp/sent"
want=$(sha256sum <"$tmp/sent" | cut -d' ' -f1)

"$lab" up "$p" >"$tmp/lab.log" 2>&1 || { cat "$tmp/lab.log"; fail "could not build the lab"; }
srv_ip=$("$lab" addr srv)
ip netns exec "$p-srv" "$server_bin" --tcp "$srv_ip:7000" --udp 7001,7002 --open --plaintext \
  >/dev/null 2>"$tmp/server.log" &
pids+=($!)
wait_for "$tmp/server.log" "ravuz-server: ready" 10 || fail "the server did not start"
ip netns exec "$p-h2" socat -u TCP-LISTEN:9000,bind=127.0.0.1,reuseaddr "CREATE:$tmp/received" &
pids+=($!)
# The first probe towards a peer must die before the far NAT: two hops here.
common=(--server "$srv_ip:7000" --udp-server "$srv_ip:7001,7002" --d2p-ttl 2
  --plaintext-server --insecure-plaintext)
TUNLINK_PASSWORD=lab ip netns exec "$p-h2" "$tunlink_bin" "${common[@]}" --name bob \
  --serve alice:9000 >"$tmp/bob.log" 2>&1 &
pids+=($!)
wait_for "$tmp/bob.log" "tunlink: ready" 20 || fail "bob did not log in"
TUNLINK_PASSWORD=lab ip netns exec "$p-h1" "$tunlink_bin" "${common[@]}" --name alice \
  --map bob:9000:9100 >"$tmp/alice.log" 2>&1 &
pids+=($!)
wait_for "$tmp/alice.log" "tunlink: mapping of bob started" 20 || fail "alice's mapping did not start"

# Each part of the file waits for its stage, so that every stage sees data
# however fast the paths are.
{ head -c "$quarter" "$tmp/sent"
  while [ ! -e "$tmp/cut" ]; do sleep 0.05; done
  tail -c "+$((quarter + 1))" "$tmp/sent" | head -c "$quarter"
  while [ ! -e "$tmp/back" ]; do sleep 0.05; done
  tail -c "+$((2 * quarter + 1))" "$tmp/sent"; } |
  ip netns exec "$p-h1" socat -u STDIN TCP:127.0.0.1:9100 &
sender=$!
pids+=($sender)

wait_for "$tmp/alice.log" "to bob: direct path$" 30 || fail "the connection did not start on the direct path"
wait_received "$quarter" 60 || fail "the first quarter did not arrive ($(received) bytes)"
udp_between_sites add
touch "$tmp/cut"
wait_for "$tmp/alice.log" "direct path lost, now over the relay" 60 || fail "alice did not leave the cut direct path"
wait_received "$((2 * quarter))" 60 || fail "the second quarter did not arrive over the relay ($(received) bytes)"
udp_between_sites delete
# Probes come 5 s after the fall-back, then 10, 20 ... s apart.
wait_for "$tmp/alice.log" "direct path back, no longer over the relay" 90 ||
  fail "alice did not return to the direct path"
touch "$tmp/back"
wait "$sender"
wait_received "$size" 120 || fail "the last half did not arrive ($(received) bytes)"
wait_for "$tmp/alice.log" "closed: sent" 30 || fail "alice's connection did not close"

got=$(sha256sum <"$tmp/received" | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "received $(received) bytes, sha256 $got, sent $want"
lost=$(grep -c "direct path lost, now over the relay" "$tmp/alice.log")
back=$(grep -c "direct path back, no longer over the relay" "$tmp/alice.log")
[ "$lost" -eq 1 ] && [ "$back" -eq 1 ] || fail "alice printed $lost fall-back and $back move-back lines, wanted 1 and 1"
direct=$(sed -n 's/.*closed: sent relay [0-9]* B, direct \([0-9]*\) B.*/\1/p' "$tmp/alice.log" | head -1)
# What is unacknowledged when the sender closes is flushed over the relay:
# at most one ring (1 MiB) of the last half may go that way.
[ "${direct:-0}" -ge "$((2 * quarter - (1 << 20)))" ] ||
  fail "only ${direct:-0} bytes went over the direct path, the last half is $((2 * quarter))"
echo "netlab_pathback: ok, $mib MiB intact; $(grep -o 'closed: sent.*' "$tmp/alice.log" | head -1)"
