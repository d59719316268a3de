# shellcheck shell=bash
# Sourced by the benchmark scripts: ends a benchmark at once, saying what to
# do, when what it measures has not been built or a tool it needs is missing.

# require_built PATH WHAT: the binary under measurement, from the default build.
require_built() {
  if [[ ! -x "$1" ]]; then
    echo "no $2 at $1; build it first: cmake --preset default && cmake --build --preset default" >&2
    exit 1
  fi
}

# require_tools TOOL...: each comes in the Debian package of its own name.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool is missing (Debian package $tool)" >&2
      exit 1
    fi
  done
}
