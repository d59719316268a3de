#!/usr/bin/env bash
# The program's mapping and filtering verdicts against coturn's
# turnutils_natdiscovery, run in the client namespace of the same lab, for
# every NAT variant of the lab.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lab-build.sh
exec python3 bench/labnat.py crosscheck "$@"
