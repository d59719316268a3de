#!/usr/bin/env python3
"""Outages of the wire: spells in which every packet of a direction is lost.

    python3 lab/net/outages.py --seed N --length MIN MAX --gap MIN MAX
        --interface NAME [--interface NAME] [--set "ip wire outage"]
        --schedule FILE --ready-file F

Run in the wire's namespace, whose nft set (`--set`, of type ifname with
timeouts) is matched by a rule that drops every packet coming in on an
interface in it (natpath.wire_ruleset). After a gap drawn evenly from
[MIN, MAX] of --gap, an outage begins: each --interface goes into the set
with the outage's length, drawn evenly from --length, as its timeout, so
that the kernel itself ends the outage on time; the next gap counts from
there. The start itself falls at a moment drawn evenly from the outages' own
course, as a program starts at any moment of a link's fades: inside an
outage as often as outages take the time, and then for what is left of it,
else for what is left of a gap. Gaps and lengths come from one random
stream seeded with N, so a seed always gives the same outages; only their
start times depend on when the machine lets this program run, and those are
what FILE records.

It writes F (atomically, JSON: pid, seed, the ranges, and `started_monotonic`
and `started_wall`, from which the first gap counts) once it runs, then
appends a JSON line to FILE when each outage begins:

    {"outage": 0, "interfaces": ["outer"], "length_s": 1.234,
     "start_monotonic": 812.5, "end_monotonic": 813.734,
     "start_wall": 1767225600.1, "end_wall": 1767225601.334,
     "uncertainty_s": 0.012}

The outage really began and ended within uncertainty_s of the start and end
given (the time the nft command took, plus the kernel's clock tick); the
monotonic times are CLOCK_MONOTONIC, which every namespace of the lab
shares. SIGTERM or SIGINT removes F and exits with status 0 (an outage under
way runs to its end). A failure prints one line on standard error and exits
with status 1.
"""

import argparse
import json
import math
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from common import remove_quietly, write_atomically  # noqa: E402

# The kernel counts an element's timeout in jiffies; 10 ms covers a tick at
# any HZ from 100 up.
CLOCK_TICK_S = 0.01
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


class Failure(Exception):
    """A failure reported as one line on standard error."""


def plan(seed, length_s, gap_s):
    """The outages of a seed, without end: (gap before it, its length) in
    seconds, the length in whole milliseconds as the kernel holds it. The
    first may have no gap before it and only the rest of a length, or only
    the rest of a gap."""
    rng = random.Random(seed)
    mean_length, mean_gap = sum(length_s) / 2, sum(gap_s) / 2
    if rng.random() < mean_length / (mean_length + mean_gap):
        gap, length = 0.0, rng.random() * spell_met(rng, length_s)
    else:
        gap, length = rng.random() * spell_met(rng, gap_s), rng.uniform(*length_s)
    while True:
        yield gap, max(0.001, round(length, 3))
        gap, length = rng.uniform(*gap_s), rng.uniform(*length_s)


def spell_met(rng, bounds):
    """The length of the spell that a moment drawn evenly in time falls in:
    a long one is met as much more often as it is longer (the density grows
    with the length, l / ((b² − a²) / 2) on [a, b])."""
    low, high = bounds
    return math.sqrt(low * low + rng.random() * (high * high - low * low))


def add_command(set_name, interfaces, length):
    elements = ", ".join('"%s" timeout %dms' % (name, round(length * 1000))
                         for name in interfaces)
    return ["nft", "add", "element"] + set_name.split() + ["{ %s }" % elements]


def unblock_in_child():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def begin(set_name, interfaces, length):
    """Starts one outage; (monotonic, wall) before, and monotonic after the
    set took its elements."""
    before, wall = time.monotonic(), time.time()
    result = subprocess.run(add_command(set_name, interfaces, length), capture_output=True,
                            text=True, check=False, preexec_fn=unblock_in_child)
    after = time.monotonic()
    if result.returncode != 0:
        message = (result.stderr.strip() or "status %d" % result.returncode).splitlines()[0]
        raise Failure("nft add element: %s" % message)
    return before, wall, after


def run(arguments):
    # The stop signals are taken only while waiting, so that a stop never
    # cuts an outage's record in half.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    started, started_wall = time.monotonic(), time.time()
    try:
        write_atomically(arguments.ready_file, json.dumps({
            "pid": os.getpid(), "seed": arguments.seed, "length_s": arguments.length,
            "gap_s": arguments.gap, "interfaces": arguments.interface,
            "started_monotonic": started, "started_wall": started_wall}) + "\n")
    except OSError as error:
        raise Failure("cannot write %s: %s" % (arguments.ready_file, error.strerror)) from error
    try:
        with open(arguments.schedule, "a", encoding="utf-8") as schedule:
            next_start = started
            for index, (gap, length) in enumerate(plan(arguments.seed, arguments.length,
                                                       arguments.gap)):
                next_start += gap
                wait_s = next_start - time.monotonic()
                if wait_s > 0 and signal.sigtimedwait(STOP_SIGNALS, wait_s) is not None:
                    return
                if signal.sigpending() & STOP_SIGNALS:
                    return
                before, wall, after = begin(arguments.set, arguments.interface, length)
                uncertainty = after - before + CLOCK_TICK_S
                schedule.write(json.dumps({
                    "outage": index, "interfaces": arguments.interface, "length_s": length,
                    "start_monotonic": round(before, 6), "end_monotonic": round(before + length, 6),
                    "start_wall": round(wall, 6), "end_wall": round(wall + length, 6),
                    "uncertainty_s": round(uncertainty, 6)}) + "\n")
                schedule.flush()
                # The next gap counts from the outage's end at the latest.
                next_start = after + length
    except OSError as error:
        raise Failure("cannot write %s: %s" % (arguments.schedule, error.strerror)) from error
    finally:
        remove_quietly(arguments.ready_file)


def seconds_range(parser, option, values):
    low, high = values
    if not 0 < low <= high:
        parser.error("%s takes MIN MAX with 0 < MIN <= MAX" % option)
    return [low, high]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Outages of the wire: every packet of a "
                                                 "direction lost for a while.")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--length", type=float, nargs=2, required=True, metavar=("MIN", "MAX"),
                        help="seconds an outage lasts, drawn evenly")
    parser.add_argument("--gap", type=float, nargs=2, required=True, metavar=("MIN", "MAX"),
                        help="seconds between two outages, drawn evenly")
    parser.add_argument("--interface", action="append", required=True,
                        help="an interface whose incoming packets an outage takes")
    parser.add_argument("--set", default="ip wire outage",
                        help="the nft set of those interfaces (family, table, set)")
    parser.add_argument("--schedule", required=True, help="a JSON line per outage goes here")
    parser.add_argument("--ready-file", required=True, help="written once it runs")
    arguments = parser.parse_args(argv)
    arguments.length = seconds_range(parser, "--length", arguments.length)
    arguments.gap = seconds_range(parser, "--gap", arguments.gap)
    if len(arguments.set.split()) != 3:
        parser.error("--set takes a family, a table and a set, as one word each")
    return arguments


def main(argv=None):
    arguments = parse_arguments(argv)
    try:
        run(arguments)
    except Failure as error:
        print("outages: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
