#!/usr/bin/env bash
# How short an idle timer the detection survives: for each timer given (in
# seconds, default 1.5 1.2 1.1 1), 20 runs without loss behind each of the
# lab's short-timer NATs (eim-short-timer, restricted-cone-short-timer), four
# labs side by side. eim-short-timer takes no timer below 1 s; below that
# only the restricted cone runs. Raw records land in build-lab/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lab-build.sh
if [ "$#" -eq 0 ]; then
  set -- 1.5 1.2 1.1 1
fi
for timer in "$@"; do
  variants=eim-short-timer,restricted-cone-short-timer
  if awk -v t="$timer" 'BEGIN { exit !(t < 1) }'; then
    variants=restricted-cone-short-timer
  fi
  python3 bench/labnat.py loss --loss 0 --no-peer --runs 20 --variants "$variants" \
    --timer "$timer"
done
