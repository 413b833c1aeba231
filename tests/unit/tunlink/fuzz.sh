#!/usr/bin/env bash
# tests/unit/tunlink/fuzz.sh [SECONDS]: builds the mapping-message fuzz target
# with clang (libFuzzer, address and undefined-behaviour sanitizers) in
# build-fuzz-tunlink/ and runs it for SECONDS (default 180).
set -euo pipefail
cd "$(dirname "$0")/../../.."
secs=${1:-180}
dir=build-fuzz-tunlink
CC=clang CXX=clang++ cmake -S . -B "$dir" -DTL_PLAYER=OFF -DTL_TESTS=ON \
  -DTL_SANITIZE=address,undefined,fuzzer-no-link -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j2 --target tunlink_fuzz_msg -- --no-print-directory >/dev/null
mkdir -p "$dir/fuzz-corpus"
"$dir/tests/tunlink_fuzz_msg" -max_total_time="$secs" -max_len=4001 -artifact_prefix="$dir/" "$dir/fuzz-corpus" >/dev/null 2>"$dir/fuzz.log" \
  && echo "fuzz: clean for $secs s ($(grep -c . "$dir/fuzz.log") log lines; $(ls "$dir/fuzz-corpus" | wc -l) corpus entries)" \
  || { grep -v '^time:' "$dir/fuzz.log" | tail -40; exit 1; }
