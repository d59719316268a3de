"""The campaign's judge of the ports, hairpinning and game facts, on made-up documents.

No lab: each row takes a path, what the routers' journals say the NAT did and
the diagnosis of a program's document, changes one thing in them, and says
whether the judge (bench/labcampaign.py) must find the diagnosis right or
wrong, and with which words.
"""

import copy
import os
import sys
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(TESTS_DIR)))
sys.path.insert(0, os.path.join(REPO, "bench"))
import labcampaign  # noqa: E402
import natpath  # noqa: E402  (put on the path by labcampaign)

A1, A2, B1 = ["198.51.100.10", 20000], ["198.51.100.10", 20001], ["198.51.100.20", 20000]
PUBLIC, POOLED = "203.0.113.2", "203.0.113.3"
CLIENT = "100.64.0.2"
LOCAL = 50000  # the detection socket's port
SECOND = 52000  # the hairpin test's second socket
EXTRAS = [51001, 51002, 51003, 51004, 51005]
EXTRA_REMOTES = [A1, B1, A2, A1, B1]


def flow(local, remote, public):
    return {"local": [CLIENT, local], "remote": list(remote), "public": list(public)}


def journal(detection, extras, q2, first_out, second_out):
    """The flows of a one-layer run: the detection socket's E1 to E3, the
    extra sockets', and the hairpin test's (the second socket's binding Q2,
    then each socket's flow to the other's public endpoint)."""
    flows = [flow(LOCAL, remote, public) for remote, public in zip((A1, A2, B1), detection)]
    flows += [flow(port, remote, public)
              for port, remote, public in zip(EXTRAS, EXTRA_REMOTES, extras)]
    flows += [flow(SECOND, A1, q2), flow(LOCAL, q2, first_out),
              flow(SECOND, detection[0], second_out)]
    return flows


def text(endpoint):
    return "%s:%d" % tuple(endpoint)


def diagnosis(entries, kept, change, pattern, step, hairpin, findings, advice, grade,
              local=CLIENT, gateway="100.64.0.1"):
    ports = {"local_port_kept": kept, "change": change, "pattern": pattern}
    if step is not None:
        ports["step"] = step
    ports["bindings"] = 5 if entries else 0
    ports["observed"] = [{"local_port": port, "mapped": text(mapped) if mapped else None}
                         for port, mapped in entries]
    attempts = {"not_tried": 0, "reachable": 1}.get(hairpin, 2)
    return {
        "way_out": {"known": True, "gateway": gateway, "local": "%s:%d" % (local, LOCAL)},
        "router": [{"protocol": name, "answered": False}
                   for name in ("nat_pmp", "pcp", "upnp_igd")],
        "mapping": {"outcome": "not_tried", "probe_orders": 0},
        "ports": ports,
        "hairpin": {"outcome": hairpin, "attempts": attempts,
                    "bindings": 0 if hairpin == "not_tried" else 2},
        "game": {"grade": grade, "text": "a line"},
        "findings": [{"code": code, "text": "a line"} for code in findings],
        "advice": [{"code": code, "basis": basis, "text": "a line"} for code, basis in advice],
    }


BEHIND_CARRIER = ["machine_behind_carrier_nat", "router_silent", "layers_unknown"]
ASK_ISP = ("ask_isp_for_public_address", "machine_behind_carrier_nat")


def sequential_case():
    """A counting NAT of step 3 with hairpinning, filtering by address and
    port: its ports follow each other, its hairpinned markers come from new
    ports that the other socket never sent to."""
    ports = [(PUBLIC, 40000 + 3 * i) for i in range(11)]
    flows = journal(ports[:3], ports[3:8], ports[8], ports[9], ports[10])
    entries = [(LOCAL, e) for e in ports[:3]] + list(zip(EXTRAS, ports[3:8]))
    document = diagnosis(entries, False, "port", "sequential", 3, "unreachable",
                         ["port_not_kept"] + BEHIND_CARRIER + ["mapping_port_changes",
                                                               "ports_sequential", "no_hairpin"],
                         [ASK_ISP, ("use_lan_addresses", "no_hairpin")], "strict")
    return {"layers": [{"mapping": "apdm-sequential", "filtering": "apdf", "port_step": 3,
                        "hairpin": True}]}, flows, document


def delayed_sequential_case():
    """The same behind a wire that delays packets and holds some longer."""
    path, flows, document = sequential_case()
    return dict(path, out={"delay_ms": 50, "reorder_pct": 25}), flows, document


def pooled_case():
    """A pool of two addresses that keeps ports, filtering nothing, with
    hairpinning: Server B's flows take the second address."""
    detection = [(PUBLIC, LOCAL), (PUBLIC, LOCAL), (POOLED, LOCAL)]
    extras = [(POOLED if remote == B1 else PUBLIC, port)
              for port, remote in zip(EXTRAS, EXTRA_REMOTES)]
    flows = journal(detection, extras, (PUBLIC, SECOND), (POOLED, LOCAL), (POOLED, SECOND))
    entries = [(LOCAL, detection[0]), (LOCAL, detection[2])] + list(zip(EXTRAS, extras))
    document = diagnosis(entries, True, "address", "preserved", None, "reachable",
                         ["port_kept"] + BEHIND_CARRIER + ["mapping_address_changes",
                                                           "ports_preserved", "hairpin_works"],
                         [ASK_ISP, ("one_public_address", "mapping_address_changes")], "strict")
    return {"layers": [{"mapping": "pooled", "filtering": "eif", "hairpin": True}]}, flows, \
        document


def hashed_case(extra_ports, first_out, filtering="adf"):
    """A hashing NAT (ADM) with hairpinning; the hash gave the extra sockets
    extra_ports and the detection socket's hairpinned flow first_out."""
    detection = [(PUBLIC, 41000), (PUBLIC, 41000), (PUBLIC, 43000)]
    extras = [(PUBLIC, port) for port in extra_ports]
    flows = journal(detection, extras, (PUBLIC, 42000), (PUBLIC, first_out), (PUBLIC, 42500))
    entries = [(LOCAL, detection[0]), (LOCAL, detection[2])] + list(zip(EXTRAS, extras))
    document = diagnosis(entries, False, "port", "random", None, "unreachable",
                         ["port_not_kept"] + BEHIND_CARRIER + ["mapping_port_changes",
                                                               "ports_random", "no_hairpin"],
                         [ASK_ISP, ("use_relay", "ports_random"),
                          ("use_lan_addresses", "no_hairpin")], "strict")
    return {"layers": [{"mapping": "adm", "filtering": filtering, "hairpin": True}]}, flows, \
        document


def firewall_case():
    """No NAT, and the host's own firewall."""
    document = diagnosis([], True, "none", "not_measured", None, "not_tried",
                         ["no_nat", "firewall_filters"], [("open_firewall", "firewall_filters")],
                         "moderate", local=PUBLIC, gateway="203.0.113.1")
    return {"no_nat": True, "host_firewall": True}, None, document


def change(path, value):
    """A function that sets the member at `path` (keys and indices) to value."""
    def apply(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return apply


def remove(path):
    """A function that removes the member at `path`."""
    def apply(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]
    return apply


def remove_finding(code):
    def apply(document):
        document["findings"] = [f for f in document["findings"] if f["code"] != code]
    return apply


def finding(index, code):
    return change(["findings", index], {"code": code, "text": "a line"})


def advice(*pairs):
    return change(["advice"], [{"code": code, "basis": basis, "text": "a line"}
                               for code, basis in pairs])


def also(*changes):
    def apply(document):
        for one_change in changes:
            one_change(document)
    return apply


NO_PATTERN = also(change(["ports", "pattern"], "no_pattern"), remove(["ports", "step"]),
                  finding(5, "no_port_pattern"))
HAIRPIN_UNKNOWN = also(change(["hairpin", "outcome"], "not_known"),
                       finding(6, "hairpin_unknown"), advice(ASK_ISP))
# Sequential from the second extra socket on, by chance: five deltas of 7.
SEQUENTIAL_BY_CHANCE = [40100, 40107, 40114, 40121, 40128]

# (case, lossless, a change to the document or None, "right" or a piece of the
# judge's words for a wrong one, a piece of its notes or None)
ROWS = {
    "sequential as it is": (sequential_case, True, None, "right", None),
    "sequential with another step": (sequential_case, True, change(["ports", "step"], 1),
                                     "pattern ('sequential', 1)", None),
    "a step beside another pattern": (sequential_case, False,
                                      change(["ports", "pattern"], "no_pattern"),
                                      "pattern ('no_pattern', 3)", None),
    "sequential read as random": (
        sequential_case, True, also(change(["ports", "pattern"], "random"),
                                    remove(["ports", "step"])), "pattern", None),
    # "Not known" is never wrong under loss and always wrong without it.
    "no pattern without loss": (sequential_case, True, NO_PATTERN, "pattern ('no_pattern'",
                                None),
    "no pattern under loss": (sequential_case, False, NO_PATTERN, "right", None),
    "hairpin not known without loss": (sequential_case, True, HAIRPIN_UNKNOWN,
                                       "hairpin not_known", None),
    "hairpin not known under loss": (sequential_case, False, HAIRPIN_UNKNOWN, "right", None),
    "hairpin reachable where no filter lets a new port in": (
        sequential_case, True, also(change(["hairpin", "outcome"], "reachable"),
                                    change(["hairpin", "attempts"], 1)),
        "hairpin reachable", None),
    "three attempts on a path without loss": (sequential_case, True,
                                              change(["hairpin", "attempts"], 3),
                                              "hairpin attempts 3", None),
    "more bindings than the budget": (sequential_case, False, change(["hairpin", "bindings"], 4),
                                      "hairpin bindings 4", None),
    "a mapping that the NAT never gave": (
        sequential_case, True, change(["ports", "observed", 4, "mapped"], "203.0.113.2:40010"),
        "mapped ('203.0.113.2', 40010)", None),
    "an extra binding from the detection socket": (
        sequential_case, True, change(["ports", "observed", 3, "local_port"], LOCAL),
        "entries of the detection socket", None),
    "an unanswered extra binding without loss": (
        sequential_case, True, change(["ports", "observed", 7, "mapped"], None),
        "unanswered without loss", None),
    # A held answer can come after its binding's window: lost, to the
    # program, which then asks the hairpin test for more attempts.
    "an answer held past its window": (
        delayed_sequential_case, True, also(change(["ports", "observed", 7, "mapped"], None),
                                            change(["hairpin", "attempts"], 3)),
        "right", None),
    "more attempts behind a delay that held nothing back": (
        delayed_sequential_case, True, change(["hairpin", "attempts"], 3),
        "hairpin attempts 3", None),
    "a finding left out": (sequential_case, True, remove_finding("mapping_port_changes"),
                           "findings", None),
    "the port kept where it was not": (sequential_case, True,
                                       change(["ports", "local_port_kept"], True),
                                       "local port kept True", None),
    "another grade": (sequential_case, True, change(["game", "grade"], "moderate"),
                      "game", None),
    "the members out of order": (sequential_case, True,
                                 lambda d: d.update(ports=d.pop("ports")), "members", None),
    "pooled as it is": (pooled_case, True, None, "right", None),
    "pooled without its advice": (pooled_case, True, advice(ASK_ISP), "advice", None),
    "pooled read as a port change": (pooled_case, True, change(["ports", "change"], "port"),
                                     "change port", None),
    "no NAT behind a host firewall": (firewall_case, True, None, "right", None),
    "no NAT with open_firewall backed as before": (
        firewall_case, True, change(["advice", 0, "basis"], "no_nat"), "advice", None),
    "no NAT with a hairpin tried": (firewall_case, True, change(["hairpin", "outcome"],
                                                                "unreachable"),
                                    "hairpin unreachable", None),
    # A hash can give deltas that agree: the journal decides, and says so.
    "hashed ports random": (lambda: hashed_case([44000, 40333, 42777, 41234, 40050], 41999),
                            True, None, "right", None),
    "hashed ports that follow each other by chance": (
        lambda: hashed_case(SEQUENTIAL_BY_CHANCE, 41999), True,
        also(change(["ports", "pattern"], "sequential"), change(["ports", "step"], 7),
             finding(5, "ports_sequential"), advice(ASK_ISP, ("use_lan_addresses", "no_hairpin"))),
        "right", "the journal's ports make ('sequential', 7)"),
    "hashed ports that follow each other by chance, read as random": (
        lambda: hashed_case(SEQUENTIAL_BY_CHANCE, 41999), True, None,
        "pattern ('random', None)", "the journal's ports make ('sequential', 7)"),
    # A hairpinned flow hashed to the socket's own public port: behind a
    # filter by address the other socket's marker then comes in.
    "hairpinned flow on the socket's own port by chance": (
        lambda: hashed_case([44000, 40333, 42777, 41234, 40050], 41000), True,
        also(change(["hairpin", "outcome"], "reachable"), change(["hairpin", "attempts"], 1),
             finding(6, "hairpin_works"), advice(ASK_ISP, ("use_relay", "ports_random"))),
        "right", "the journal's hairpin flows make it reachable"),
}


class JudgeTest(unittest.TestCase):
    maxDiff = None

    def test_rows(self):
        for name, (case, lossless, changed, verdict, note) in ROWS.items():
            with self.subTest(row=name):
                described, flows, document = case()
                path = natpath.normalise(described)
                truth = natpath.truth(path)
                level = truth["level"]
                expected = labcampaign.expected_diagnosis(path, level, lossless)
                document = copy.deepcopy(document)
                if changed is not None:
                    changed(document)
                program = {"document": {"success": True, "diagnosis": document}}
                outcome, detail, _, notes = labcampaign.judge_diagnosis(program, expected,
                                                                        lossless, flows)
                if verdict == "right":
                    self.assertEqual((outcome, detail), ("right", None))
                else:
                    self.assertEqual(outcome, "wrong")
                    self.assertIn(verdict, detail)
                if note is None:
                    self.assertEqual(notes, [])
                else:
                    self.assertTrue(any(note in text for text in notes), notes)

    def test_the_detection_socket_is_found_among_sockets_that_all_bound_to_a(self):
        _, flows, _ = sequential_case()
        observed = labcampaign.nat_observed(flows)
        self.assertEqual(observed["endpoints"]["B:P1"], ["203.0.113.2:40006"])
        self.assertEqual(labcampaign.nat_observed(flows, SECOND)["mapping"], None)


if __name__ == "__main__":
    unittest.main()
