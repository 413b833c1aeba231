#!/usr/bin/env bash
# The tunnel between two hosts behind two NATs, in the lab of tests/netlab:
# a file through a mapped port over the direct path, with 5% random UDP loss
# between the sites, and with the direct path cut mid-transfer (fallback to
# the relay). Each must arrive intact.
#   netlab_tunnel.sh SERVER_BIN TUNLINK_BIN [MIB]
# Exits 77 (skipped) where network namespaces or kernel NAT are not available.
set -uo pipefail

server_bin=$1
tunlink_bin=$2
mib=${3:-32}
here=$(cd "$(dirname "$0")" && pwd)
lab="$here/../../netlab/netlab.sh"
prefix="tt$$r$RANDOM"
tmp=$(mktemp -d /tmp/netlab-tunnel.XXXXXX)
labs=()
failures=0

cleanup() {
  local p
  for p in "${labs[@]}"; do "$lab" down "$p"; done
  # KEEP=1 leaves the logs for a look.
  if [ "${KEEP:-0}" = 1 ]; then echo "netlab_tunnel: logs kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

skip_because() { echo "netlab_tunnel: SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip_because "needs root to create network namespaces"
for t in ip nft socat sha256sum; do
  command -v "$t" >/dev/null || skip_because "$t is not installed"
done
[ -x "$lab" ] || [ -f "$lab" ] || skip_because "tests/netlab/netlab.sh is missing"
if ! ip netns add "$prefix-check" 2>/dev/null; then skip_because "cannot create a network namespace"; fi
ip netns del "$prefix-check"

wait_for() { # file text seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "netlab_tunnel: no \"$2\" in $1 within $3 s:" >&2
  tail -n 20 "$1" >&2
  return 1
}

head -c "$((mib << 20))" /dev/urandom >"$tmp/sent"
# Each host pins the other's public key.
alice_pub=$("$tunlink_bin" --gen-key "$tmp/alice.key")
bob_pub=$("$tunlink_bin" --gen-key "$tmp/bob.key")
want=$(sha256sum <"$tmp/sent" | cut -d' ' -f1)

# scenario NAME EXPECT_LINE [netlab options...]; CUT=1 cuts UDP mid-transfer.
scenario() {
  local name=$1 expect=$2; shift 2
  local p="$prefix${#labs[@]}" dir="$tmp/$name"
  mkdir -p "$dir"
  labs+=("$p")
  if ! "$lab" up "$p" "$@" >"$dir/lab.log" 2>&1; then
    echo "netlab_tunnel: $name: could not build the lab"; cat "$dir/lab.log"
    failures=$((failures + 1)); return
  fi
  local srv_ip; srv_ip=$("$lab" addr srv)
  "$lab" exec "$p" srv "$server_bin" --tcp "$srv_ip:7000" --udp 7001,7002 --open \
    --state-dir "$dir/server-state" >/dev/null 2>"$dir/server.log" &
  wait_for "$dir/server.log" "ravuz-server: ready" 10 || { failures=$((failures + 1)); return; }
  # The hosts pin the certificate the server made for this run.
  local fp; fp=$(sed -n 's/.*ready, .*, tls sha256 \([0-9A-F:]*\)$/\1/p' "$dir/server.log")
  "$lab" exec "$p" h2 socat -u TCP-LISTEN:9000,bind=127.0.0.1,reuseaddr "CREATE:$dir/received" &
  # The first probe towards a peer must die before the far NAT: two hops here.
  local common=(--server "$srv_ip:7000" --udp-server "$srv_ip:7001,7002" --d2p-ttl 2
    --server-fingerprint "$fp")
  TUNLINK_PASSWORD=lab "$lab" exec "$p" h2 "$tunlink_bin" "${common[@]}" --name bob --serve alice:9000 \
    --key "$tmp/bob.key" --peer "alice=$alice_pub" >"$dir/bob.log" 2>&1 &
  wait_for "$dir/bob.log" "tunlink: ready" 20 || { failures=$((failures + 1)); return; }
  TUNLINK_PASSWORD=lab "$lab" exec "$p" h1 "$tunlink_bin" "${common[@]}" --name alice \
    --key "$tmp/alice.key" --peer "bob=$bob_pub" --map bob:9000:9100 >"$dir/alice.log" 2>&1 &
  wait_for "$dir/alice.log" "tunlink: mapping of bob started" 20 || { failures=$((failures + 1)); return; }

  local start; start=$(date +%s.%N)
  local first=$(((mib << 20) / 4))
  if [ "${CUT:-0}" = 1 ]; then
    # The rest of the file waits for the cut, so that the cut lands mid-transfer
    # however fast the direct path is.
    { head -c "$first" "$tmp/sent"
      while [ ! -e "$dir/cut" ]; do sleep 0.05; done
      tail -c "+$((first + 1))" "$tmp/sent"; } |
      "$lab" exec "$p" h1 socat -u STDIN TCP:127.0.0.1:9100 &
  else
    "$lab" exec "$p" h1 socat -u "FILE:$tmp/sent" TCP:127.0.0.1:9100 &
  fi
  local sender=$!
  if [ "${CUT:-0}" = 1 ]; then
    wait_for "$dir/alice.log" "to bob: direct path" 30 || true
    local i
    for ((i = 0; i < 600; i++)); do
      [ "$(stat -c %s "$dir/received" 2>/dev/null || echo 0)" -ge "$first" ] && break
      sleep 0.05
    done
    "$lab" exec "$p" wan nft add rule inet lab forward meta l4proto udp ip saddr 203.0.113.0/24 ip daddr 192.0.2.0/24 drop
    "$lab" exec "$p" wan nft add rule inet lab forward meta l4proto udp ip saddr 192.0.2.0/24 ip daddr 203.0.113.0/24 drop
    touch "$dir/cut"
  fi
  wait "$sender"
  local i size=0
  for ((i = 0; i < 3000; i++)); do
    size=$(stat -c %s "$dir/received" 2>/dev/null || echo 0)
    [ "$size" -ge "$((mib << 20))" ] && grep -q "closed: sent" "$dir/alice.log" && break
    sleep 0.1
  done
  local end; end=$(date +%s.%N)
  local got; got=$(sha256sum <"$dir/received" | cut -d' ' -f1)
  local rate; rate=$(awk -v b="$((mib << 20))" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / 1e6 / (e - s) }')
  if [ "$got" != "$want" ]; then
    echo "netlab_tunnel: $name: FAILED: received $size bytes, sha256 $got, sent $want"
    failures=$((failures + 1))
  elif ! grep -q "$expect" "$dir/alice.log"; then
    echo "netlab_tunnel: $name: FAILED: intact, but no \"$expect\" line:"
    grep "tunlink: " "$dir/alice.log" | tail -n 5
    failures=$((failures + 1))
  else
    echo "netlab_tunnel: $name: ok, $mib MiB intact at $rate MB/s ($(grep -o 'closed: sent.*' "$dir/alice.log" | head -1))"
  fi
  "$lab" down "$p"
}

# SCENARIOS="direct cut" runs only those.
want_scenario() { [ -z "${SCENARIOS:-}" ] || [[ " $SCENARIOS " == *" $1 "* ]]; }
want_scenario direct && scenario direct "to bob: direct path"
want_scenario loss5 && scenario loss5 "to bob: direct path" --loss 5
want_scenario cut && CUT=1 scenario cut "direct path lost, now over the relay"
[ "$failures" -eq 0 ] || { echo "netlab_tunnel: $failures scenario(s) failed"; exit 1; }
echo "netlab_tunnel: all scenarios passed"
