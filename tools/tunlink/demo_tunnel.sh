#!/usr/bin/env bash
# demo_tunnel.sh [BUILD_DIR] [MIB]: starts ravuz-server and two keyed tunlink
# hosts on loopback, maps a port of one to the other, sends a file through the
# mapped port, checks it arrived intact and prints the throughput. Cleans up on exit.
# The safe way: TLS to the server, whose fingerprint the hosts pin; the server
# admits only the two users of a users file made by --hash-password; each host
# pins the other's public key; the far host serves its one port to the near host only.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build}
mib=${2:-64}
bin=$dir/bin
for f in "$bin/ravuz-server" "$bin/tunlink"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build first (scripts/build $dir)" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "demo: socat is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/tunlink-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { # file text seconds
  for _ in $(seq $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: timed out waiting for \"$2\" in $1" >&2; cat "$1" >&2; return 1
}

# One password per host, each in a file only its owner can read.
umask 077
for who in far near; do
  head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$work/$who.pw"
  "$bin/ravuz-server" --hash-password "$who" <"$work/$who.pw" >>"$work/users"
done
# TLS with a key made for this run; the hosts pin its fingerprint from the ready line.
"$bin/ravuz-server" --tcp 127.0.0.1:0 --udp 0,0 --users "$work/users" --state-dir "$work/server-state" \
  >/dev/null 2>"$work/server.log" & pids+=($!)
wait_for "$work/server.log" "ravuz-server: ready" 10
read -r tcp u0 u1 < <(sed -n 's/.*ready, tcp [^:]*:\([0-9]*\), udp [^:]*:\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' "$work/server.log")
fp=$(sed -n 's/.*ready, .*, tls sha256 \([0-9A-F:]*\)$/\1/p' "$work/server.log")
[ -n "$fp" ] || { echo "demo: no fingerprint in the server's ready line" >&2; exit 1; }

service=$(free_port)
local_port=$(free_port)
# The service on the far machine: writes whatever arrives into a file.
socat -u "TCP-LISTEN:$service,bind=127.0.0.1,reuseaddr" "CREATE:$work/received" & pids+=($!)

# Each host has its own key and pins the other's public key.
far_pub=$("$bin/tunlink" --gen-key "$work/far.key")
near_pub=$("$bin/tunlink" --gen-key "$work/near.key")
"$bin/tunlink" --server "127.0.0.1:$tcp" --udp-server "127.0.0.1:$u0,$u1" --name far \
  --password-file "$work/far.pw" --server-fingerprint "$fp" --key "$work/far.key" --peer "near=$near_pub" \
  --serve "near:$service" >"$work/far.log" 2>&1 & pids+=($!)
wait_for "$work/far.log" "tunlink: ready" 20
"$bin/tunlink" --server "127.0.0.1:$tcp" --udp-server "127.0.0.1:$u0,$u1" --name near \
  --password-file "$work/near.pw" --server-fingerprint "$fp" --key "$work/near.key" --peer "far=$far_pub" \
  --map "far:$service:$local_port" >"$work/near.log" 2>&1 & pids+=($!)
wait_for "$work/near.log" "tunlink: mapping of far started" 20

head -c "$((mib << 20))" /dev/urandom >"$work/sent"
start=$(date +%s.%N)
socat -u "FILE:$work/sent" "TCP:127.0.0.1:$local_port"
for _ in $(seq 600); do
  [ "$(stat -c %s "$work/received" 2>/dev/null || echo 0)" -ge "$((mib << 20))" ] && break
  sleep 0.1
done
end=$(date +%s.%N)
sent=$(sha256sum <"$work/sent" | cut -d' ' -f1)
got=$(sha256sum <"$work/received" | cut -d' ' -f1)
echo "sent     $mib MiB, sha256 $sent"
echo "received $(( $(stat -c %s "$work/received") >> 20 )) MiB, sha256 $got"
python3 -c "print('throughput %.1f MB/s' % ($mib*1048576/1e6/($end-$start)))"
grep -h "tunlink: peer far authenticated\|tunlink: connection" "$work/near.log" | head -4
if [ "$sent" = "$got" ]; then echo "demo: intact"; else echo "demo: MISMATCH" >&2; exit 1; fi
