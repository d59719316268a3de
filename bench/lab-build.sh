# shellcheck shell=bash
# Sourced by the lab benchmarks: builds the program for the network lab,
# build-lab/tarvo-nat-test, which they run.
cmake --preset lab >/dev/null
cmake --build --preset lab --target tarvo-nat-test >/dev/null
