#!/usr/bin/env bash
# Repeats tests while the CPU is kept busy, so that a test whose outcome
# depends on the machine's load fails here rather than in someone's run of
# the test command. By default every CTest case of the release build, each
# up to three times, beside one CPU hog per core.
#
#   scripts/stress-tests.sh [--preset P] [-R PATTERN] [--runs N] [--copies K]
#                           [--jobs J] [--load N] [-- COMMAND [ARGS...]]
#
#   --preset P    the CTest preset whose build is used: default (the
#                 release build, build/) or sanitize (build-sanitize/);
#                 given twice, both in turn
#   -R PATTERN    only the cases whose names match (as ctest -R)
#   --runs N      each case up to N times, stopping at its first failure
#                 (ctest --repeat until-fail:N); default 3
#   --copies K    K runs of the whole selection side by side, as parallel
#                 jobs and other builds on a small machine make it; default 1
#   --jobs J      CTest's parallel jobs in each copy; default: the number of
#                 cores
#   --load N      CPU hogs beside the tests (stress-ng --cpu N); default:
#                 the number of cores; 0 for none
#   -- COMMAND    instead of CTest, run COMMAND N times (each run K copies
#                 side by side), stopping at its first failure: for the
#                 lab's or the page's tests, e.g.
#                 scripts/stress-tests.sh --runs 2 -- scripts/page-tests.sh
#
# The builds must exist (the test command makes them; or cmake --preset P &&
# cmake --build --preset P). Exits 0 when every run passed, 1 otherwise, and
# says which failed and how long each took. stress-ng comes from Debian;
# scripts/install-deps.sh installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

presets=()
pattern=""
runs=3
copies=1
cores=$(nproc)
jobs=$cores
load=$cores
command=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --preset) presets+=("${2:?--preset needs a value}"); shift 2 ;;
    -R) pattern="${2:?-R needs a pattern}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --copies) copies="${2:?--copies needs a number}"; shift 2 ;;
    --jobs) jobs="${2:?--jobs needs a number}"; shift 2 ;;
    --load) load="${2:?--load needs a number}"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; command=("$@"); break ;;
    *) echo "stress-tests.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for number in "$runs" "$copies" "$jobs" "$load"; do
  [[ "$number" =~ ^[0-9]+$ ]] || { echo "stress-tests.sh: not a number: $number" >&2; exit 2; }
done
[[ $runs -ge 1 && $copies -ge 1 && $jobs -ge 1 ]] ||
  { echo "stress-tests.sh: --runs, --copies and --jobs need at least 1" >&2; exit 2; }
[[ ${#presets[@]} -eq 0 ]] && presets=(default)
for preset in "${presets[@]}"; do
  case "$preset" in
    default) dir=build ;;
    sanitize) dir=build-sanitize ;;
    *) echo "stress-tests.sh: no such test preset: $preset (default or sanitize)" >&2; exit 2 ;;
  esac
  if [[ ${#command[@]} -eq 0 && ! -f "$dir/CTestTestfile.cmake" ]]; then
    echo "stress-tests.sh: $dir/ holds no build; cmake --preset $preset && cmake --build --preset $preset" >&2
    exit 2
  fi
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
hog=""
stop_load() {
  if [[ -n "$hog" ]]; then
    kill "$hog" 2>/dev/null || true
    wait "$hog" 2>/dev/null || true
    hog=""
  fi
}
trap 'stop_load' EXIT
trap 'stop_load; exit 130' INT TERM HUP

if [[ $load -gt 0 ]]; then
  command -v stress-ng >/dev/null ||
    { echo "stress-tests.sh: stress-ng is missing (apt-get install stress-ng)" >&2; exit 2; }
  stress-ng --cpu "$load" --timeout 0 --quiet &
  hog=$!
fi
echo "== load: $load CPU hog(s) on $cores core(s); logs in $logs =="

# Runs one copy's work and records its status and wall time.
run_copy() {
  local name=$1
  shift
  local started=$SECONDS status=0
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  echo "$status $((SECONDS - started))" >"$logs/$name.status"
}

# Starts `copies` copies of a command side by side and waits for all.
side_by_side() {
  local label=$1
  shift
  local pids=() copy
  for ((copy = 1; copy <= copies; copy++)); do
    run_copy "$label-copy$copy" "$@" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
}

failed=0
report() {
  local label=$1 copy status seconds
  for ((copy = 1; copy <= copies; copy++)); do
    read -r status seconds <"$logs/$label-copy$copy.status"
    if [[ $status -eq 0 ]]; then
      echo "$label, copy $copy: passed in ${seconds} s"
    else
      failed=1
      echo "$label, copy $copy: FAILED (status $status) after ${seconds} s; log: $logs/$label-copy$copy.log"
      grep -E '^ *[0-9]+ - |\*\*\*(Failed|Timeout|Exception)|FAIL|Error' \
        "$logs/$label-copy$copy.log" | head -20 | sed 's/^/    /' || true
    fi
  done
}

if [[ ${#command[@]} -gt 0 ]]; then
  for ((run = 1; run <= runs; run++)); do
    side_by_side "run$run" "${command[@]}"
    report "run$run"
    [[ $failed -eq 0 ]] || break
  done
else
  for preset in "${presets[@]}"; do
    ctest_args=(--preset "$preset" -j "$jobs" --repeat "until-fail:$runs" --output-on-failure)
    [[ -n "$pattern" ]] && ctest_args+=(-R "$pattern")
    side_by_side "$preset" ctest "${ctest_args[@]}"
    report "$preset"
    for ((copy = 1; copy <= copies; copy++)); do
      grep -E 'tests passed|Total Test time' "$logs/$preset-copy$copy.log" | sed "s/^/    copy $copy: /" || true
    done
  done
fi

stop_load
if [[ $failed -ne 0 ]]; then
  echo "== some runs failed under load =="
  exit 1
fi
echo "== every run passed under load =="
