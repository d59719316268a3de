#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs
# every test, first in the release build and then under AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== formatting =="
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# Every include follows the layer order of ARCHITECTURE.md; the check's own
# tests run first, so that a broken check cannot pass the tree.
echo "== include layers =="
python3 -m unittest discover -s scripts/tests
scripts/check-layers.py

echo "== stand-in service =="
python3 -m unittest discover -s lab/standin/tests -t lab

for preset in default sanitize; do
  echo "== $preset =="
  cmake --preset "$preset" -DTARVO_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# Static analysis over every source of the default build; it reads that
# build's compilation database and the headers generated into it.
echo "== clang-tidy =="
scripts/tidy.sh build

# The network lab with real NATs, then the lab build of the program run
# behind each of them and behind a slice of randomly drawn paths. CI must be
# able to make network namespaces: with CI=true a lab that cannot be set up
# fails these tests instead of skipping. The lab's own tests mostly wait on
# its timers, so their classes run side by side, each in a process of its own;
# the runner's own tests come first, so that a broken runner cannot pass them.
echo "== network lab =="
cmake --preset lab -DTARVO_WERROR=ON >/dev/null
cmake --build --preset lab
python3 -m unittest discover -s lab/tests
python3 lab/parallel_tests.py lab/net/tests
# The whole runs, and beside them a fixed slice of the randomized campaign
# (bench/lab-campaign.sh): a few paths drawn at random that touch every
# dimension, failing on any wrong verdict and on any failure of a path
# without loss. The slice waits mostly on its slowest draw, so it runs
# beside the whole runs (twelve labs at most between them), in a session of
# its own that is ended should this script end before it; its output follows
# theirs.
campaign_log=$(mktemp)
setsid --wait python3 -m unittest discover -s lab/campaign/tests >"$campaign_log" 2>&1 &
campaign=$!
trap 'kill -TERM -- -"$campaign" 2>/dev/null || true; rm -f "$campaign_log"' EXIT
e2e_status=0
python3 -m unittest discover -s lab/e2e/tests || e2e_status=$?
campaign_status=0
wait "$campaign" || campaign_status=$?
trap - EXIT
cat "$campaign_log"
rm -f "$campaign_log"
[[ $e2e_status -eq 0 && $campaign_status -eq 0 ]]

# The status page in a real browser (headless Chromium) against the
# program's own server, through the harness of the release build.
echo "== status page in the browser =="
scripts/page-tests.sh

# The fuzz targets are built with clang so that they keep compiling, and run
# over their seed inputs once; long fuzzing runs are scripts/fuzz.sh's job.
# Every target has a folder of seed inputs under fuzz/seeds/ named after it.
echo "== fuzz targets on their seeds =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for seeds_dir in fuzz/seeds/*/; do
  target=$(basename "$seeds_dir")
  seeds=(fuzz/seeds/"$target"/*)
  if ! log=$("build-fuzz/fuzz/$target" "${seeds[@]}" 2>&1); then
    echo "$log"
    exit 1
  fi
  echo "$target: ${#seeds[@]} seed inputs ran clean"
done

# The Debian package: built from the current commit, checked with lintian,
# installed with apt, used and removed again (needs root).
echo "== Debian package =="
python3 -m unittest discover -s tests/package
