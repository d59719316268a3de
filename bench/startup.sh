#!/usr/bin/env bash
# Start-up cost of the program: `tarvo-nat-test --version` against /bin/true,
# both run without a shell in between (-N), after warm-up runs. Prints the
# binary's size too. Build the default preset first (build/tarvo-nat-test), or
# pass another binary as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/provenance.sh
source bench/require.sh

binary="${1:-build/tarvo-nat-test}"
require_built "$binary" program
require_tools hyperfine

# A do-nothing C++ program linked like ours shows what dynamic loading of the
# C++ runtime costs by itself, so the difference to it is our own start-up.
baseline_dir=$(mktemp -d)
trap 'rm -rf "$baseline_dir"' EXIT
printf '#include <string>\nint main(int argc, char** argv) { return std::string(argv[0]).empty() && argc < 0; }\n' \
  >"$baseline_dir/empty.cpp"
g++ -O2 -o "$baseline_dir/empty-cxx" "$baseline_dir/empty.cpp"

hyperfine -N --warmup 50 --runs 1000 \
  --command-name "tarvo-nat-test --version" "$binary --version" \
  --command-name "empty C++ program" "$baseline_dir/empty-cxx" \
  --command-name "/bin/true" "/bin/true"

# Instructions executed in user space, which unlike the times do not depend
# on what else the machine runs (valgrind's callgrind; this machine's
# processor counters may be out of reach in a virtual machine).
if command -v valgrind >/dev/null; then
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : //p'
  }
  echo "instructions executed (callgrind): $(instructions "$binary" --version) for" \
    "tarvo-nat-test --version, $(instructions "$baseline_dir/empty-cxx") for the empty C++" \
    "program, $(instructions /bin/true) for /bin/true"
else
  echo "valgrind is missing (Debian package valgrind): no instruction counts"
fi

size=$(stat -c %s "$binary")
echo "binary size: $size bytes ($((size / 1024)) KiB), $binary"
