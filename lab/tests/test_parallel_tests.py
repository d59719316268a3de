"""parallel_tests.py on a folder of small tests: its total and exit status
are unittest's own, and its groups are the classes, or the module where the
module has fixtures."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "parallel_tests.py")

# Each test notes the process it ran in, by its class.
NOTE = """
import os, unittest
def note(test):
    with open(os.path.join(os.environ["NOTES"], type(test).__name__), "a") as f:
        f.write("%d\\n" % os.getpid())
"""

PASSING = {
    "test_plain.py": NOTE + """
class First(unittest.TestCase):
    def test_one(self): note(self)
    def test_two(self): note(self)
class Second(unittest.TestCase):
    def test_one(self): note(self)
    @unittest.skip("not here")
    def test_skipped(self): pass
""",
    "test_fixtures.py": NOTE + """
def setUpModule():
    with open(os.path.join(os.environ["NOTES"], "setUpModule"), "a") as f:
        f.write("%d\\n" % os.getpid())
class Third(unittest.TestCase):
    def test_one(self): note(self)
class Fourth(unittest.TestCase):
    def test_one(self): note(self)
""",
}

FAILING = {
    "test_failing.py": """
import unittest
class Failing(unittest.TestCase):
    def test_fails(self): self.assertEqual(1, 2)
    def test_raises(self): raise RuntimeError("broken")
    def test_passes(self): pass
""",
    "test_unloadable.py": "import a_module_that_is_not_there\n",
}


class ParallelTestsTest(unittest.TestCase):
    def run_folder(self, files):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        notes = os.path.join(folder.name, "notes")
        os.mkdir(notes)
        for name, text in files.items():
            with open(os.path.join(folder.name, name), "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))
        result = subprocess.run([sys.executable, RUNNER, "--jobs", "3", folder.name],
                                capture_output=True, text=True, timeout=60, check=False,
                                env=dict(os.environ, NOTES=notes))
        pids = {}
        for name in os.listdir(notes):
            with open(os.path.join(notes, name), encoding="utf-8") as f:
                pids[name] = f.read().split()
        return result, pids

    def test_passing_tests_in_their_groups(self):
        result, pids = self.run_folder(PASSING)
        self.assertEqual(result.returncode, 0, result.stderr)
        last_lines = result.stderr.splitlines()[-2:]
        self.assertRegex(last_lines[0], r"^Ran 6 tests in [0-9.]+s, in 3 groups side by side")
        self.assertEqual(last_lines[1], "OK (skipped=1)")
        # A class without module fixtures is a group of its own; a module
        # with them is one group, its fixture run once.
        self.assertEqual(len(set(pids["First"])), 1)
        self.assertNotEqual(set(pids["First"]), set(pids["Second"]))
        self.assertEqual(len(pids["setUpModule"]), 1)
        self.assertEqual(set(pids["Third"]), set(pids["setUpModule"]))
        self.assertEqual(set(pids["Fourth"]), set(pids["setUpModule"]))

    def test_failures_errors_and_a_module_that_cannot_load_fail_the_run(self):
        result, _ = self.run_folder(dict(PASSING, **FAILING))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("AssertionError: 1 != 2", result.stderr)
        self.assertIn("a_module_that_is_not_there", result.stderr)
        last_lines = result.stderr.splitlines()[-2:]
        self.assertRegex(last_lines[0], r"^Ran 10 tests in [0-9.]+s, in 5 groups side by side")
        self.assertEqual(last_lines[1], "FAILED (failures=1, errors=2) (skipped=1)")


if __name__ == "__main__":
    unittest.main()
