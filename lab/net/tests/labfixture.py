"""Labs for the tests: lab.py up/exec/down as a script would use them.

A machine where network namespaces cannot be created makes lab.py exit with
status 4; the tests then skip with its reason, except under CI=true, where
such a machine is a fault.
"""

import concurrent.futures
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
LAB_PY = os.path.join(os.path.dirname(TESTS_DIR), "lab.py")
LAB_DIR = os.path.dirname(os.path.dirname(TESTS_DIR))
STANDIN_DIR = os.path.join(LAB_DIR, "standin")

sys.path.insert(0, LAB_DIR)
# For the tests that use this module too.
from common import mapping_kind, read_json_lines, write_atomically  # noqa: E402,F401
NETPROBE = os.path.join(TESTS_DIR, "netprobe.py")
NO_NAMESPACES = 4
COMMAND_TIMEOUT_S = 120

_numbers = itertools.count(1)


def unique_prefix():
    """Namespace names of their own for each lab, also across parallel runs."""
    return "tt%d-%d" % (os.getpid(), next(_numbers))


def skip_or_fail(reason):
    if os.environ.get("CI") == "true":
        raise AssertionError("the network lab must work in CI: " + reason)
    raise unittest.SkipTest(reason)


def namespaces_with_prefix(prefix):
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                             check=False).stdout
    return [line.split()[0] for line in listing.splitlines()
            if line.split() and line.split()[0].startswith(prefix + "-")]


def process_alive(pid):
    """True for a running process; a zombie has left its namespaces and counts as gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


class Lab:
    """A lab brought up with `lab.py up` in a temporary run directory: a
    --variant preset with its options, or a path with variant None and
    "--nat", JSON among the options."""

    def __init__(self, variant, *options):
        self._temp = tempfile.TemporaryDirectory(prefix="lab-test-")
        self.run_dir = self._temp.name
        self.prefix = unique_prefix()
        started = time.monotonic()
        result = subprocess.run(
            [sys.executable, LAB_PY, "up", "--run-dir", self.run_dir,
             *(["--variant", variant] if variant else []), "--prefix", self.prefix, *options],
            capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S, check=False)
        self.setup_s = time.monotonic() - started
        if result.returncode == NO_NAMESPACES:
            self._temp.cleanup()
            skip_or_fail(result.stderr.strip())
        if result.returncode != 0:
            self._temp.cleanup()
            raise AssertionError("lab.py up failed (%d): %s" % (result.returncode, result.stderr))
        with open(os.path.join(self.run_dir, "lab.json"), encoding="utf-8") as f:
            self.description = json.load(f)

    def command(self, netns, *command):
        return [sys.executable, LAB_PY, "exec", "--run-dir", self.run_dir, "--netns", netns,
                "--", *command]

    def probe_command(self, netns, *arguments):
        return self.command(netns, sys.executable, NETPROBE, *arguments)

    def probe(self, netns, *arguments, stdin_text=None):
        """Runs netprobe.py in a namespace; returns its JSON lines."""
        result = subprocess.run(self.probe_command(netns, *arguments), input=stdin_text,
                                capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S,
                                check=False)
        if result.returncode != 0:
            raise AssertionError("netprobe %s failed: %s" % (arguments[0], result.stderr))
        return [json.loads(line) for line in result.stdout.splitlines()]

    def start_probe(self, netns, *arguments):
        return subprocess.Popen(self.probe_command(netns, *arguments), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

    def down(self):
        """Takes the lab down; returns (exit status, standard error, seconds)."""
        started = time.monotonic()
        result = subprocess.run([sys.executable, LAB_PY, "down", "--run-dir", self.run_dir],
                                capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S,
                                check=False)
        return result.returncode, result.stderr, time.monotonic() - started

    def close(self):
        self.down()
        shutil.rmtree(self.run_dir, ignore_errors=True)
        self._temp.cleanup()



def start_labs(cases, labs):
    """Brings up a Lab for each of `cases` (name: lab.py options) side by side
    into `labs`; when any cannot come up, takes the others down again and
    raises what the first one raised (a skip, or a failure under CI=true)."""
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        futures = {name: pool.submit(Lab, None, *options) for name, options in cases.items()}
        problem = None
        for name, future in futures.items():
            try:
                labs[name] = future.result()
            except (AssertionError, unittest.SkipTest) as error:
                problem = problem or error
    if problem is not None:
        close_labs(labs)
        raise problem


def close_labs(labs):
    """Takes the labs of start_labs down, side by side."""
    with concurrent.futures.ThreadPoolExecutor(max(1, len(labs))) as pool:
        list(pool.map(lambda lab: lab.close(), labs.values()))
    labs.clear()


def link_peers(namespace):
    """Each link of a namespace but lo, with the namespace that its other end
    is in (None for one that leads nowhere the namespace can name)."""
    links = json.loads(subprocess.run(["ip", "-j", "-n", namespace, "link", "show"],
                                      capture_output=True, text=True, check=True).stdout)
    peers = {}
    for line in subprocess.run(["ip", "-n", namespace, "netns", "list-id"],
                               capture_output=True, text=True, check=True).stdout.splitlines():
        words = line.replace(")", "").split()  # "nsid 0 (iproute2 netns name: NAME)"
        peers[int(words[1])] = words[-1]
    return {link["ifname"]: peers.get(link.get("link_netnsid"))
            for link in links if link["ifname"] != "lo"}


def wait_until_probes_sent(description, markers, copies):
    """True once the stand-in of the lab `description` has logged every
    datagram (`copies` per order) of the probe orders with these markers; it
    logs each one just before sending it. False after COMMAND_TIMEOUT_S."""
    log = os.path.join(description["standin_run_dir"], "udp.jsonl")
    deadline = time.monotonic() + COMMAND_TIMEOUT_S
    while True:
        sent = read_json_lines(log)
        if all(sum(1 for event in sent if event.get("kind") == "probe"
                   and event.get("marker") == marker) >= copies for marker in markers):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def read_json_line(stream):
    line = stream.readline()
    if not line:
        raise AssertionError("the probe ended without an answer")
    return json.loads(line)


class Probe:
    """A netprobe session in one namespace of the lab, steered line by line."""

    def __init__(self, lab, netns):
        self.process = lab.start_probe(netns, "session")
        self.local_port = read_json_line(self.process.stdout)["local_port"]

    def __call__(self, *words):
        self.process.stdin.write(" ".join(str(word) for word in words) + "\n")
        self.process.stdin.flush()
        return read_json_line(self.process.stdout)

    def close(self):
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.wait(30)
