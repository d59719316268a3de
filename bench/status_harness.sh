# shellcheck shell=bash
# Sourced by the status server benchmarks: starts the server given as the
# first argument of the sourcing (the page's test server) and sets $server
# (its process), $state (the state address with the session token) and $work
# (a directory of its own). The server is stopped when the script exits.
harness=$1
work=$(mktemp -d)
mkfifo "$work/in"
"$harness" --lang en <"$work/in" >"$work/out" &
server=$!
# Holding the fifo open keeps the harness serving until the end.
exec 3>"$work/in"
trap 'exec 3>&-; kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [[ -s "$work/out" ]] && break
  sleep 0.05
done
page=$(head -n1 "$work/out")
port=$(sed -E 's|^http://127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$page")
token=$(sed -E 's|.*token=([0-9a-f]+).*|\1|' <<<"$page")
state="http://127.0.0.1:$port/api/state?token=$token"
echo "server: $harness (pid $server), $state"
