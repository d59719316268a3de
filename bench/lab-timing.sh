#!/usr/bin/env bash
# Detection time behind the lab's real NATs without and with added delay:
# the program's wall time and its own duration_ms against the floor that the
# detection procedure mandates, turnutils_natdiscovery on the same lab, and
# the program's peak memory. One lab at a time, so that the figures are not
# bent by another lab on the same cores. Arguments go to
# `bench/labnat.py timing` (defaults: --delays 0,20 --reps 5 --gap 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lab-build.sh
exec python3 bench/labnat.py timing "$@"
