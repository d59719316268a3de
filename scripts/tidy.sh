#!/usr/bin/env bash
# Runs clang-tidy 19 with the repository's .clang-tidy over every source in
# the default build's compilation database: the program, its libraries, the
# tests and the test support under src/, the benchmarks and the fuzz targets
# (built there against their seed driver). It needs the default build to exist,
# because sources include the headers generated into it. Fails on any finding.
#
#   scripts/tidy.sh [BUILD_DIR]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
database="$build_dir/compile_commands.json"
if [[ ! -f "$database" ]]; then
  echo "tidy: $database is missing; configure and build the default preset first" >&2
  exit 1
fi

# Every source of this repository that the database names, one per line.
mapfile -t sources < <(python3 - "$database" "$PWD" <<'PY'
import json, os, sys
database, root = sys.argv[1], os.path.realpath(sys.argv[2])
files = set()
for entry in json.load(open(database)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + os.sep):
        files.add(path)
print("\n".join(sorted(files)))
PY
)
if [[ ${#sources[@]} -eq 0 ]]; then
  echo "tidy: no sources in $database" >&2
  exit 1
fi

# One clang-tidy per source, as many at once as there are cores; a finding is
# an error (WarningsAsErrors), so any failing run fails the whole check.
# clang-tidy's count of the warnings it hid (system headers) is left out.
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy-19 -p "$build_dir" --quiet 2>&1 |
  { grep -Ev '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' || true; }
echo "tidy: ${#sources[@]} sources clean"
