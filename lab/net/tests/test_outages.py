"""Outages of the wire, seen by a steady stream of real datagrams.

A client sends a numbered datagram every 20 ms to an echo on the
never-contacted host, which sends each one back 250 ms after it came, so
that traffic crosses the wire both ways at every moment, also while the
other direction is out. Both ends note the time of every datagram; with the
outages that the lab recorded (DIR/outages.jsonl) each datagram's passage
through the wire is bounded in time, on each way it took:

- outwards between the client's send and the echo's receipt, inwards
  between the echo's send and the client's receipt, when it got through;
- no sooner than its send, when it was lost.

Then, for every direction in outage: nothing got through while an outage
surely lasted, nothing was lost that an outage does not explain (no
independent loss is set), and every outage within the stream took
datagrams; and in a direction without outages nothing was lost at all. The
outages must also be the seed's: their lengths as drawn, no gap shorter
than drawn. A TCP connection opened during an outage gets through only
after it.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import unittest

import labfixture

sys.path.insert(0, os.path.dirname(labfixture.LAB_PY))
import outages  # noqa: E402  (the seed's plan of outages)

OUTAGEPROBE = os.path.join(labfixture.TESTS_DIR, "outageprobe.py")
LENGTH_S = [0.5, 1.5]
GAP_S = [1.0, 2.0]
STREAM_S = 14
HOLD_MS = 250
# How long after its sender's time stamp a lost datagram may still have
# reached the wire: a datagram passes the lab's namespaces within the send
# call, or soon after in the kernel's own thread, far below this.
TRANSIT_S = 0.25
SEEDS = {"out": 11, "in": 12, "both": 13}


def schedule(lab):
    return labfixture.read_json_lines(lab.description["outage_schedule"])


def run_stream(lab):
    """(the client's record, the echo's times, the outages recorded)"""
    echo_at = "%s:40000" % lab.description["uncontacted_host"]
    echo = subprocess.Popen(lab.command("internet", sys.executable, OUTAGEPROBE, "echo",
                                        "--bind", echo_at, "--hold-ms", str(HOLD_MS)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        assert labfixture.read_json_line(echo.stdout)["ready"]
        stream = subprocess.run(lab.command("client", sys.executable, OUTAGEPROBE, "stream",
                                            "--to", echo_at, "--seconds", str(STREAM_S)),
                                capture_output=True, text=True,
                                timeout=labfixture.COMMAND_TIMEOUT_S, check=True)
        times = labfixture.read_json_line(echo.stdout)["times"]
    finally:
        echo.stdout.close()
        echo.wait(30)
    return json.loads(stream.stdout), times, schedule(lab)


def passages(record, times):
    """Per direction, ([(earliest, latest) wire time of each datagram that got
    through], [earliest wire time of each one lost])."""
    through = {"out": [], "in": []}
    lost = {"out": [], "in": []}
    for number, sent in enumerate(record["sent"]):
        echo = times.get(str(number))
        if echo is None:
            lost["out"].append(sent)
            continue
        came, echoed = echo
        through["out"].append((sent, came))
        back = record["echoes"].get(str(number))
        if back is None:
            lost["in"].append(echoed)
        else:
            through["in"].append((echoed, back))
    return through, lost


# The directions that each setting's outages take.
TAKEN = {"out": ("out",), "in": ("in",), "both": ("out", "in")}


class OutageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.labs = {}
        labfixture.start_labs({direction: ("--nat", json.dumps({
            "layers": [{"mapping": "eim-preserving", "filtering": "eif"}],
            "outages": {"direction": direction, "length_s": LENGTH_S, "gap_s": GAP_S,
                        "seed": seed}})) for direction, seed in SEEDS.items()}, cls.labs)
        cls.addClassCleanup(labfixture.close_labs, cls.labs)

    def test_a_steady_stream_loses_what_the_outages_take_and_nothing_else(self):
        with concurrent.futures.ThreadPoolExecutor(len(self.labs)) as pool:
            results = dict(zip(self.labs, pool.map(run_stream, self.labs.values())))
        for setting, (record, times, recorded) in results.items():
            through, lost = passages(record, times)
            stream = (record["sent"][0], record["sent"][-1])
            for direction in ("out", "in"):
                with self.subTest(outages=setting, direction=direction):
                    windows = recorded if direction in TAKEN[setting] else []
                    if not windows:
                        self.assertEqual(lost[direction], [], "lost where no outage is")
                        self.assertGreater(len(through[direction]), 0)
                        continue
                    self.check_outages(windows, through[direction], lost[direction], stream)

    def check_outages(self, windows, through, lost, stream):
        def explains(outage, lost_at):
            u = outage["uncertainty_s"]
            return outage["start_monotonic"] - u - TRANSIT_S <= lost_at \
                <= outage["end_monotonic"] + u

        for earliest, latest in through:
            for outage in windows:
                u = outage["uncertainty_s"]
                self.assertFalse(outage["start_monotonic"] + u <= earliest
                                 and latest <= outage["end_monotonic"] - u,
                                 "a datagram got through during outage %s" % outage)
        unexplained = [at for at in lost if not any(explains(o, at) for o in windows)]
        self.assertEqual(len(unexplained), 0, "lost outside every outage, sent at %s (the "
                         "stream began at %.3f; outages %s)" % (unexplained[:5], stream[0],
                                                                windows))
        inside = [o for o in windows if stream[0] < o["start_monotonic"]
                  and o["end_monotonic"] < stream[1]]
        # 14 s of stream hold at least three whole outages of these lengths
        # and gaps; two leave room for a slow start.
        self.assertGreaterEqual(len(inside), 2)
        for outage in inside:
            self.assertTrue(any(explains(outage, at) for at in lost),
                            "outage %s took nothing" % outage)

    def test_the_outages_are_the_seeds(self):
        for setting, lab in self.labs.items():
            with self.subTest(outages=setting):
                recorded = schedule(lab)
                self.assertGreater(len(recorded), 0)
                with open(os.path.join(lab.run_dir, "outages.ready"), encoding="utf-8") as f:
                    started = json.load(f)["started_monotonic"]
                planned = outages.plan(SEEDS[setting], LENGTH_S, GAP_S)
                previous_end = started
                for outage, (gap, length) in zip(recorded, planned):
                    self.assertEqual(outage["length_s"], length)
                    # The lab may start inside an outage, which then has only
                    # the rest of its length.
                    self.assertTrue(LENGTH_S[0] <= length <= LENGTH_S[1]
                                    or gap == 0 and outage["outage"] == 0 and length > 0)
                    self.assertAlmostEqual(outage["end_monotonic"] - outage["start_monotonic"],
                                           length, places=5)
                    self.assertGreaterEqual(outage["start_monotonic"] - previous_end, gap)
                    previous_end = outage["end_monotonic"]
                self.assertEqual(sorted(recorded[0]["interfaces"]),
                                 sorted({"out": ["inner"], "in": ["outer"],
                                         "both": ["inner", "outer"]}[setting]))

    def test_tcp_gets_through_only_after_the_outage(self):
        # Inwards only: the client's SYN gets out, the answer does not.
        lab = self.labs["in"]
        api = "%s:443" % lab.description["api_base_url"].split("//")[1]
        result = subprocess.run(lab.command("client", sys.executable, OUTAGEPROBE, "connect",
                                            "--schedule", lab.description["outage_schedule"],
                                            "--to", api, "--outages", "3"),
                                capture_output=True, text=True,
                                timeout=labfixture.COMMAND_TIMEOUT_S, check=True)
        attempts = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(attempts), 3)
        judged = 0
        for attempt in attempts:
            outage = attempt["outage"]
            end = outage["end_monotonic"] - outage["uncertainty_s"]
            self.assertIn("connected", attempt, attempt)
            # Only an attempt that started while the outage lasted tells.
            if attempt["started"] < end:
                judged += 1
                self.assertGreaterEqual(attempt["connected"], end, attempt)
        self.assertGreater(judged, 0, "no attempt started during its outage")


if __name__ == "__main__":
    unittest.main()
