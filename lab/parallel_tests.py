#!/usr/bin/env python3
"""The tests of a folder as `python3 -m unittest discover -s DIR` runs them,
in groups side by side, each group in a process of its own.

    python3 lab/parallel_tests.py [--jobs N] DIR

Most of what the lab's tests take is waiting: for a NAT's timer to lapse, for
a window in which nothing may arrive, for a whole run of the program. Groups
that wait side by side take about as long as the longest of them. A group is
a test module when it has module fixtures (its labs are set up once for all
of its classes), and otherwise a test class, with its class fixtures. Each
group's output is printed whole once the group has ended, then one total. The
exit status is 1 when any test failed or any group did not end cleanly, as
unittest's own.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

# Groups side by side. The network lab's groups wait far more than they
# compute: four at once keep two cores less than half busy, and pass beside
# a CPU hog on each core.
DEFAULT_JOBS = 4
# How unittest names a test module that it could not import.
FAILED_TO_LOAD = "unittest.loader._FailedTest."


def groups_of(start_dir):
    """The names that unittest loads for each group, in the order found."""
    suite = unittest.TestLoader().discover(start_dir, top_level_dir=start_dir)
    names = []
    for test in iterate(suite):
        module_name = type(test).__module__
        module = sys.modules.get(module_name)
        if test.id().startswith(FAILED_TO_LOAD):
            # Named by the module that failed to load, which its group loads again.
            name = test.id()[len(FAILED_TO_LOAD):]
        elif hasattr(module, "setUpModule") or hasattr(module, "tearDownModule"):
            name = module_name
        else:
            name = "%s.%s" % (module_name, type(test).__qualname__)
        if name not in names:
            names.append(name)
    # Modules with fixtures first: each sets up several labs and keeps them
    # for all of its classes, so they tend to take longest.
    return sorted(names, key=lambda name: "." in name)


def iterate(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iterate(item)
        else:
            yield item


def run_group(start_dir, name, environment):
    """Runs one group in a process of its own; (name, output, counts, seconds)."""
    started = time.monotonic()
    with tempfile.NamedTemporaryFile("r", suffix=".json") as counts_file:
        result = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--group", name,
             "--counts", counts_file.name, start_dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=environment, check=False)
        try:
            counts = json.load(counts_file)
        except ValueError:
            counts = None
    if result.returncode != 0 and counts is not None and counts["ok"]:
        counts = None  # it ended uncleanly after its tests
    return name, result.stdout.decode("utf-8", "replace"), counts, time.monotonic() - started


def run_in_groups(start_dir, jobs):
    names = groups_of(start_dir)
    started = time.monotonic()
    total = {"run": 0, "failures": 0, "errors": 0, "skipped": 0}
    broken = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(run_group, start_dir, name, os.environ.copy()) for name in names]
        for future in concurrent.futures.as_completed(futures):
            name, output, counts, seconds = future.result()
            print("-- %s (%.1f s)" % (name, seconds), file=sys.stderr)
            sys.stderr.write(output)
            sys.stderr.flush()
            if counts is None:
                broken.append(name)
                continue
            for key in total:
                total[key] += counts[key]
    print("=" * 70, file=sys.stderr)
    print("Ran %d tests in %.3fs, in %d groups side by side (%d at once)"
          % (total["run"], time.monotonic() - started, len(names), jobs), file=sys.stderr)
    problems = ["%s=%d" % (key, total[key]) for key in ("failures", "errors") if total[key]]
    if broken:
        problems.append("groups that did not end cleanly=%d (%s)" % (len(broken),
                                                                   ", ".join(broken)))
    skipped = " (skipped=%d)" % total["skipped"] if total["skipped"] else ""
    print("FAILED (%s)%s" % (", ".join(problems), skipped) if problems else "OK" + skipped,
          file=sys.stderr)
    return 1 if problems else 0


def run_one_group(start_dir, name, counts_path):
    """In the group's own process: its tests, as discover would run them."""
    sys.path.insert(0, os.path.abspath(start_dir))
    suite = unittest.TestLoader().loadTestsFromName(name)
    result = unittest.TextTestRunner(stream=sys.stdout).run(suite)
    with open(counts_path, "w", encoding="utf-8") as f:
        json.dump({"run": result.testsRun, "failures": len(result.failures),
                   "errors": len(result.errors), "skipped": len(result.skipped),
                   "ok": result.wasSuccessful()}, f)
    return 0 if result.wasSuccessful() else 1


def main(argv):
    parser = argparse.ArgumentParser(prog="parallel_tests.py", description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=DEFAULT_JOBS, help="groups at once")
    parser.add_argument("--group", help=argparse.SUPPRESS)
    parser.add_argument("--counts", help=argparse.SUPPRESS)
    parser.add_argument("start_dir", metavar="DIR")
    arguments = parser.parse_args(argv)
    if arguments.group is not None:
        return run_one_group(arguments.start_dir, arguments.group, arguments.counts)
    if arguments.jobs < 1:
        parser.error("--jobs must be at least 1")
    return run_in_groups(arguments.start_dir, arguments.jobs)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
