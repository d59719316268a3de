#!/usr/bin/env bash
# Whole detections against the stand-in on loopback, with the program's real
# waits, for each kind of NAT: wall time, wall time minus the waits that the
# procedure imposes, and TLS handshakes with the probe API per detection.
# Builds a release tree of its own in build-bench/. Optional argument: runs
# per kind (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/provenance.sh

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target detection_bench
build-bench/bench/detection_bench "${1:-3}"
