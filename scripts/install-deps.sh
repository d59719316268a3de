#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, and
# only those that are missing. Safe to run again; needs root (or sudo).
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-format git
  # static analysis (scripts/tidy.sh)
  clang-tidy-19
  # libraries
  libexpected-dev nlohmann-json3-dev libcurl4-openssl-dev libmicrohttpd-dev libgtest-dev
  libgmock-dev
  # the router's port-mapping protocols: UPnP IGD and NAT-PMP clients
  libminiupnpc-dev libnatpmp-dev
  # test peers and tools: the stand-in service runs on Python 3 and makes its
  # certificates with openssl; stress-ng loads the CPU for
  # scripts/stress-tests.sh
  coturn hyperfine python3 openssl curl stress-ng
  # the network lab: namespaces, the router's NAT and added delay, and
  # conntrack for looking into the router's NAT table
  iproute2 nftables iptables conntrack
  # the lab's routers with port-mapping protocols: miniupnpd as the router's
  # daemon, and the command-line clients of UPnP IGD and NAT-PMP that the
  # lab's tests ask it with
  miniupnpd-nftables miniupnpc natpmp-utils
  # the manual pages: scdoc makes them, man and groff render them in the
  # documentation test, which also asks the completions through the shells
  # themselves (bash with bash-completion, zsh and fish)
  scdoc man-db groff-base bash-completion zsh fish
  # the Debian package (scripts/package.sh) and its test: the packaging tools,
  # lintian, and the locale sources for the Chinese page
  debhelper dpkg-dev lintian locales
  # fuzzing (libFuzzer ships with clang's runtime)
  clang-19 libclang-rt-19-dev
)
if [[ "${1:-}" == "--no-fuzz" ]]; then
  packages=("${packages[@]/clang-19/}")
  packages=("${packages[@]/libclang-rt-19-dev/}")
fi

missing=()
for p in "${packages[@]}"; do
  [[ -z "$p" ]] && continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null

# The lab starts miniupnpd itself, in a router's namespace only. Debian's
# miniupnpd-nftables brings no service of its own, but should a package ever
# start one on this machine's own interfaces, it is ended here by its PID.
for pid in $(pgrep -x miniupnpd || true); do
  if [[ "$(readlink "/proc/$pid/ns/net")" == "$(readlink /proc/self/ns/net)" ]]; then
    echo "Stopping the miniupnpd that the install started (PID $pid)"
    "${sudo[@]}" kill "$pid"
  fi
done
