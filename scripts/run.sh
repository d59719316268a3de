#!/usr/bin/env bash
# The run command: installs what is missing, builds the program for the
# network lab and runs it once behind a real Linux NAT in network namespaces
# (lab/net/lab.py), against the lab's stand-in service and probe servers. The
# program signs in through its device flow, which the stand-in approves by
# itself, runs a detection, uploads the report and shows its output. The lab
# is taken down afterwards, also after Ctrl-C.
#
#   scripts/run.sh [--variant V] [--lang zh|en] [--json | --gui]
#   scripts/run.sh --direct [ARGS...]
#
#   --variant V   the NAT: full-cone, restricted-cone, port-restricted (the
#                 default), symmetric, address-dependent, udp-blocked, or one
#                 that forgets idle state after 2 s: eim-short-timer or
#                 restricted-cone-short-timer
#   --lang L      the program's language (else from LC_ALL, LC_MESSAGES, LANG)
#   --json        the JSON document; a JSON run never signs in, so the sign-in
#                 is made beforehand at the stand-in, as the program would
#   --gui         the browser run: no browser runs in the lab, so the status
#                 page's state is fetched and shown as it changes until the
#                 final phase, then the program is ended
#   --direct      build the ordinary program (build/tarvo-nat-test) and run it
#                 here, outside the lab, with ARGS (without any: its usage)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '/^# The run command/,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

variant=port-restricted
direct=false
program_args=()
harness_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --direct) direct=true; shift; break ;;
    --variant) variant="${2:?--variant needs a value}"; shift 2 ;;
    --variant=*) variant="${1#*=}"; shift ;;
    --lang) program_args+=(--lang "${2:?--lang needs a value}"); shift 2 ;;
    --lang=*) program_args+=("$1"); shift ;;
    --json) program_args+=(--json); harness_args+=(--sign-in); shift ;;
    --gui) program_args+=(--gui); harness_args+=(--gui); shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option: $1 (see scripts/run.sh --help)" >&2; exit 2 ;;
  esac
done

# Everything but the program's own output goes to standard error, so that
# standard output carries only what the program wrote (one document with --json).
scripts/install-deps.sh --no-fuzz >&2

if $direct; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target tarvo-nat-test >&2
  if [[ $# -eq 0 ]]; then set -- --help; fi
  exec build/tarvo-nat-test "$@"
fi

if ! python3 -c 'import sys; sys.path.insert(0, "lab/net"); import lab
sys.exit(sys.argv[1] not in lab.VARIANTS)' "$variant"; then
  echo "run.sh: unknown variant: $variant (see scripts/run.sh --help)" >&2
  exit 2
fi

cmake --preset lab >/dev/null
cmake --build --preset lab --target tarvo-nat-test >&2

# The program chooses its language and the character set of its terminal
# from the locale as it would here.
for name in LC_ALL LC_CTYPE LC_MESSAGES LANG; do
  if [[ -n "${!name:-}" ]]; then harness_args+=(--env "$name=${!name}"); fi
done

echo "Lab: $variant NAT; the program runs at 100.64.0.2 behind 203.0.113.2." >&2
exec python3 lab/net/lab.py run --variant "$variant" -- \
  python3 lab/e2e/labrun.py --program build-lab/tarvo-nat-test --show "${harness_args[@]}" \
  -- "${program_args[@]}"
