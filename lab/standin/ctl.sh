#!/usr/bin/env bash
# Starts, steers and stops the stand-in from scripts.
#
#   lab/standin/ctl.sh start DIR [standin.py options...]
#       starts it in the background with DIR as its run directory, waits until
#       DIR/ready.json exists (30 s at most) and prints that file
#   lab/standin/ctl.sh scenario DIR JSON
#       replaces the scenario (atomically); applies from the next request on
#   lab/standin/ctl.sh stop DIR
#       sends SIGTERM to the PID in DIR/ready.json and waits until it is gone
#
# What the client sent is in DIR/requests.jsonl and DIR/udp.jsonl; the
# stand-in's own output is in DIR/standin.log.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
command="${1:-}"
dir="${2:-}"
if [[ -z "$command" || -z "$dir" ]]; then
  sed -n '2,16p' "$0" >&2
  exit 2
fi

ready_pid() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pid"])' "$dir/ready.json"
}

case "$command" in
  start)
    shift 2
    mkdir -p "$dir"
    rm -f "$dir/ready.json"
    python3 "$here/standin.py" --run-dir "$dir" "$@" >>"$dir/standin.log" 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 1 300); do
      if [[ -f "$dir/ready.json" ]]; then
        cat "$dir/ready.json"
        echo
        exit 0
      fi
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "the stand-in exited before it was ready:" >&2
        cat "$dir/standin.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "the stand-in was not ready after 30 s" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
    ;;
  scenario)
    printf '%s' "${3:?scenario JSON missing}" >"$dir/scenario.json.tmp"
    mv -f "$dir/scenario.json.tmp" "$dir/scenario.json"
    ;;
  stop)
    [[ -f "$dir/ready.json" ]] || exit 0
    pid=$(ready_pid)
    kill "$pid" 2>/dev/null || exit 0
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    ;;
  *)
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
esac
