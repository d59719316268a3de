#!/usr/bin/env python3
"""What --diagnose costs: whole JSON runs of the lab build with and without it.

    bench/labdiagnose.py [--runs N] [--jobs J]

For each router case (the responder, which maps; miniupnpd, which answers and
refuses; no daemon, where nothing answers; the responder behind a carrier
NAT, whose mapping the carrier drops; a symmetric NAT without a daemon, where
the ports' pattern is read as well) it runs the program N times with
--diagnose and N times without, each run in a lab of its own, J labs at a
time, and prints the median wall time of the program's run (from its start to
its exit, as labrun.py measures it) and the median detection time
(duration_ms) of each, and what the diagnosis added. The program is
build-lab/tarvo-nat-test (`cmake --preset lab && cmake --build --preset lab`)
or TARVO_LAB_PROGRAM.
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
LAB_PY = os.path.join(REPO, "lab", "net", "lab.py")
LABRUN = os.path.join(REPO, "lab", "e2e", "labrun.py")
PROGRAM = os.environ.get("TARVO_LAB_PROGRAM", os.path.join(REPO, "build-lab", "tarvo-nat-test"))

CASES = (("port-restricted", "responder"), ("port-restricted", "miniupnpd"),
         ("port-restricted", "none"), ("carrier", "responder"), ("symmetric", "none"))


def one_run(index, variant, router, diagnose):
    with tempfile.TemporaryDirectory(prefix="bench-diag-") as out:
        args = ["--json", "--lang", "en"] + (["--diagnose"] if diagnose else [])
        subprocess.run([sys.executable, LAB_PY, "run", "--variant", variant, "--router", router,
                        "--prefix", "bd%d-%d" % (os.getpid() % 10000, index), "--",
                        sys.executable, LABRUN, "--program", PROGRAM, "--out", out,
                        "--sign-in", "--timeout", "200", "--", *args],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=400, check=False)
        with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        with open(os.path.join(out, "stdout"), encoding="utf-8") as f:
            document = json.loads(f.read())
    outcome = document.get("diagnosis", {}).get("mapping", {}).get("outcome")
    return (variant, router, diagnose, summary["duration_s"],
            document["result"]["duration_ms"] / 1000, outcome)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=6)
    arguments = parser.parse_args(argv)
    if not os.access(PROGRAM, os.X_OK):
        print("no program at %s" % PROGRAM, file=sys.stderr)
        return 1
    work = [(variant, router, diagnose) for variant, router in CASES
            for diagnose in (False, True) for _ in range(arguments.runs)]
    results = []
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        futures = [pool.submit(one_run, i, *job) for i, job in enumerate(work)]
        for future in concurrent.futures.as_completed(futures):
            results.append(future.result())
    print("| case | runs | without: run, detection | with: run, detection | added by --diagnose "
          "| mapping |")
    print("|---|---|---|---|---|---|")
    for variant, router in CASES:
        def of(diagnose, column):
            return statistics.median(r[column] for r in results
                                     if r[:3] == (variant, router, diagnose))
        outcomes = sorted({str(r[5]) for r in results if r[:3] == (variant, router, True)})
        # What the diagnosis adds is the run's time less the detection's, with
        # the option and without it.
        added = (of(True, 3) - of(True, 4)) - (of(False, 3) - of(False, 4))
        print("| %s, %s | %d | %.2f s, %.2f s | %.2f s, %.2f s | %.2f s | %s |"
              % (variant, router, arguments.runs, of(False, 3), of(False, 4), of(True, 3),
                 of(True, 4), added, ", ".join(outcomes)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
