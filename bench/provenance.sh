# shellcheck shell=bash
# Sourced by the benchmark scripts: prints what a run measured, the commit
# (with "-dirty" when src/, lab/ or bench/ hold changes not committed), the
# machine's cores and its load average before the run, and the time, so that
# every figure taken from the output names them.
bench_commit() {
  local commit
  commit=$(git rev-parse --short HEAD 2>/dev/null) || commit=unknown
  if [[ -n "$(git status --porcelain -- src lab bench 2>/dev/null)" ]]; then
    commit="$commit-dirty"
  fi
  echo "$commit"
}
echo "commit: $(bench_commit)"
echo "machine: $(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
