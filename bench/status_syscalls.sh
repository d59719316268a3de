#!/usr/bin/env bash
# What one answer of the loopback status server costs in system calls, which
# unlike its rate does not depend on what else the machine runs: curl asks
# for the state address ANSWERS times over one kept-alive connection while
# strace counts the server's system calls.
#
#   bench/status_syscalls.sh [HARNESS] [ANSWERS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/provenance.sh
source bench/require.sh

harness="${1:-build/testing/gui_page_harness}"
answers="${2:-2000}"
require_built "$harness" server
require_tools strace curl
source bench/status_harness.sh "$harness"

counts="$work/strace.txt"
strace -c -f -p "$server" -o "$counts" &
tracer=$!
# Counting starts once strace traces every thread of the server.
until awk '/^TracerPid:/ && $2 == 0 {untraced = 1} END {exit untraced}' \
  /proc/"$server"/task/*/status; do
  sleep 0.05
done
urls=()
for _ in $(seq "$answers"); do urls+=("$state"); done
connections=$(curl -s -o /dev/null -w '%{num_connects}\n' "${urls[@]}" | awk '{n += $1} END {print n}')
kill -INT "$tracer"
wait "$tracer" || true
echo "$answers answers over $connections connection(s):"
cat "$counts"
awk -v answers="$answers" '$NF == "total" {printf "system calls per answer: %.2f\n", $(NF - 2) / answers}' \
  "$counts"
