# Sourced by the lab benchmarks: builds the program for the network lab
# (build-lab/tarvo-nat-test) and checks the tools they need.
cmake --preset lab >/dev/null
cmake --build --preset lab --target tarvo-nat-test >/dev/null
if [[ $EUID -ne 0 ]]; then
  echo "the lab benchmarks run as root (lab.py run also works rootless, but the timings were taken as root)" >&2
fi
