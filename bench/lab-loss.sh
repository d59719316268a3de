#!/usr/bin/env bash
# Whole detections behind the lab's real NATs with packet loss on the router:
# for every variant, how many runs got the right verdict, a wrong one, or
# failed (and with which error). Each run has a lab of its own; four labs run
# side by side. Arguments go to `bench/labnat.py loss` (defaults: --loss 30
# --direction in --runs 20 --jobs 4). Raw records land in build-lab/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lab-build.sh
exec python3 bench/labnat.py loss "$@"
