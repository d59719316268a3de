#!/usr/bin/env bash
# Size of the program binary as built by the default and the lab preset,
# as linked and stripped (a stripped copy; the build's own file is left as
# it is), with the shared libraries it loads.
# Needs binutils (strip, readelf).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/provenance.sh

cmake --preset default >/dev/null
cmake --build --preset default --target tarvo-nat-test >/dev/null
cmake --preset lab >/dev/null
cmake --build --preset lab --target tarvo-nat-test >/dev/null

stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
printf '%-28s %12s %12s\n' binary "as built" stripped
for binary in build/tarvo-nat-test build-lab/tarvo-nat-test; do
  strip -o "$stripped" "$binary"
  printf '%-28s %12s %12s\n' "$binary" "$(stat -c %s "$binary")" "$(stat -c %s "$stripped")"
done
echo
echo "shared libraries that build/tarvo-nat-test links directly (NEEDED):"
readelf -d build/tarvo-nat-test | sed -n 's/.*Shared library: \[\(.*\)\]/  \1/p'
echo "and all that the loader maps for it: $(ldd build/tarvo-nat-test | wc -l)"
