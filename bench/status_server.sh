#!/usr/bin/env bash
# Throughput and latency of the loopback status server on its state address:
# wrk with 1, 10 and 50 kept-alive connections, then the same load while a few
# hundred clients hold unfinished requests and one kept-alive connection polls
# like the page (bench/status_flood.py), with the server's threads and memory.
# A holder that the server drops connects again at once. Then 300 and 1,000
# local clients that poll what anyone may ask for (a refused path, the page
# without the token) once a second, with the page open before them and
# opened after them: how many of the page's polls and reloads were answered.
# The server is build/testing/gui_page_harness (the page's test server), or
# the binary given as the first argument.
#
#   bench/status_server.sh [HARNESS] [SECONDS_PER_RUN] [HOLDERS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/provenance.sh
source bench/require.sh

harness="${1:-build/testing/gui_page_harness}"
seconds="${2:-10}"
holders="${3:-300}"
require_built "$harness" server
require_tools wrk

source bench/status_harness.sh "$harness"

# The server's processor time (user and system) in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }

# Also prints the server's processor time per answer, which unlike the rate
# does not depend on what else the machine runs.
run_wrk() {
  local connections=$1 threads=$(($1 < 2 ? 1 : 2)) before after out answers
  echo "== wrk: $connections kept-alive connections, $threads threads, ${seconds}s =="
  before=$(cpu_ticks)
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$state")
  after=$(cpu_ticks)
  grep -E 'Requests/sec|Latency|50%|99%|requests in|Socket errors|Non-2xx' <<<"$out"
  answers=$(awk '/requests in/ {print $1}' <<<"$out")
  python3 -c "print(f'server processor time per answer: {($after - $before) / $(getconf CLK_TCK) / $answers * 1e6:.1f} us')"
}

for connections in 1 10 50; do
  run_wrk "$connections"
done
grep -E '^(Threads|VmRSS)' "/proc/$server/status" | tr '\n' ' '
echo

echo "== $holders clients holding unfinished requests, page-like polls every 100 ms =="
# wrk's connections and the poller's are open before the holders come, as
# the page's connection would be.
run_wrk 10 &
load=$!
sleep 1
python3 bench/status_flood.py "$state" "$server" --holders "$holders" \
  --seconds "$((seconds - 2))" --interval 100
wait "$load"
grep -E '^(Threads|VmRSS)' "/proc/$server/status" | tr '\n' ' '
echo

# A new server for each flood, so that one flood's connections still closing
# leave the next its slots.
for pollers in 300 1000; do
  for target in /nothing /web/; do
    for order in first last; do
      echo "== $pollers clients polling $target once a second, the page opened $order =="
      (
        source bench/status_harness.sh "$harness" >/dev/null
        python3 bench/status_flood.py "$state" "$server" --holders "$pollers" \
          --pollers-of "$target" --seconds "$seconds" $([[ $order == last ]] && echo --page-last)
      )
    done
  done
done
