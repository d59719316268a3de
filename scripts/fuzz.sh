#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 300)
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-300}"
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build-fuzz/findings
for target in stun_response_fuzzer json_reader_fuzzer credentials_fuzzer service_answer_fuzzer \
  probe_marker_fuzzer; do
  corpus="build-fuzz/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s =="
  "build-fuzz/fuzz/$target" "$corpus" "fuzz/seeds/$target" \
    -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$target-"
done
