#!/usr/bin/env bash
# Browser tests of the status page: headless Chromium (Debian's package)
# driven by playwright-core against the program's own loopback server, run
# through the gui_page_harness of the build tree. Installs what is missing.
# Screenshots of every phase land in build/page-artifacts/.
#
#   scripts/page-tests.sh [node --test arguments...]
#   TARVO_PAGE_HARNESS=path/to/gui_page_harness scripts/page-tests.sh
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
need=()
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
[[ -x "${CHROMIUM:-/usr/bin/chromium}" ]] || need+=(chromium)
# A small Chinese font, so that the Chinese screenshots show text, not boxes.
dpkg-query -W -f='${Status}' fonts-wqy-microhei 2>/dev/null | grep -q 'install ok installed' ||
  need+=(fonts-wqy-microhei)
if [[ ${#need[@]} -gt 0 ]]; then
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" </dev/null
fi

harness="${TARVO_PAGE_HARNESS:-build/testing/gui_page_harness}"
if [[ ! -x "$harness" ]]; then
  echo "No harness at $harness: build the project first (cmake --preset default && cmake --build --preset default)." >&2
  exit 1
fi
export TARVO_PAGE_HARNESS="$(realpath "$harness")"
export TARVO_PAGE_ARTIFACTS="${TARVO_PAGE_ARTIFACTS:-$PWD/build/page-artifacts}"

cd tests/page
# npm ls fails when a dependency of package.json is missing or not the version
# it asks for, so a new or re-pinned one is installed too.
npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund
node --test "$@"
