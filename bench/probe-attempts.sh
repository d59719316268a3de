#!/usr/bin/env bash
# The rule of probe attempts figured exactly (no sampling) at a range of loss
# rates: the chance of a wrong verdict where a marker is due, the attempts
# and the share given up where it is filtered. Builds the default preset's
# build/bench/probe_attempts_bench. Optional argument: --both-ways (loss on
# the round trips both ways instead of inwards only).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/provenance.sh
cmake --preset default >/dev/null
cmake --build --preset default --target probe_attempts_bench >/dev/null
exec build/bench/probe_attempts_bench "$@"
