#!/usr/bin/env bash
# A randomized campaign: each draw builds a NAT path at random in the lab and
# runs the program and the peer tool once behind it. Arguments go to
# `bench/labcampaign.py run` (--runs N --seed S [--jobs J] [--out DIR]); the
# same command with the same seed and out directory resumes a campaign that
# was cut off. Records and the summary land in build-lab/bench/campaign-seedS/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lab-build.sh
exec python3 bench/labcampaign.py run "$@"
