#!/usr/bin/env bash
# Two clients behind two NATs meet through ravuz-server, in the lab of
# netlab.sh: once per kind of network between them.
#   netlab_test.sh SERVER_BIN PROBE_BIN [CLIENT_BIN]
# PROBE_BIN speaks the protocol bare; CLIENT_BIN, when given, is the client
# library's lab program and meets its peer in the same lab.
# Exits 77 (skipped) where network namespaces or kernel NAT are not available.
set -uo pipefail

server_bin=$1
probe_bin=$2
client_bin=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
lab="$here/netlab.sh"
skip=77
prefix="tl$$r$RANDOM"
tmp=$(mktemp -d /tmp/netlab.XXXXXX)
labs=()
failures=0

cleanup() {
  local p
  for p in "${labs[@]}"; do
    "$lab" down "$p"
  done
  ip netns del "$prefix-check" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

skip_because() {
  echo "netlab: SKIPPED: $*"
  exit "$skip"
}

# Can this machine make a namespace with kernel NAT in it at all?
preflight() {
  [ "$(id -u)" -eq 0 ] || skip_because "needs root to create network namespaces"
  command -v ip >/dev/null || skip_because "iproute2 (ip) is not installed"
  command -v nft >/dev/null || skip_because "nftables (nft) is not installed"
  local ns="$prefix-check"
  ip netns add "$ns" 2>/dev/null || skip_because "cannot create network namespaces here"
  if ! printf 'table ip nat {\n chain p {\n  type nat hook postrouting priority srcnat;\n  masquerade random\n }\n}\n' |
      ip netns exec "$ns" nft -f - 2>/dev/null; then
    ip netns del "$ns"
    skip_because "nftables NAT does not work in a network namespace here"
  fi
  ip netns del "$ns"
}

fail() {
  echo "netlab: FAIL [$scenario]: $*"
  failures=$((failures + 1))
}

expect() {
  local who=$1 pattern=$2
  if ! grep -Eq "$pattern" "$tmp/$scenario.$who.out"; then
    fail "$who: expected a line matching '$pattern'"
    grep -v '^time:' "$tmp/$scenario.$who.out" | sed 's/^/    /'
    tail -n 30 "$tmp/$scenario.$who.out" | grep '^time:' | sed 's/^/    /'
  fi
}

# The same expectations for the library client, when it takes part.
expect_client() {
  if [ -n "$client_bin" ]; then
    expect "$@"
  fi
}

# One program on h1 (initiating, as WHO1) and one on h2 (as WHO2).
run_pair() {
  local p=$1 bin=$2 who1=$3 who2=$4
  shift 4
  "$lab" exec "$p" h2 "$bin" "$@" --name "$who2" --peer "$who1" >"$tmp/$scenario.$who2.out" 2>&1 &
  local pid2=$!
  "$lab" exec "$p" h1 "$bin" "$@" --name "$who1" --peer "$who2" --initiate >"$tmp/$scenario.$who1.out" 2>&1
  local rc1=$?
  wait "$pid2"
  local rc2=$?
  [ "$rc1" -eq 0 ] || fail "$who1 ended with $rc1"
  [ "$rc2" -eq 0 ] || fail "$who2 ended with $rc2"
  local who
  for who in "$who1" "$who2"; do
    grep -v '^time:' "$tmp/$scenario.$who.out" | sed "s/^/    $who: /"
  done
}

# Builds a lab, starts the server on the public side and the two probes
# behind their NATs (h1 initiates), and keeps their outputs.
run_scenario() {
  scenario=$1; shift
  local p="$prefix-$scenario"
  p=${p:0:24}
  labs+=("$p")
  echo "== $scenario (netlab.sh up $p $*)"
  if ! "$lab" up "$p" "$@"; then
    fail "lab could not be built"
    return
  fi
  local srv_err="$tmp/$scenario.srv.err"
  "$lab" exec "$p" srv "$server_bin" --tcp 0.0.0.0:7000 --udp 7001,7002 --open --plaintext >"$tmp/$scenario.srv.log" 2>"$srv_err" &
  local srv_pid=$!
  local i
  for i in $(seq 100); do
    grep -q 'ready' "$srv_err" 2>/dev/null && break
    kill -0 "$srv_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q 'ready' "$srv_err"; then
    fail "server did not start: $(cat "$srv_err")"
    "$lab" down "$p"
    return
  fi
  local common=(--server "$("$lab" addr srv)" --tcp-port 7000 --udp 7001,7002 --wait 8)
  run_pair "$p" "$probe_bin" h1 h2 "${common[@]}"
  if [ -n "$client_bin" ]; then
    run_pair "$p" "$client_bin" c1 c2 "${common[@]}"
  fi
  kill -TERM "$srv_pid" 2>/dev/null
  wait "$srv_pid"
  local srv_rc=$?
  [ "$srv_rc" -eq 0 ] || fail "server ended with $srv_rc on SIGTERM"
  "$lab" down "$p"
}

preflight
nat1=$("$lab" addr nat1)
nat2=$("$lab" addr nat2)

# Port-preserving NATs: the public address is the NAT's, the same port from
# both server ports, and the two hosts reach each other directly.
run_scenario cone
expect h1 "^mapaddr0 $nat1:[0-9]+$"
expect h2 "^mapaddr0 $nat2:[0-9]+$"
expect h1 '^nat_type 0$'
expect h2 '^nat_type 0$'
expect h1 '^relay ok$'
expect h2 '^relay ok$'
expect h1 "^p2p ok $nat2:"
expect h2 "^p2p ok $nat1:"
expect_client c1 "^mapped $nat1:[1-9][0-9]*$"
expect_client c2 "^mapped $nat2:[1-9][0-9]*$"
for c in c1 c2; do
  expect_client $c '^nat_type 0$'
  expect_client $c '^relay ok$'
  expect_client $c '^p2p ok$'
  expect_client $c '^p2p data ok$'
  expect_client $c '^client freed$'
done

# Symmetric NATs: each server port sees another public port.
run_scenario symmetric --symmetric
expect h1 "^mapaddr1 $nat1:[0-9]+$"
expect h1 '^nat_type 1$'
expect h2 '^nat_type 1$'
expect h1 '^relay ok$'
expect h2 '^relay ok$'
for c in c1 c2; do
  expect_client $c '^nat_type 1$'
  expect_client $c '^relay ok$'
  expect_client $c '^client freed$'
done

# UDP between the sites blocked: the address check still works, the relay
# carries messages, the direct path fails cleanly.
run_scenario blocked --block-udp
expect h1 '^nat_type 0$'
expect h2 '^nat_type 0$'
expect h1 '^relay ok$'
expect h2 '^relay ok$'
expect h1 '^p2p failed$'
expect h2 '^p2p failed$'
for c in c1 c2; do
  expect_client $c '^nat_type 0$'
  expect_client $c '^relay ok$'
  expect_client $c '^p2p failed$'
  expect_client $c '^client freed$'
done

# A fifth of the UDP between the sites lost: probing still gets through.
run_scenario lossy --loss 20
expect h1 '^nat_type 0$'
expect h1 "^p2p ok $nat2:"
expect h2 "^p2p ok $nat1:"
expect_client c1 '^p2p ok$'
expect_client c2 '^p2p ok$'

if [ "$failures" -gt 0 ]; then
  echo "netlab: $failures failure(s)"
  exit 1
fi
echo "netlab: all scenarios passed"
