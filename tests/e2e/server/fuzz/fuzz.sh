#!/usr/bin/env bash
# tests/e2e/server/fuzz/fuzz.sh [SECONDS]: builds the server's frame-handling
# fuzz target with clang (libFuzzer, address and undefined-behaviour
# sanitizers) in build-fuzz-server/ and runs it for SECONDS (default 180).
set -euo pipefail
cd "$(dirname "$0")/../../../.."
secs=${1:-180}
dir=build-fuzz-server
CC=clang CXX=clang++ cmake -S . -B "$dir" -DTL_PLAYER=OFF -DTL_TESTS=ON \
  -DTL_SANITIZE=address,undefined,fuzzer-no-link -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j2 --target server_fuzz_frames -- --no-print-directory >/dev/null
mkdir -p "$dir/fuzz-corpus"
"$dir/tests/server_fuzz_frames" -max_total_time="$secs" -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$dir/" "$dir/fuzz-corpus" >/dev/null 2>"$dir/fuzz.log" \
  && { grep -E '^#[0-9]+ *DONE|stat::number_of_executed_units|cov:' "$dir/fuzz.log" | tail -3;
       echo "fuzz: clean for $secs s ($(ls "$dir/fuzz-corpus" | wc -l) corpus entries)"; } \
  || { grep -v '^time:' "$dir/fuzz.log" | tail -40; exit 1; }
