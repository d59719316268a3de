"""A fixed slice of the randomized campaign (bench/labcampaign.py) in the test command.

Six draws of seed SEED, which between them touch every dimension of the
campaign: one and two NAT layers, every mapping and filtering kind (the
pooled one too), a port step above 1, the shortest lifetimes, loss each way,
outages one way and both ways, delay, jitter, reordering, duplication, the
host firewall, paths of all four levels, every kind of router, ports
preserved, sequential and random, and hairpinning that works and that does
not. Each
draw runs the lab build of the program once (under --diagnose) behind its
own lab (four labs side by side, about a minute here). The test fails
on any wrong verdict or diagnosis, on any failure of a draw without loss
(of either kind), and on a failure under loss that loss does not explain.

The program comes from TARVO_LAB_PROGRAM (default build-lab/tarvo-nat-test).
Where network namespaces cannot be created the test skips, and fails under
CI=true, as the other lab tests do.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(TESTS_DIR)))
CAMPAIGN = os.path.join(REPO, "bench", "labcampaign.py")
sys.path.insert(0, os.path.join(REPO, "bench"))
sys.path.insert(0, os.path.join(REPO, "lab", "net", "tests"))
import labcampaign  # noqa: E402
import natpath  # noqa: E402  (put on the path by labcampaign)
from labfixture import NO_NAMESPACES, skip_or_fail  # noqa: E402

PROGRAM = os.environ.get("TARVO_LAB_PROGRAM",
                         os.path.join(REPO, "build-lab", "tarvo-nat-test"))
# Found with `bench/labcampaign.py find-slice --runs 6 --tries 200000`: the
# first six draws touch every dimension, and four of them have loss, of
# either kind (none below 200,000 has fewer, once the outages came: the one
# way and the both ways among them, one where a marker is due). They have
# outages both ways on a full cone, outwards on a restricted cone and
# inwards on a pool; no router daemon on one layer, miniupnpd on one layer
# and on two, the responder on a full cone under loss (reachable, or
# undecided) and on a pool under loss.
SEED = 120540
DRAWS = 6
# Far above the slowest draw, and still short of forever.
CAMPAIGN_TIMEOUT_S = 900


class CampaignSliceTest(unittest.TestCase):
    def test_the_slice_touches_every_dimension(self):
        draws = [labcampaign.draw(SEED, index) for index in range(DRAWS)]
        self.assertEqual(labcampaign.untouched(draws), [])

    def test_the_campaigns_diagnosis_is_the_whole_runs_one(self):
        """The campaign's rules give, behind each of the whole-run tests' lab
        cases, what those tests see the real program show."""
        # Imported here, so that their test class stays out of this module's.
        sys.path.insert(0, os.path.join(REPO, "lab", "e2e", "tests"))
        import test_diagnose_runs as cases
        for name, shown in cases.CASES.items():
            with self.subTest(case=name):
                path = natpath.preset(shown["variant"], **shown["preset"])
                expected = labcampaign.expected_diagnosis(path, shown["level"], True)
                [outcome] = expected["outcomes"]
                [pattern] = expected["patterns"]
                [hairpin] = expected["hairpins"]
                ports = expected["ports"]
                findings, advice, grade = labcampaign.full_lists(
                    expected, outcome, ports["local_port_kept"], ports["change"], pattern[0],
                    hairpin)
                self.assertEqual(
                    (expected["gateway"], expected["local"], expected["router"],
                     (outcome, expected["protocol"]),
                     (ports["local_port_kept"], ports["change"]) + pattern, hairpin,
                     findings, advice, grade),
                    (shown["gateway"], shown["local"], shown["router"], shown["mapping"],
                     shown["ports"], shown["hairpin"], shown["findings"], shown["advice"],
                     shown["grade"]))

    def test_no_wrong_verdict_and_no_failure_without_loss(self):
        if not os.access(PROGRAM, os.X_OK):
            self.fail("no program at %s: build it with `cmake --preset lab && cmake --build "
                      "--preset lab`, or name it in TARVO_LAB_PROGRAM" % PROGRAM)
        out = tempfile.mkdtemp(prefix="campaign-slice-")
        self.addCleanup(shutil.rmtree, out, True)
        run = subprocess.run([sys.executable, CAMPAIGN, "run", "--runs", str(DRAWS),
                              "--seed", str(SEED), "--jobs", "4", "--out", out,
                              "--program", PROGRAM],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=CAMPAIGN_TIMEOUT_S, check=False)
        records = labcampaign.Records(out).read()
        if any(record.get("lab_status") == NO_NAMESPACES for record in records.values()):
            skip_or_fail(next(record["lab_error"] for record in records.values()
                              if record.get("lab_status") == NO_NAMESPACES))
        self.assertEqual(sorted(records), list(range(DRAWS)), run.stderr[-3000:])
        for index, record in sorted(records.items()):
            with self.subTest(draw=index):
                self.assertNotIn("lab_error", record)
                program = record["program"]
                described = "%s; expected %s; parameters %s" % (
                    program["detail"], record["expected"], json.dumps(record["parameters"]))
                self.assertNotEqual(program["outcome"], "wrong", described)
                diagnosis = record["diagnosis"]
                diagnosed = "%s; expected %s" % (diagnosis["detail"], diagnosis["expected"])
                self.assertNotEqual(diagnosis["outcome"], "wrong", diagnosed)
                if labcampaign.lossless(record["parameters"]):
                    self.assertEqual(program["outcome"], "right", described)
                    self.assertEqual(diagnosis["outcome"], "right", diagnosed)
                else:
                    self.assertTrue(program["explained"], described)
                    self.assertTrue(diagnosis["explained"], diagnosed)
        # The outage draws run for half a minute and more between them, with
        # gaps of 8 s at most: their programs must have met outages.
        met = [record.get("outages_met") for record in records.values()
               if labcampaign.outage_direction(record["parameters"]) != "none"]
        self.assertNotIn(None, met, "an outage draw's lab had no schedule of outages")
        self.assertGreater(sum(len(outages) for outages in met), 0)
        self.assertEqual(run.returncode, 0, run.stdout[-3000:])


if __name__ == "__main__":
    unittest.main()
