#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# every test, first in the release build and then under AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

for preset in default sanitize; do
  echo "== $preset =="
  cmake --preset "$preset" -DTARVO_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
