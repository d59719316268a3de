"""The diagnosis of the real program behind real routers: whole runs under --diagnose.

Each case of the lab's routers (lab/README.md) runs three times, each run in a
lab of its own and all of them side by side: a JSON run, a terminal run and a
browser run. What each case must show follows from the rules of the NAT layers
(src/diag/layers.h, the manual's DIAGNOSIS section) applied to what the lab
builds there:

- the lab's own responder, which maps for real, on the one-layer lab: the
  router reports the public address, so it is the only NAT, and a mapping
  made through it lets Server B's probe in;
- miniupnpd on the same lab: it answers, but refuses to map on its reserved
  external address (NAT-PMP "network failure", UPnP an empty address), so the
  layers are not known and the mapping fails;
- no router daemon: nothing answers the gateway's protocols;
- the responder behind a carrier NAT: it reports 100.64.0.2, so a carrier NAT
  lies beyond it, and its mapping does not survive that NAT;
- miniupnpd behind the carrier NAT: it refuses as on the one-layer lab;
- a client holding the public address: no NAT on this path (the level is
  that of no filter at all), and with the host's own firewall the level
  describes that firewall.

The one-layer lab numbers its inside from 100.64.0.0/10, as a carrier numbers
the inside of its NAT, so where the router does not report the public address
as its own the rules read the machine as sitting directly behind a carrier
NAT; where the router does, it is the only NAT.
"""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import labruns
from labruns import LabRun, LabRunTestCase

sys.path.insert(0, os.path.join(labruns.LAB_DIR, "net"))
import natpath  # noqa: E402

PUBLIC_IP = "203.0.113.2"
CARRIER_INSIDE = ("100.64.0.1", "100.64.0.2")
HOME = ("192.168.1.1", "192.168.1.2")
NO_NAT = ("203.0.113.1", PUBLIC_IP)
SILENT = [(False, None)] * 3
REFUSING = [(True, None)] * 3
BEHIND_CARRIER = ["machine_behind_carrier_nat", "router_silent", "layers_unknown"]
ASK_ISP = ("ask_isp_for_public_address", "machine_behind_carrier_nat")
LAN_ADDRESSES = ("use_lan_addresses", "no_hairpin")
# The ports of an endpoint-independent mapping that keeps the local port.
KEPT = (True, "none", "not_measured", None)


def case(variant, level, way_out, answers, mapping, ports, hairpin_outcome, findings, advice,
         grade, **preset):
    """A lab case: the variant and its options (natpath.preset's: router,
    step, hairpin), the verdict's level and the expected diagnosis. For each
    protocol in the order nat_pmp, pcp, upnp_igd: whether it answered and the
    external address it reported (None for none); the mapping's outcome and
    protocol; the ports (local port kept, change, pattern, step); the hairpin
    outcome; the findings and the advice (code, basis) in order; the game's
    grade."""
    return {"variant": variant, "preset": dict({"router": "none"}, **preset), "level": level,
            "gateway": way_out[0], "local": way_out[1], "router": answers, "mapping": mapping,
            "ports": ports, "hairpin": hairpin_outcome, "findings": findings, "advice": advice,
            "grade": grade}


CASES = {
    # Hairpinning with an endpoint-independent mapping: each marker comes
    # from the sender's own public endpoint, which the other socket has sent
    # to, so the filter lets the second one in.
    "responder": case(
        "port-restricted", 3, CARRIER_INSIDE, [(True, PUBLIC_IP), (True, None), (True, PUBLIC_IP)],
        ("reachable", "pcp"), KEPT, "reachable",
        ["port_kept", "router_only_nat", "mapping_reachable", "hairpin_works"],
        [("apps_can_map", "mapping_reachable")], "open", router="responder", hairpin=True),
    "miniupnpd": case(
        "port-restricted", 3, CARRIER_INSIDE, REFUSING, ("failed", None), KEPT, "unreachable",
        ["port_kept", "machine_behind_carrier_nat", "router_cannot_forward",
         "router_not_connected", "layers_unknown", "mapping_failed", "no_hairpin"],
        [ASK_ISP, LAN_ADDRESSES], "moderate", router="miniupnpd"),
    "no-router": case(
        "port-restricted", 3, CARRIER_INSIDE, SILENT, ("not_tried", None), KEPT, "unreachable",
        ["port_kept"] + BEHIND_CARRIER + ["no_hairpin"], [ASK_ISP, LAN_ADDRESSES], "moderate"),
    "carrier-responder": case(
        "carrier", 3, HOME, [(True, "100.64.0.2"), (True, None), (True, "100.64.0.2")],
        ("blocked", "pcp"), KEPT, "unreachable",
        ["port_kept", "carrier_nat_beyond_router", "mapping_blocked", "no_hairpin"],
        [("ask_isp_for_public_address", "carrier_nat_beyond_router"), LAN_ADDRESSES],
        "moderate", router="responder"),
    "carrier-miniupnpd": case(
        "carrier", 3, HOME, REFUSING, ("failed", None), KEPT, "unreachable",
        ["port_kept", "router_cannot_forward", "router_not_connected", "layers_unknown",
         "mapping_failed", "no_hairpin"],
        [("enable_port_mapping", "router_cannot_forward"), LAN_ADDRESSES], "moderate",
        router="miniupnpd"),
    "no-nat": case(
        "no-nat", 1, NO_NAT, SILENT, ("not_tried", None), KEPT, "not_tried", ["no_nat"], [],
        "open"),
    "host-firewall": case(
        "no-nat-firewall", 3, NO_NAT, SILENT, ("not_tried", None), KEPT, "not_tried",
        ["no_nat", "firewall_filters"], [("open_firewall", "firewall_filters")], "moderate"),
    "eim-allocated": case(
        "eim-allocated", 3, CARRIER_INSIDE, SILENT, ("not_tried", None),
        (False, "none", "not_measured", None), "reachable",
        ["port_not_kept"] + BEHIND_CARRIER + ["hairpin_works"], [ASK_ISP], "moderate",
        hairpin=True),
    "symmetric": case(
        "symmetric", 4, CARRIER_INSIDE, SILENT, ("not_tried", None),
        (False, "port", "random", None), "unreachable",
        ["port_not_kept"] + BEHIND_CARRIER + ["mapping_port_changes", "ports_random",
                                              "no_hairpin"],
        [ASK_ISP, ("use_relay", "ports_random"), LAN_ADDRESSES], "strict"),
    # A new public endpoint for every flow, hairpinned ones included, which a
    # filter by address and port keeps out.
    "sequential": case(
        "sequential", 4, CARRIER_INSIDE, SILENT, ("not_tried", None),
        (False, "port", "sequential", 3), "unreachable",
        ["port_not_kept"] + BEHIND_CARRIER + ["mapping_port_changes", "ports_sequential",
                                              "no_hairpin"],
        [ASK_ISP, LAN_ADDRESSES], "strict", step=3, hairpin=True),
    # The same through a filter of nothing: the marker from the pool's other
    # address gets in.
    "pooled": case(
        "pooled", 4, CARRIER_INSIDE, SILENT, ("not_tried", None),
        (True, "address", "preserved", None), "reachable",
        ["port_kept"] + BEHIND_CARRIER + ["mapping_address_changes", "ports_preserved",
                                          "hairpin_works"],
        [ASK_ISP, ("one_public_address", "mapping_address_changes")], "strict", hairpin=True),
}
PROTOCOLS = ["nat_pmp", "pcp", "upnp_igd"]

# The lines of the terminal's block for the texts that the cases name, in
# English; the Chinese ones are checked in the program's own tests.
FINDING_LINES = {
    "router_only_nat": "The router's external address is the public address: the router is "
                       "the only NAT",
    "mapping_reachable": "A port mapping makes this machine reachable from anywhere (as level "
                         "1) for apps that use UPnP, NAT-PMP or PCP",
    "no_nat": "No NAT on this path: this machine holds the public address itself",
    "firewall_filters": "A firewall filters unsolicited traffic: the level describes this "
                        "firewall, not a NAT",
}

CHANGE_LINES = {"port": "only the port changed", "address": "the public address changed",
                "address_and_port": "the public address and the port changed"}
PATTERN_LINES = {"preserved": "preserved", "sequential": "sequential, step %d",
                 "random": "random", "no_pattern": "no pattern", "not_measured": "not measured"}
HAIRPIN_LINES = {"reachable": "works", "unreachable": "does not work", "not_known": "not known",
                 "not_tried": "not tried"}
# As the program's own tests fix them.
GRADE_LINES = {"open": "Open: connects with players of every grade",
               "moderate": "Moderate: connects with open and moderate players, not with strict "
                           "ones",
               "strict": "Strict: connects only with open players"}


def fact_lines(expected):
    """The block's lines of the ports, hairpinning and the game, in English."""
    _, change, pattern, step = expected["ports"]
    lines = ["  Port allocation: " + (PATTERN_LINES[pattern] % step if step
                                     else PATTERN_LINES[pattern]),
             "  Hairpinning: " + HAIRPIN_LINES[expected["hairpin"]],
             "  In a game's words: " + GRADE_LINES[expected["grade"]]]
    if change != "none":
        lines.append("  Between the bindings: " + CHANGE_LINES[change])
    return lines


RUNS = {}
LAB_DIRS = {}
# The diagnosis gives the router's protocols one second, as a user's run
# does, so at most this many labs run at once: a machine busy with twenty
# labs at once can keep a router daemon from answering in time.
AT_ONCE = 8


class PooledRun:
    """A LabRun started as soon as fewer than AT_ONCE runs of the pool are
    going, each in the order made."""

    def __init__(self, pool, *args):
        self.run = None
        self.started = threading.Event()
        self.future = pool.submit(self._go, args)

    def _go(self, args):
        try:
            self.run = LabRun(*args)
        finally:
            self.started.set()
        try:
            self.run.process.wait(labruns.RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            pass  # the summary tells of it

    def summary(self):
        self.future.result()
        return self.run.summary()

    def text(self, name):
        self.summary()
        return self.run.text(name)

    def screen_lines(self):
        self.summary()
        return self.run.screen_lines()

    def close(self):
        if not self.future.cancel():
            self.started.wait()
            if self.run is not None:
                self.run.close()


def lab_options(preset):
    """lab.py's options for natpath.preset's."""
    options = ["--router", preset["router"]]
    if preset.get("step") is not None:
        options += ["--step", str(preset["step"])]
    if preset.get("hairpin"):
        options.append("--hairpin")
    return options


def setUpModule():
    labruns.check_program()
    pool = concurrent.futures.ThreadPoolExecutor(AT_ONCE)
    # Registered first, so that it runs last, once every run has been closed.
    unittest.addModuleCleanup(pool.shutdown)
    for name, expected in CASES.items():
        for face, program_args, harness_args in (
                ("json", ["--json", "--lang", "en", "--diagnose"], ["--sign-in"]),
                ("terminal", ["--lang", "en", "--diagnose"], ["--sign-in"]),
                ("gui", ["--gui", "--lang", "en", "--diagnose"], ["--gui", "--sign-in"])):
            lab_args = lab_options(expected["preset"])
            if expected["preset"]["router"] == "responder":
                # Kept, so that the responder's log shows the mapping removed.
                lab_dir = tempfile.mkdtemp(prefix="e2e-diag-lab-")
                unittest.addModuleCleanup(shutil.rmtree, lab_dir, True)
                LAB_DIRS[(name, face)] = lab_dir
                lab_args += ["--run-dir", lab_dir]
            RUNS[(name, face)] = PooledRun(pool, expected["variant"], program_args,
                                           harness_args, lab_args)
            unittest.addModuleCleanup(RUNS[(name, face)].close)
    # Ctrl-C while the proof waits for its marker: behind the carrier NAT the
    # marker never comes, so the proof is still waiting when the mapping is
    # logged and the interrupt is sent.
    lab_dir = tempfile.mkdtemp(prefix="e2e-diag-lab-")
    unittest.addModuleCleanup(shutil.rmtree, lab_dir, True)
    LAB_DIRS[("interrupted", "json")] = lab_dir
    RUNS[("interrupted", "json")] = PooledRun(
        pool, "carrier", ["--json", "--lang", "en", "--diagnose"], ["--sign-in", "--interrupt-on-mapping"],
        ["--router", "responder", "--run-dir", lab_dir])
    unittest.addModuleCleanup(RUNS[("interrupted", "json")].close)


def responder_events(lab_dir):
    records = labruns.common.read_json_lines(os.path.join(lab_dir, "responder", "log.jsonl"))
    return [record for record in records if record.get("event") in ("mapped", "removed")]


class DiagnosisChecks(LabRunTestCase):
    """What the tests below check, without tests of its own."""

    def check_diagnosis(self, diagnosis, expected):
        self.assertEqual(list(diagnosis), ["way_out", "router", "mapping", "ports", "hairpin",
                                           "game", "findings", "advice"])
        way_out = diagnosis["way_out"]
        self.assertIs(way_out["known"], True)
        self.assertEqual(way_out["gateway"], expected["gateway"])
        local, local_port = way_out["local"].rsplit(":", 1)
        self.assertEqual(local, expected["local"])
        self.assertEqual([entry["protocol"] for entry in diagnosis["router"]], PROTOCOLS)
        self.assertEqual([(entry["answered"], entry.get("external_address"))
                          for entry in diagnosis["router"]], expected["router"])
        outcome, protocol = expected["mapping"]
        mapping = diagnosis["mapping"]
        self.assertEqual((mapping["outcome"], mapping.get("protocol")), (outcome, protocol))
        if outcome in ("reachable", "blocked"):
            self.assertLessEqual(mapping["lease_s"], 120)
            self.assertGreaterEqual(mapping["probe_orders"], 1)
        else:
            self.assertEqual(mapping["probe_orders"], 0)
        self.check_ports(diagnosis["ports"], int(local_port), expected)
        hairpin = diagnosis["hairpin"]
        self.assertEqual(hairpin["outcome"], expected["hairpin"])
        # Nothing is lost in the lab without loss: two bindings, and the two
        # attempts that such a path asks for (or one, if it got through).
        if expected["hairpin"] == "not_tried":
            self.assertEqual((hairpin["attempts"], hairpin["bindings"]), (0, 0))
        else:
            self.assertEqual(hairpin["bindings"], 2)
            self.assertIn(hairpin["attempts"], (1, 2) if expected["hairpin"] == "reachable"
                          else (2,))
        self.assertEqual(diagnosis["game"]["grade"], expected["grade"])
        self.assertTrue(diagnosis["game"]["text"])
        self.assertEqual([finding["code"] for finding in diagnosis["findings"]],
                         expected["findings"])
        self.assertEqual([(advice["code"], advice["basis"]) for advice in diagnosis["advice"]],
                         expected["advice"])

    def check_ports(self, ports, local_port, expected):
        kept, change, pattern, step = expected["ports"]
        self.assertEqual((ports.get("local_port_kept"), ports["change"], ports["pattern"],
                          ports.get("step")), (kept, change, pattern, step))
        if pattern == "not_measured":
            self.assertEqual((ports["bindings"], ports["observed"]), (0, []))
            return
        self.assertEqual(ports["bindings"], 5)
        observed = ports["observed"]
        # E1 (and E3 where it differs from it) on the detection socket, then
        # five fresh sockets, each answered.
        firsts = [entry for entry in observed if entry["local_port"] == local_port]
        # Under ADM A's two bindings share E1.
        mapping = natpath.truth(natpath.preset(expected["variant"], **expected["preset"]))
        self.assertEqual(len(firsts), {"ADM": 2, "APDM": 3}[mapping["mapping"]], observed)
        self.assertEqual(observed[:len(firsts)], firsts)
        extras = observed[len(firsts):]
        self.assertEqual(len({entry["local_port"] for entry in extras}), 5, observed)
        self.assertNotIn(None, [entry["mapped"] for entry in observed])
        mapped = [int(entry["mapped"].rsplit(":", 1)[1]) for entry in observed]
        if pattern == "preserved":
            self.assertEqual(mapped, [entry["local_port"] for entry in observed])
        elif pattern == "sequential":
            self.assertEqual(mapped, list(range(mapped[0], mapped[0] + step * len(mapped), step)))

    def check_removed(self, name, face):
        """Every mapping that the run made at the responder was removed by the
        program itself before it ended, not left to its lease."""
        events = responder_events(LAB_DIRS[(name, face)])
        mapped = [event for event in events if event["event"] == "mapped"]
        removed = [event for event in events if event["event"] == "removed"]
        self.assertEqual(len(mapped), 1, events)
        self.assertEqual([event["mapping"] for event in removed],
                         [event["mapping"] for event in mapped], events)
        self.assertNotIn(removed[0]["why"], ("lapsed", "stopped"), events)


class DiagnoseRunTest(DiagnosisChecks):
    def check_json(self, name):
        expected = CASES[name]
        router, level = expected["preset"]["router"], expected["level"]
        run = RUNS[(name, "json")]
        summary = run.summary()
        stdout = run.text("stdout")
        self.assertEqual(summary["exit_status"], 0, stdout + run.text("stderr"))
        document = json.loads(stdout)
        self.assertEqual(list(document), ["success", "result", "diagnosis", "report"])
        self.assertEqual(document["result"]["nat_level"], level)
        # Server A's binding takes the layer's own address, pooled or not.
        self.assertEqual(document["result"]["public_ip"], PUBLIC_IP)
        self.check_diagnosis(document["diagnosis"], expected)
        # The report is the detection's alone.
        [stored] = summary["reports"]
        self.assertNotIn("diagnosis", stored["data"])
        if router == "responder":
            self.check_removed(name, "json")

    def check_terminal(self, name):
        expected = CASES[name]
        router = expected["preset"]["router"]
        run = RUNS[(name, "terminal")]
        summary = run.summary()
        lines = run.screen_lines()
        self.assertEqual(summary["exit_status"], 0, "\n".join(lines) + run.text("stderr"))
        block = lines.index("  ━━━ Diagnosis " + "━" * 44)
        report = next(i for i, line in enumerate(lines) if line.startswith("  Report code: "))
        result = lines.index("  ━━━ Test result " + "━" * 44)
        # After the result block, before the report's lines.
        self.assertLess(result, block)
        self.assertLess(block, report)
        shown = lines[block:report]
        self.assertIn("  Gateway: " + expected["gateway"], shown)
        self.assertTrue(any(line.startswith("  Local address: %s:" % expected["local"])
                            for line in shown), shown)
        for code in expected["findings"]:
            if code in FINDING_LINES:
                self.assertIn("    • " + FINDING_LINES[code], shown)
        for line in fact_lines(expected):
            self.assertIn(line, shown)
        kept = "kept" if expected["ports"][0] else "changed"
        self.assertTrue(any(line.startswith("  Local port: %s (" % kept) for line in shown),
                        shown)
        self.assertEqual(any(line.startswith("  Between the bindings: ") for line in shown),
                         expected["ports"][1] != "none", shown)
        self.assertEqual(sum(line.startswith("    • ") for line in shown),
                         len(expected["findings"]))
        self.assertEqual(sum(line.startswith("    → ") for line in shown), len(expected["advice"]))
        if router == "responder":
            self.check_removed(name, "terminal")

    def check_gui(self, name):
        expected = CASES[name]
        router, level = expected["preset"]["router"], expected["level"]
        run = RUNS[(name, "gui")]
        summary = run.summary()
        gui = summary["gui"]
        self.assertTrue(gui["final_reached"], gui)
        self.assertEqual(summary["signal"], 2)
        final = gui["states"][-1]
        self.assertEqual(final["phase"], "result")
        self.assertEqual(final["result"]["nat_level"], level)
        self.check_diagnosis(final["diagnosis"], expected)
        # The terminal shows the same block in a browser run.
        self.assertIn("  ━━━ Diagnosis " + "━" * 44, run.screen_lines())
        if router == "responder":
            self.check_removed(name, "gui")


class InterruptedDiagnosisTest(DiagnosisChecks):
    def test_ctrl_c_during_the_proof_removes_the_mapping(self):
        run = RUNS[("interrupted", "json")]
        summary = run.summary()
        self.assertIs(summary["interrupted_at_mapping"], True, summary)
        # The program ended by the signal itself, as without the diagnosis,
        # having written no document and filed no report.
        self.assertEqual(summary["signal"], 2, run.text("stderr"))
        self.assertEqual(run.text("stdout"), "")
        self.assertEqual(summary["reports"], [])
        self.check_removed("interrupted", "json")


for _name in CASES:
    for _face in ("json", "terminal", "gui"):
        setattr(DiagnoseRunTest, "test_%s_%s" % (_name.replace("-", "_"), _face),
                lambda self, name=_name, face=_face: getattr(self, "check_" + face)(name))


if __name__ == "__main__":
    unittest.main()
