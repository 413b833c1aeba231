#!/usr/bin/env bash
# The lab's link emulator against what it was asked for, between h1 and the
# server (site 1's access link): delay by ping round trips, loss by a counted
# UDP burst, rate by a bounded TCP transfer, reordering by the UDP receiver's
# out-of-order count. Each figure must be within 10% of the setting.
#   wanem_test.sh WANEM_BIN PROBE_BIN
# Exits 77 (skipped) where network namespaces or TUN devices are not available.
set -uo pipefail

wanem=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
lab="$here/netlab.sh"
prefix="wt$$r$RANDOM"
tmp=$(mktemp -d /tmp/netlab-wanem.XXXXXX)
lab_up=0
failures=0

cleanup() {
  [ "$lab_up" = 1 ] && "$lab" down "$prefix"
  ip netns del "$prefix-check" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

skip_because() { echo "netlab_wanem: SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip_because "needs root to create network namespaces"
for t in ip nft ping iperf3 python3; do
  command -v "$t" >/dev/null || skip_because "$t is not installed (scripts/bootstrap installs it)"
done
[ -c /dev/net/tun ] || skip_because "no /dev/net/tun"
ip netns add "$prefix-check" 2>/dev/null || skip_because "cannot create a network namespace"
ip netns del "$prefix-check"

srv_ip=$("$lab" addr srv)
lab_up=1
"$lab" up "$prefix" || { echo "netlab_wanem: FAIL: could not build the lab"; exit 1; }

# An iperf3 server on srv for one test; returns once it listens.
iperf_server() {
  "$lab" exec "$prefix" srv iperf3 -s -1 -B "$srv_ip" >/dev/null 2>&1 &
  local i
  for ((i = 0; i < 100; i++)); do
    "$lab" exec "$prefix" srv ss -Hltn "sport = :5201" | grep -q . && return 0
    sleep 0.05
  done
  echo "netlab_wanem: iperf3 server did not start" >&2
  return 1
}

# iperf3 from h1 with ARGS; prints one field of its JSON report (python expression on j).
iperf_field() {
  local field=$1; shift
  iperf_server || return 1
  timeout 30 "$lab" exec "$prefix" h1 iperf3 -c "$srv_ip" -J "$@" >"$tmp/iperf.json" 2>&1 || {
    echo "netlab_wanem: iperf3 $* failed: $(head -c 300 "$tmp/iperf.json")" >&2
    return 1
  }
  python3 -c "import json, sys; j = json.load(open(sys.argv[1])); print($field)" "$tmp/iperf.json"
}

dir_flag() { [ "$1" = down ] && echo -R; }

# A numbered UDP burst one way; prints "received=N late=M". Downwards it
# ends at site 1's router: h1 behind it cannot be reached from outside.
burst() {
  local from=h1 to=srv to_ip=$srv_ip
  if [ "$1" = down ]; then from=srv to=nat1 to_ip=$("$lab" addr nat1); fi
  coproc RECV { "$lab" exec "$prefix" "$to" "$probe" recv 5300; }
  local line
  read -r -t 10 line <&"${RECV[0]}"
  [ "$line" = listening ] || { echo "netlab_wanem: the probe receiver did not start" >&2; return 1; }
  "$lab" exec "$prefix" "$from" "$probe" send "$to_ip" 5300 "$burst_count" 20000 >/dev/null
  read -r -t 70 line <&"${RECV[0]}"
  wait "$RECV_PID" 2>/dev/null
  echo "$line"
}
burst_count=20000

# measure KIND DIRECTION: one figure, printed.
measure() {
  case $1 in
    rtt) "$lab" exec "$prefix" h1 ping -q -c 100 -i 0.01 "$srv_ip" |
      sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p' ;;
    rtt-mdev) "$lab" exec "$prefix" h1 ping -q -c 100 -i 0.01 "$srv_ip" |
      sed -n 's|.*= [0-9.]*/[0-9.]*/[0-9.]*/\([0-9.]*\) ms.*|\1|p' ;;
    loss) burst "$2" | sed -n "s|received=\([0-9]*\).*|\1|p" |
      awk -v n="$burst_count" '{ print 100 * (n - $1) / n }' ;;
    reorder) burst "$2" | sed -n "s|.*late=\([0-9]*\)|\1|p" |
      awk -v n="$burst_count" '{ print 100 * $1 / n }' ;;
    # IP bytes on the link: 1500 per 1448 bytes of TCP payload.
    rate) iperf_field "round(j['end']['sum_received']['bits_per_second'] / 1e6 * 1500 / 1448, 2)" -t 3 $(dir_flag "$2") ;;
  esac
}

# name | wanem options | measured | direction | compare | expected
# "~" is within 10% of expected; ">=" at least expected.
cases=(
  "delay      | --delay 20                        | rtt      | both | ~  | 40"
  "asymmetric | --delay 5,30                      | rtt      | both | ~  | 35"
  "jitter     | --delay 25 --jitter 5             | rtt      | both | ~  | 50"
  "jitter     | --delay 25 --jitter 5             | rtt-mdev | both | >= | 2"
  "loss-up    | --loss 10,20                      | loss     | up   | ~  | 10"
  "loss-down  | --loss 10,20                      | loss     | down | ~  | 20"
  "rate-up    | --rate 20 --queue 50              | rate     | up   | ~  | 20"
  "rate-down  | --rate 200,10 --queue 100         | rate     | down | ~  | 10"
  "rate-fast  | --rate 200,10 --queue 100         | rate     | up   | ~  | 200"
  "rate-delay | --rate 50 --delay 10 --queue 100  | rate     | up   | ~  | 50"
  "reorder    | --reorder 10,20 --reorder-gap 5   | reorder  | up   | ~  | 10"
  "reorder    | --reorder 10,20 --reorder-gap 5   | reorder  | down | ~  | 20"
)

started=""
for row in "${cases[@]}"; do
  IFS='|' read -r name opts kind direction cmp expected <<<"$row"
  read -r name <<<"$name"; read -r kind <<<"$kind"; read -r direction <<<"$direction"
  read -r cmp <<<"$cmp"; read -r expected <<<"$expected"
  opts=$(echo $opts)
  if [ "$opts" != "$started" ]; then
    # shellcheck disable=SC2086
    "$lab" wan "$prefix" "$wanem" --seed 7 $opts || { echo "netlab_wanem: FAIL [$name]: emulator did not start"; failures=$((failures + 1)); started=""; continue; }
    started=$opts
  fi
  got=$(measure "$kind" "$direction")
  verdict=$(awk -v g="$got" -v e="$expected" -v c="$cmp" 'BEGIN {
    if (g == "") { print "FAIL"; exit }
    ok = c == "~" ? (g >= 0.9 * e && g <= 1.1 * e) : g >= e
    print ok ? "ok" : "FAIL" }')
  printf 'netlab_wanem: %-4s %-10s %-36s %-8s %-4s want %s %-5s got %s\n' "$verdict" "$name" "$opts" "$kind" "$direction" "$cmp" "$expected" "${got:-nothing}"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done

# SIGTERM must stop it cleanly, with its counters.
"$lab" wan "$prefix" off
grep -q '^wanem: a2b in=' "/run/netlab/$prefix.wanem.log" || {
  echo "netlab_wanem: FAIL: no counters after SIGTERM"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "netlab_wanem: $failures check(s) failed"; exit 1; }
echo "netlab_wanem: all checks passed"
