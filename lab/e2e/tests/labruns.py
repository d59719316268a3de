"""Whole runs of the lab build of the program, each in a lab of its own.

A LabRun starts `lab.py run --variant V -- labrun.py ...` at once and is
collected later, so that the labs of several runs are up side by side and a
suite waits about as long as its slowest run. The program is taken from
TARVO_LAB_PROGRAM (default build-lab/tarvo-nat-test, from `cmake --preset lab
&& cmake --build --preset lab`).

Where network namespaces cannot be created at all (lab.py exits with 4) the
run's tests skip with lab.py's reason; under CI=true that fails them instead.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
E2E_DIR = os.path.dirname(TESTS_DIR)
LAB_DIR = os.path.dirname(E2E_DIR)
REPO = os.path.dirname(LAB_DIR)
LABRUN = os.path.join(E2E_DIR, "labrun.py")

sys.path.insert(0, os.path.join(LAB_DIR, "net", "tests"))
from labfixture import LAB_PY, NO_NAMESPACES, skip_or_fail, unique_prefix  # noqa: E402
import common  # noqa: E402  (on the path through labfixture)
from common import mapping_kind  # noqa: E402,F401  (for the suites)

PROGRAM = os.environ.get("TARVO_LAB_PROGRAM",
                         os.path.join(REPO, "build-lab", "tarvo-nat-test"))
# How long a run may take before the program is killed: far above the slowest
# run (about 35 s with every run of the suite at once, 120 s with four suites
# at once beside a CPU load), and still short of forever; and how long the
# test waits for lab.py, which also sets the lab up and takes it down.
PROGRAM_TIMEOUT_S = 300
RUN_TIMEOUT_S = PROGRAM_TIMEOUT_S + 100
LAB_SETUP_FAILED = 3
ANSI_SEQUENCE = re.compile(r"\x1b\[[0-9;]*[mK]")


def check_program():
    if not os.access(PROGRAM, os.X_OK):
        raise AssertionError("no program at %s: build it with `cmake --preset lab && cmake "
                             "--build --preset lab`, or name it in TARVO_LAB_PROGRAM" % PROGRAM)


class LabRun:
    """One program run inside a lab, started on creation."""

    def __init__(self, variant, program_args, harness_args=(), lab_args=()):
        self.variant = variant
        self.out = tempfile.mkdtemp(prefix="e2e-%s-" % variant)
        self._summary = None
        with open(os.path.join(self.out, "lab.log"), "wb") as log:
            self.process = subprocess.Popen(
                [sys.executable, LAB_PY, "run", "--variant", variant,
                 "--prefix", unique_prefix(), *lab_args, "--",
                 sys.executable, LABRUN, "--program", os.path.abspath(PROGRAM),
                 "--out", self.out, "--timeout", str(PROGRAM_TIMEOUT_S), *harness_args,
                 "--", *program_args],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def summary(self):
        """Waits for the run; its summary.json, or a skip where the lab cannot exist."""
        if self._summary is None:
            try:
                status = self.process.wait(RUN_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.stop()
                raise AssertionError("the %s run did not end within %d s"
                                     % (self.variant, RUN_TIMEOUT_S)) from None
            log = self.text("lab.log")
            if status == NO_NAMESPACES:
                skip_or_fail(log.strip())
            try:
                with open(os.path.join(self.out, "summary.json"), encoding="utf-8") as f:
                    self._summary = json.load(f)
            except FileNotFoundError:
                raise AssertionError("the %s run left no summary (status %d): %s"
                                     % (self.variant, status, log)) from None
        return self._summary

    def text(self, name):
        """A file of the run directory as text: "stdout", "stderr", "lab.log"."""
        with open(os.path.join(self.out, name), encoding="utf-8", errors="replace",
                  newline="") as f:
            return f.read()

    def screen_lines(self):
        """Standard output as a terminal shows it: without colour codes and line
        erases, and of a line rewritten after carriage returns only its last text."""
        text = ANSI_SEQUENCE.sub("", self.text("stdout"))
        return [line.rsplit("\r", 1)[-1] for line in text.split("\n")]

    def stop(self):
        # lab.py passes SIGTERM on to the run and takes its lab down.
        common.stop(self.process, 30)

    def close(self):
        self.stop()
        shutil.rmtree(self.out, ignore_errors=True)


def requested_paths(summary):
    return [request["path"] for request in summary["requests"]]


class LabRunTestCase(unittest.TestCase):
    maxDiff = None

    def assertStoredReport(self, summary, url, expected):
        """The stand-in holds, under the report URL that the program printed, a
        report with the expected members (and the client's fixed OS text)."""
        [stored] = summary["reports"]
        self.assertEqual(stored["url"], url)
        self.assertEqual(stored["status"], 200, stored)
        data = stored["data"]
        self.assertEqual(data["report_code"], re.search(r"/nat-report/([^?]+)", url).group(1))
        self.assertEqual({key: data.get(key) for key in expected}, expected)
        self.assertEqual(data["client_os"], "linux/amd64")
