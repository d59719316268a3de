#!/usr/bin/env bash
# The run command: installs what is missing, builds the program and runs it.
# Arguments are passed on to the program; without any it shows its usage.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --no-fuzz
cmake --preset default >/dev/null
cmake --build --preset default --target tarvo-nat-test
if [[ $# -eq 0 ]]; then set -- --help; fi
exec build/tarvo-nat-test "$@"
