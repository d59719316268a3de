#!/usr/bin/env python3
"""A randomized campaign: NATs nobody picked, one lab per draw.

    labcampaign.py run --runs N --seed S [--jobs J] [--out DIR] [--program P]
    labcampaign.py summary --out DIR
    labcampaign.py show --seed S --draw I

Each draw builds a path at random (lab/net/lab.py --nat), runs the lab build
of the program once (`--json --lang en --diagnose`, signed in) and the peer tool
(`turnutils_natdiscovery -m -f 198.51.100.10 -p 20000`) once behind it, and
takes the lab down. A draw is a pure function of the seed and its index, so
a campaign that was cut off resumes with the same command: draws already in
DIR/records.jsonl are not run again. Labs run side by side (--jobs).

Every draw is one JSON line of DIR/records.jsonl: the drawn parameters, the
path, its truth, what the NAT really did (its journal), the program's
document or failure and the peer's verdict, each judged right, wrong or
failed, the program's diagnosis judged the same way, and durations. The
summary (printed, and DIR/summary.md) gives right, wrong and failed per
dimension and value for all three, per router kind for the diagnosis, every
failure's reason, and every wrong verdict and diagnosis of the program in
full.

The dimensions and their values, each drawn independently (weights in
parentheses):

    layers                   1 (60), 2 (40): a home router, or a home router
                             behind a carrier's NAT
    mapping, per layer       eim-preserving (30), eim-allocated (30), adm (15),
                             apdm-sequential (12.5), apdm-random (12.5)
    filtering, per layer     eif, adf, apdf (1 each)
    mapping lifetime, and
    filtering lifetime,
    per layer (s)            1.5, 4, 30, 300 (1 each)
    loss out, loss in (%)    0 (65), 1, 5, 10, 20 (8.75 each), each way on its own
    delay (ms, each way)     0 (40), 20, 50, 150 (20 each)
    jitter (ms, each way)    0 (50), 10, 50 (25 each)
    reordering (%, each way) 0 (60), 5, 25 (20 each), held 100 ms longer
    duplication (%, each way)
                             0 (60), 5, 25 (20 each)
    host firewall            no (80), yes (20)
    no NAT                   no (95), yes (5): the client holds the public
                             address, and the layers drawn are dropped
    router                   none (30), miniupnpd (25), responder (45): what
                             answers the port-mapping protocols on the home
                             router; none on a path without NAT
    port step, per apdm-sequential layer
                             1 (40), 2 (20), 3 (15), 7 (15), 16 (10)
    hairpinning, per layer   off (50), on (50)
    pooled                   no (85), yes (15): the outermost layer's mapping
                             drawn becomes pooled
    outages                  none (70), out (10), in (10), both (10): spells
                             of 0.5 to 4 s in which every packet of that
                             direction is lost, 2 to 8 s apart, from a seed
                             drawn with them

No NAT and the router come from a random stream of their own, the port step,
hairpinning and pooling from a third and the outages from a fourth, so a
seed keeps the other dimensions' draws that it had before them. Draws
without loss either way are about 42 in 100, and about 29 in 100 have no
outages either. What a correct program must report behind each
path, and which failures loss explains, is written in lab/README.md ("The
truth of a path", "The truth of a diagnosis").

This is a benchmark, not a test: the test command runs only a fixed slice of
it (lab/campaign/tests).
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LAB = os.path.join(ROOT, "lab", "net", "lab.py")
sys.path.insert(0, os.path.join(ROOT, "lab", "net"))
import natpath  # noqa: E402  (the path's normal form and its truth)
import diagtruth  # noqa: E402  (the truth of ports and hairpinning)
import lab as labnet  # noqa: E402  (the lab's addresses)
import labnat  # noqa: E402  (program and peer runs, the client's HOME, the sign-in)
import sandbox  # noqa: E402  (imported by labnat; its helpers for files)

# dimension: ((value, weight), ...); see the module's documentation.
LAYER_COUNTS = ((1, 60), (2, 40))
MAPPINGS = (("eim-preserving", 30), ("eim-allocated", 30), ("adm", 15),
            ("apdm-sequential", 12.5), ("apdm-random", 12.5))
FILTERINGS = (("eif", 1), ("adf", 1), ("apdf", 1))
LIFETIMES_S = ((1.5, 1), (4, 1), (30, 1), (300, 1))
LOSS_PCT = ((0, 65), (1, 8.75), (5, 8.75), (10, 8.75), (20, 8.75))
DELAY_MS = ((0, 40), (20, 20), (50, 20), (150, 20))
JITTER_MS = ((0, 50), (10, 25), (50, 25))
REORDER_PCT = ((0, 60), (5, 20), (25, 20))
DUPLICATE_PCT = ((0, 60), (5, 20), (25, 20))
HOST_FIREWALL = ((False, 80), (True, 20))
# Drawn from a stream of their own, so that every seed keeps the draws of the
# dimensions above that it had before paths could go without NAT or have a
# router that answers.
NO_NAT = ((False, 95), (True, 5))
ROUTERS = (("none", 30), ("miniupnpd", 25), ("responder", 45))
# Drawn from a third stream of their own, for the same reason: the step of a
# counting layer, hairpinning per layer, and the outermost layer pooled
# instead of the mapping drawn for it.
PORT_STEPS = ((1, 40), (2, 20), (3, 15), (7, 15), (16, 10))
HAIRPIN = ((False, 50), (True, 50))
POOLED = ((False, 85), (True, 15))
# From a fourth stream, with their seed: outages one way or both, of the
# lengths and gaps that the lab takes by default.
OUTAGES = (("none", 70), ("out", 10), ("in", 10), ("both", 10))
OUTAGE_LENGTH_S = [0.5, 4.0]
OUTAGE_GAP_S = [2.0, 8.0]

# The program's own options beyond --json --lang en.
PROGRAM_OPTIONS = ("--diagnose",)
# Under loss a detection may take many attempts; this only stops a hang.
PROGRAM_TIMEOUT_S = 600
LAB_TIMEOUT_S = PROGRAM_TIMEOUT_S + labnat.PEER_TIMEOUT_S + 120
SERVER_A, SERVER_B = "198.51.100.10", "198.51.100.20"
STUN_PORTS = (20000, 20001)


# ------------------------------------------------------------------ draws

def draw(seed, index):
    """The parameters of one draw: a pure function of the seed and the index."""
    rng = random.Random("tarvo-campaign:%d:%d" % (seed, index))
    router_rng = random.Random("tarvo-campaign-router:%d:%d" % (seed, index))

    def pick(table, source=rng):
        values, weights = zip(*table)
        return source.choices(values, weights)[0]

    layers = [{"mapping": pick(MAPPINGS), "filtering": pick(FILTERINGS),
               "mapping_lifetime_s": pick(LIFETIMES_S),
               "filtering_lifetime_s": pick(LIFETIMES_S)}
              for _ in range(pick(LAYER_COUNTS))]
    parameters = {"layers": layers, "loss_out_pct": pick(LOSS_PCT),
                  "loss_in_pct": pick(LOSS_PCT), "delay_ms": pick(DELAY_MS),
                  "jitter_ms": pick(JITTER_MS), "reorder_pct": pick(REORDER_PCT),
                  "duplicate_pct": pick(DUPLICATE_PCT), "host_firewall": pick(HOST_FIREWALL)}
    no_nat = pick(NO_NAT, router_rng)
    # Both are drawn on every draw, so that one stays the same whatever the
    # other is; a path without NAT has no router to run a daemon on.
    router = pick(ROUTERS, router_rng)
    # As many as two layers need, on every draw, for the same reason.
    ports_rng = random.Random("tarvo-campaign-ports:%d:%d" % (seed, index))
    steps = [pick(PORT_STEPS, ports_rng) for _ in range(2)]
    hairpins = [pick(HAIRPIN, ports_rng) for _ in range(2)]
    pooled = pick(POOLED, ports_rng)
    for layer, step, hairpin in zip(layers, steps, hairpins):
        layer["hairpin"] = hairpin
        if layer["mapping"] == "apdm-sequential":
            layer["port_step"] = step
    if pooled and layers:
        layers[-1]["mapping"] = "pooled"
        layers[-1].pop("port_step", None)
    if no_nat:
        parameters["layers"] = []
    parameters.update(no_nat=no_nat, router="none" if no_nat else router)
    outage_rng = random.Random("tarvo-campaign-outages:%d:%d" % (seed, index))
    parameters.update(outages=pick(OUTAGES, outage_rng),
                      outage_seed=outage_rng.randrange(2 ** 32))
    return parameters


def path_of(parameters):
    """The lab's path description for drawn parameters."""
    shared = {"delay_ms": parameters["delay_ms"], "jitter_ms": parameters["jitter_ms"],
              "reorder_pct": parameters["reorder_pct"],
              "duplicate_pct": parameters["duplicate_pct"]}
    path = {"layers": parameters["layers"],
            "out": dict(shared, loss_pct=parameters["loss_out_pct"]),
            "in": dict(shared, loss_pct=parameters["loss_in_pct"]),
            "host_firewall": parameters["host_firewall"]}
    # Records of campaigns from before the router dimension have neither.
    if "router" in parameters:
        path.update(router=parameters["router"], no_nat=parameters["no_nat"])
    if outage_direction(parameters) != "none":
        path["outages"] = {"direction": parameters["outages"], "length_s": OUTAGE_LENGTH_S,
                           "gap_s": OUTAGE_GAP_S, "seed": parameters["outage_seed"]}
    return path


def outage_direction(parameters):
    """The outages drawn; none in records from before they were drawn."""
    return parameters.get("outages", "none")


def lossless(parameters):
    """No loss of any kind: neither independent loss nor outages."""
    return parameters["loss_out_pct"] == 0 and parameters["loss_in_pct"] == 0 \
        and outage_direction(parameters) == "none"


def dimensions(parameters):
    """(dimension, value) pairs of a draw for the summary; a per-layer value
    counts once however many layers have it."""
    pairs = [("layers", len(parameters["layers"]))]
    for key, name in (("mapping", "mapping"), ("filtering", "filtering"),
                      ("mapping_lifetime_s", "mapping lifetime (s)"),
                      ("filtering_lifetime_s", "filtering lifetime (s)")):
        pairs += [(name, value) for value in sorted({layer[key]
                                                     for layer in parameters["layers"]})]
    pairs += [("port step", layer["port_step"]) for layer in parameters["layers"]
              if "port_step" in layer]
    if parameters["layers"] and "hairpin" in parameters["layers"][0]:
        pairs.append(("hairpin", hairpin_kind(parameters["layers"])))
    pairs += [("loss out (%)", parameters["loss_out_pct"]),
              ("loss in (%)", parameters["loss_in_pct"]),
              ("without loss", lossless(parameters)),
              ("delay (ms)", parameters["delay_ms"]), ("jitter (ms)", parameters["jitter_ms"]),
              ("reordering (%)", parameters["reorder_pct"]),
              ("duplication (%)", parameters["duplicate_pct"]),
              ("host firewall", parameters["host_firewall"])]
    if "router" in parameters:
        pairs.append(("router", router_kind(parameters)))
    if "outages" in parameters:
        pairs.append(("outages", parameters["outages"]))
    return pairs


def hairpin_kind(layers):
    """Which layers hairpin: on or off with one layer; outer, inner, both or
    neither with two."""
    flags = [layer.get("hairpin", False) for layer in layers]
    if len(flags) == 1:
        return "on" if flags[0] else "off"
    return {(True, True): "both", (False, True): "outer", (True, False): "inner",
            (False, False): "neither"}[tuple(flags)]


def router_kind(parameters):
    """The router dimension's value; a path without NAT has no router at all."""
    return "no NAT" if parameters.get("no_nat") else parameters.get("router", "none")


def untouched(draws):
    """What a list of draws leaves untouched: every mapping and filtering kind,
    both layer counts, the shortest lifetimes, loss each way and a draw
    without it, delay, jitter, reordering, duplication and the host
    firewall must each come up at least once, and so must each of the four
    levels that the paths make, each kind of router on a path with NAT, and
    outages one way and both ways, on a path where a probe's marker is due
    (level 1 or 2) among them."""
    layers = [layer for parameters in draws for layer in parameters["layers"]]
    levels = {natpath.truth(natpath.normalise(path_of(p)))["level"] for p in draws}
    wanted = [("layers %d" % n, any(len(p["layers"]) == n for p in draws)) for n in (1, 2)]
    wanted += [("mapping %s" % m, any(layer["mapping"] == m for layer in layers))
               for m, _ in MAPPINGS]
    wanted += [("filtering %s" % f, any(layer["filtering"] == f for layer in layers))
               for f, _ in FILTERINGS]
    shortest = LIFETIMES_S[0][0]
    wanted += [("%s %g s" % (key, shortest), any(layer[key] == shortest for layer in layers))
               for key in ("mapping_lifetime_s", "filtering_lifetime_s")]
    wanted += [("level %d" % level, level in levels) for level in (1, 2, 3, 4)]
    wanted += [("router %s" % router, any(p.get("router") == router and not p.get("no_nat")
                                          for p in draws)) for router, _ in ROUTERS]
    wanted.append(("mapping pooled", any(layer["mapping"] == "pooled" for layer in layers)))
    wanted.append(("a port step above 1", any(layer.get("port_step", 1) > 1 for layer in layers)))
    paths = [natpath.normalise(path_of(p)) for p in draws]
    patterns = {diagtruth.ports(path)["pattern"] for path in paths}
    wanted += [("pattern %s" % pattern, pattern in patterns)
               for pattern in ("preserved", "sequential", "random")]
    outcomes = {diagtruth.hairpin(path) for path in paths}
    wanted += [("hairpin %s" % outcome, outcome in outcomes)
               for outcome in ("reachable", "unreachable")]
    wanted.append(("no loss", any(lossless(p) for p in draws)))
    wanted += [("outages %s" % name, any(outage_direction(p) in directions for p in draws))
               for name, directions in (("one way", ("out", "in")), ("both ways", ("both",)))]
    # Where a probe's marker is due, so that an outage that takes it meets
    # the rule that must not read its loss as the filtering.
    wanted.append(("outages where a marker is due", any(
        outage_direction(p) != "none"
        and natpath.truth(natpath.normalise(path_of(p)))["level"] in (1, 2) for p in draws)))
    wanted += [(key, any(p[key] for p in draws))
               for key in ("loss_out_pct", "loss_in_pct", "delay_ms", "jitter_ms",
                           "reorder_pct", "duplicate_pct", "host_firewall")]
    return [name for name, touched in wanted if not touched]


# ---------------------------------------------------------------- judging

def mapping_code(first, second, third):
    """The detection's own rule on the endpoints of its three bindings."""
    if first == second == third:
        return "EIM"
    return "ADM" if first == second else "APDM"


TARGETS = {"A:P1": [SERVER_A, STUN_PORTS[0]], "A:P2": [SERVER_A, STUN_PORTS[1]],
           "B:P1": [SERVER_B, STUN_PORTS[0]]}


def sockets_of(flows):
    """The journal's flows by the client's local port."""
    sockets = {}
    for flow in flows:
        sockets.setdefault(flow["local"][1], []).append(flow)
    return sockets


def nat_observed(flows, local_port=None):
    """What the NAT really gave the program's socket, from the routers' journals.

    Returns {"mapping": code or None, "changed": [...], "endpoints": {...}}:
    the public endpoints of the flows to A:P1, A:P2 and B:P1, whether the NAT
    gave one of them another port during the run (a lapsed mapping), and the
    mapping code they make, when all three are there and none changed. The
    program's detection socket is the one of local_port (its way out shows
    it), else the one socket that bound to all three.
    """
    sockets = sockets_of(flows)
    targets = TARGETS
    if local_port in sockets:
        ours = [sockets[local_port]]
    else:
        ours = [flows_of for flows_of in sockets.values()
                if all(any(flow["remote"] == remote for flow in flows_of)
                       for remote in targets.values())]
    if len(ours) != 1:
        return {"mapping": None, "changed": [], "endpoints": {}}
    endpoints = {name: sorted("%s:%d" % tuple(flow["public"]) for flow in ours[0]
                              if flow["remote"] == remote)
                 for name, remote in targets.items()}
    changed = [name for name, seen in endpoints.items() if len(seen) > 1]
    complete = all(len(seen) == 1 for seen in endpoints.values())
    mapping = mapping_code(*(endpoints[name][0] for name in targets)) if complete else None
    return {"mapping": mapping, "changed": changed, "endpoints": endpoints}


def expected_verdict(truth, observed):
    """The (level, mapping, filtering) a correct program reports, and the chance
    coincidence that made it differ from the path's kinds, if any.

    Hashed, allocated and random ports can coincide (1 in 4096 for two hashed
    or allocated ports): the NAT then really gave one endpoint for two
    destinations, and a correct program reports what the NAT did.
    """
    mapping = truth["mapping"]
    coincidence = None
    if observed["mapping"] is not None and observed["mapping"] != mapping:
        coincidence = "the NAT gave %s where its kinds give %s: %s" % (
            observed["mapping"], mapping, observed["endpoints"])
        mapping = observed["mapping"]
    if mapping != "EIM":
        return (4, mapping, "N/A"), coincidence
    return (natpath.LEVELS[truth["filtering"]], "EIM", truth["filtering"]), coincidence


# What loss can explain, independent loss and outages alike: a binding whose
# attempts were all lost, HTTPS that ran into its time-out, and a detection
# that gave up on a path that lost too much. Not a mapping that changed
# during the test: the lab loses packets only beyond the outermost NAT, so
# every NAT sees every datagram the client sends, and a mapping lapses only
# when the client fell silent for longer than its lifetime.
EXPLAINED_BY_LOSS = ("binding", "too much loss", "probe API", "allowance check")


def explained_by_loss(parameters, failure):
    return not lossless(parameters) and failure in EXPLAINED_BY_LOSS


def judge_program(program, expected):
    """("right" | "wrong" | "failed", detail, failure class)"""
    document = program.get("document")
    if document is None or not document.get("success"):
        kind, reason = labnat.failure_reason(program)
        return "failed", reason, kind
    result = document["result"]
    got = (result["nat_level"], result["mapping_behavior"], result["filtering_behavior"])
    if got == tuple(expected):
        return "right", None, None
    return "wrong", "level %s, %s, %s" % got, None


# What the diagnosis must show behind each path; written down, with the
# reasons, in lab/README.md ("The truth of a diagnosis"). The lab's way out:
# (gateway, local address) by the number of NAT layers, none for no NAT.
WAY_OUT = {0: (labnet.UPSTREAM_LINK[1], labnet.UPSTREAM_LINK[0]),
           1: labnet.ONE_LAYER_LINKS[0][::-1], 2: labnet.TWO_LAYER_LINKS[0][::-1]}
PROTOCOLS = ("nat_pmp", "pcp", "upnp_igd")
MAPPING_FINDINGS = {"reachable": "mapping_reachable", "blocked": "mapping_blocked",
                    "failed": "mapping_failed", "undecided": "mapping_undecided"}


def router_external_address(path):
    """The home router's WAN address: the public one, or the carrier's inside."""
    return {1: labnet.PUBLIC_ADDRESS, 2: labnet.TWO_LAYER_LINKS[1][0]}[len(path["layers"])]


def expected_diagnosis(path, level, lossless_path, mapping=None):
    """The diagnosis that a correct program shows behind the path, with a
    program that reported `level` and the mapping code `mapping` (by default
    the path's: another one when a chance coincidence made it so).

    Returns {"gateway", "local", "router": [(answered, external address)] per
    protocol, "outcomes": the allowed outcomes of the router's mapping,
    "protocol", "external", "findings" and "advice": {outcome: the router's
    part}, "no_nat", "level", "filtering", "ports": the ports by the path's
    kinds (diagtruth.ports), "patterns": the allowed (pattern, step),
    "hairpins": the allowed hairpin outcomes}; full_lists() makes the whole
    findings, advice and grade of one choice among the allowed ones.
    """
    layers = len(path["layers"])
    gateway, local = WAY_OUT[layers]
    filters = 2 <= level <= 4
    truth = natpath.truth(path)
    expected = {"gateway": gateway, "local": local, "no_nat": path["no_nat"], "level": level,
                "filtering": truth["filtering"]}
    if layers == 0:
        # The gateway is the internet's side of the link; nothing answers
        # there, and with no NAT nothing else about the router is said.
        expected.update(router=[(False, None)] * 3, outcomes=["not_tried"], protocol=None,
                        external=None, findings=[],
                        advice=[("open_firewall", "firewall_filters")] if filters else [])
    elif path["router"] == "none":
        findings = ["router_silent", "layers_unknown"]
        if layers == 1:
            # The one-layer lab numbers its inside from 100.64.0.0/10.
            findings.insert(0, "machine_behind_carrier_nat")
            advice = [("ask_isp_for_public_address", "machine_behind_carrier_nat")]
        else:
            advice = [("enable_port_mapping", "router_silent")] if filters else []
        expected.update(router=[(False, None)] * 3, outcomes=["not_tried"], protocol=None,
                        external=None, findings=findings, advice=advice)
    elif path["router"] == "miniupnpd":
        # It refuses to map on a reserved external address and reports none.
        findings = ["router_cannot_forward", "router_not_connected", "layers_unknown"]
        if layers == 1:
            findings.insert(0, "machine_behind_carrier_nat")
            advice = [("ask_isp_for_public_address", "machine_behind_carrier_nat")]
        else:
            advice = [("enable_port_mapping", "router_cannot_forward")] if filters else []
        expected.update(router=[(True, None)] * 3, outcomes=["failed"], protocol=None,
                        external=None, findings=findings, advice=advice)
    else:
        external = router_external_address(path)
        # The responder's forwarding comes before the router's filtering, so
        # only the host firewall or a carrier's NAT beyond it keeps the probe
        # out; loss never makes a lost marker a verdict.
        reached = layers == 1 and not path["host_firewall"]
        outcome = "reachable" if reached else "blocked"
        if layers == 1:
            findings = ["router_only_nat"]
            advice = [("apps_can_map", "mapping_reachable")] if reached else \
                [("open_firewall", "mapping_blocked")]
        else:
            findings = ["carrier_nat_beyond_router"]
            advice = [("ask_isp_for_public_address", "carrier_nat_beyond_router")]
        expected.update(router=[(True, external), (True, None), (True, external)],
                        outcomes=[outcome] if lossless_path else [outcome, "undecided"],
                        protocol="pcp", external=external, findings=findings, advice=advice)
    findings, advice = expected.pop("findings"), expected.pop("advice")
    expected["findings"], expected["advice"] = {}, {}
    for outcome in expected["outcomes"]:
        mapping_finding = MAPPING_FINDINGS.get(outcome)
        expected["findings"][outcome] = findings + ([mapping_finding] if mapping_finding else [])
        # The mapping's own advice goes with its proof alone.
        expected["advice"][outcome] = [a for a in advice if outcome != "undecided"
                                       or a[1] not in ("mapping_reachable", "mapping_blocked")]
    ports = diagtruth.ports(path)
    if (mapping or truth["mapping"]) == "EIM":
        # A coincidence that made the mapping EIM leaves nothing to read.
        ports.update(change="none", pattern="not_measured", step=None)
    expected["ports"] = ports
    patterns = [(ports["pattern"], ports["step"])]
    if not lossless_path and ports["pattern"] != "not_measured":
        patterns.append(("no_pattern", None))
    expected["patterns"] = patterns
    hairpin = diagtruth.hairpin(path)
    expected["hairpins"] = [hairpin] if lossless_path or hairpin == "not_tried" \
        else [hairpin, "not_known"]
    expected["path"] = path
    # A wire that holds packets (delay, jitter, reordering) can hold an
    # answer past a binding's window, which the program then counts as lost.
    expected["held"] = any(natpath.delayed(path[direction]) for direction in natpath.DIRECTIONS)
    return expected


CHANGE_FINDINGS = {"address": "mapping_address_changes",
                   "address_and_port": "mapping_address_changes",
                   "port": "mapping_port_changes"}
PATTERN_FINDINGS = {"preserved": "ports_preserved", "sequential": "ports_sequential",
                    "random": "ports_random", "no_pattern": "no_port_pattern"}
HAIRPIN_FINDINGS = {"reachable": "hairpin_works", "unreachable": "no_hairpin",
                    "not_known": "hairpin_unknown"}
# New advice, each backed by one finding, after the router's in this order.
FACT_ADVICE = (("one_public_address", "mapping_address_changes"),
               ("use_relay", "ports_random"), ("use_lan_addresses", "no_hairpin"))


def full_lists(expected, outcome, local_port_kept, change, pattern, hairpin):
    """(findings, advice, grade) of a diagnosis whose router's mapping had
    `outcome`, with these ports facts and this hairpin outcome."""
    if expected["no_nat"]:
        before = ["no_nat"] + (["firewall_filters"] if expected["filtering"] in ("ADF", "APDF")
                               else [])
    else:
        before = ["port_kept" if local_port_kept else "port_not_kept"]
    findings = before + expected["findings"][outcome] + [
        code for code in (CHANGE_FINDINGS.get(change), PATTERN_FINDINGS.get(pattern),
                          HAIRPIN_FINDINGS.get(hairpin)) if code]
    advice = expected["advice"][outcome] + [item for item in FACT_ADVICE if item[1] in findings]
    grade = diagtruth.grade_of(expected["level"], expected["no_nat"], expected["filtering"],
                               outcome)
    return findings, advice, grade


def endpoint(text):
    """(address, port) of "A.B.C.D:P", or None."""
    if not isinstance(text, str) or ":" not in text:
        return None
    address, port = text.rsplit(":", 1)
    return address, int(port) if port.isdigit() else None


DIAGNOSIS_MEMBERS = ["way_out", "router", "mapping", "ports", "hairpin", "game", "findings",
                     "advice"]


def judge_diagnosis(program, expected, lossless_path, flows=None):
    """("right" | "wrong" | "failed", detail, failure class, notes) of the
    program's diagnosis against expected_diagnosis; flows, the routers'
    journal, hold what the NAT really did. notes name the chance
    coincidences that made the journal's truth differ from the kinds'."""
    document = program.get("document")
    if document is None or not document.get("success"):
        return "failed", "no diagnosis: the run failed", "run failed", []
    diagnosis = document.get("diagnosis")
    if not isinstance(diagnosis, dict):
        return "wrong", "no diagnosis in a successful run", None, []
    way_out = diagnosis.get("way_out") or {}
    router = diagnosis.get("router") or []
    mapping = diagnosis.get("mapping") or {}
    outcome = mapping.get("outcome")
    made = mapping.get("protocol") is not None
    wrong = []
    if list(diagnosis) != DIAGNOSIS_MEMBERS:
        wrong.append("members %s" % list(diagnosis))
    local = endpoint(way_out.get("local")) or (None, None)
    got_way_out = (way_out.get("known"), way_out.get("gateway"), local[0])
    if got_way_out != (True, expected["gateway"], expected["local"]):
        wrong.append("way out %s" % (got_way_out,))
    got_router = [(entry.get("protocol"), entry.get("answered"), entry.get("external_address"))
                  for entry in router]
    want_router = [(name,) + answer for name, answer in zip(PROTOCOLS, expected["router"])]
    if got_router != want_router:
        wrong.append("router %s" % got_router)
    if outcome not in expected["outcomes"]:
        wrong.append("mapping %s" % outcome)
    tried = outcome in ("reachable", "blocked", "undecided")
    if mapping.get("protocol") != (expected["protocol"] if tried else None):
        wrong.append("mapping via %s" % mapping.get("protocol"))
    if made:
        external = (mapping.get("external") or "").rsplit(":", 1)[0]
        if external != expected["external"] or not 0 < mapping.get("lease_s", 0) <= 120:
            wrong.append("mapping %s, lease %s s" % (mapping.get("external"),
                                                     mapping.get("lease_s")))
    if (mapping.get("probe_orders", 0) >= 1) != tried:
        wrong.append("%s probe orders" % mapping.get("probe_orders"))
    notes = []
    ports = diagnosis.get("ports") or {}
    hairpin = diagnosis.get("hairpin") or {}
    kept, change = judge_ports(ports, expected, lossless_path, flows, local[1], wrong, notes)
    judge_hairpin(hairpin, ports, expected, lossless_path, flows, local[1], wrong, notes)
    game = diagnosis.get("game") or {}
    findings = [finding.get("code") for finding in diagnosis.get("findings") or []]
    advice = [(item.get("code"), item.get("basis")) for item in diagnosis.get("advice") or []]
    if outcome in expected["outcomes"]:
        want_findings, want_advice, grade = full_lists(
            expected, outcome, kept, change, ports.get("pattern"), hairpin.get("outcome"))
        if findings != want_findings:
            wrong.append("findings %s" % findings)
        if advice != want_advice:
            wrong.append("advice %s" % advice)
        if game.get("grade") != grade or not game.get("text"):
            wrong.append("game %s" % game)
    if wrong:
        return "wrong", "; ".join(wrong), None, notes
    return "right", None, None, notes


def journal_endpoints(flows, local_port):
    """E1, E2 and E3 as the journal shows them, or None where a flow is
    missing or had more than one public endpoint."""
    endpoints = nat_observed(flows, local_port)["endpoints"]
    if sorted(endpoints) != sorted(TARGETS) or any(len(seen) != 1
                                                   for seen in endpoints.values()):
        return None
    return [endpoint(endpoints[name][0]) for name in ("A:P1", "A:P2", "B:P1")]


def judge_ports(ports, expected, lossless_path, flows, local_port, wrong, notes):
    """Checks the diagnosis's ports against the kinds and the journal; returns
    (local port kept, change) as a correct program shows them, for the
    findings."""
    kinds = expected["ports"]
    kept, change = kinds["local_port_kept"], kinds["change"]
    journal = journal_endpoints(flows, local_port) if flows and not expected["no_nat"] else None
    if journal is not None:
        # What the NAT really did decides; where the kinds involve chance
        # (hashed, allocated or random ports) it may differ from them.
        kept = journal[0][1] == local_port
        if change != "none":
            change = diagtruth.change_of(*journal)
        if (kept, change) != (kinds["local_port_kept"], kinds["change"]):
            notes.append("the journal shows the local port %s and the change %s where the kinds "
                         "give %s and %s" % ("kept" if kept else "changed", change,
                                             "kept" if kinds["local_port_kept"] else "changed",
                                             kinds["change"]))
    if ports.get("local_port_kept") != kept:
        wrong.append("local port kept %s" % ports.get("local_port_kept"))
    if ports.get("change") != change:
        wrong.append("change %s" % ports.get("change"))
    observed = ports.get("observed")
    pattern = (ports.get("pattern"), ports.get("step"))
    if kinds["pattern"] == "not_measured":
        if pattern != ("not_measured", None) or ports.get("bindings") != 0 or observed != []:
            wrong.append("pattern %s, %s bindings, observed %s" % (pattern, ports.get("bindings"),
                                                                   observed))
        return kept, change
    if ports.get("bindings") != len(diagtruth.EXTRA_BINDINGS) or not isinstance(observed, list):
        wrong.append("pattern from %s bindings, observed %s" % (ports.get("bindings"), observed))
        return kept, change
    entries = [(entry.get("local_port"), endpoint(entry.get("mapped"))) for entry in observed
               if isinstance(entry, dict)]
    allowed = list(expected["patterns"])
    if flows:
        problems = entry_problems(entries, flows, local_port,
                                  lossless_path and not expected["held"])
        wrong += problems
        if not problems:
            exact = diagtruth.pattern_of(entries)
            answered = all(mapped is not None for _, mapped in entries)
            if exact != allowed[0] and answered:
                if lossless_path and kinds["pattern"] != "random":
                    wrong.append("the journal's ports make %s where the kinds make %s"
                                 % (exact, allowed[0]))
                elif lossless_path:
                    notes.append("the journal's ports make %s where the kinds make %s"
                                 % (exact, allowed[0]))
            allowed[0] = exact
    if pattern not in allowed:
        wrong.append("pattern %s" % (pattern,))
    return kept, change


def entry_problems(entries, flows, local_port, all_answered):
    """What is wrong with the pattern's entries by the journal: E1 to E3 on the
    detection socket, then one fresh socket per extra binding, to the
    destinations in their order, each with the public endpoint that the NAT
    gave it (or none, unless all_answered: a path that neither loses nor
    holds packets)."""
    sockets = sockets_of(flows)
    remotes = {("a", 0): TARGETS["A:P1"], ("a", 1): TARGETS["A:P2"], ("b", 0): TARGETS["B:P1"]}
    firsts = [entry for entry in entries if entry[0] == local_port]
    extras = entries[len(firsts):]
    problems = []
    journal = journal_endpoints(flows, local_port)
    if journal is not None:
        want = diagtruth.entries_of(journal[0] + (local_port,), journal[1], journal[2], [])
        if firsts != want:
            problems.append("entries of the detection socket %s, the journal's %s"
                            % (firsts, want))
    if len(extras) != len(diagtruth.EXTRA_BINDINGS) \
            or len({port for port, _ in extras}) != len(extras):
        return problems + ["extra entries %s" % extras]
    for (port, mapped), which in zip(extras, diagtruth.EXTRA_BINDINGS):
        publics = [tuple(flow["public"]) for flow in sockets.get(port, [])
                   if flow["remote"] == remotes[which]]
        if not publics or len(sockets[port]) != 1:
            problems.append("extra socket %s: flows %s, not one to %s"
                            % (port, sockets.get(port), remotes[which]))
        elif mapped is None and all_answered:
            problems.append("extra socket %s unanswered without loss or delay" % port)
        elif mapped is not None and mapped not in publics:
            problems.append("extra socket %s mapped %s, the journal's %s"
                            % (port, mapped, publics))
    return problems


def hairpin_facts(flows, local_port, extra_ports):
    """Whether the path gave each hairpin socket's flow to the other's public
    endpoint that socket's own public endpoint (and its address), from the
    journal, as diagtruth.hairpin takes them; None where the journal does
    not show both flows."""
    sockets = sockets_of(flows)
    first = sockets.get(local_port, [])
    seconds = [port for port, flows_of in sockets.items()
               if port != local_port and port not in extra_ports
               and any(flow["remote"] == TARGETS["A:P1"] for flow in flows_of)]
    if len(seconds) != 1:
        return None
    second = sockets[seconds[0]]
    # The detection socket's mapping may have lapsed since the detection, so
    # that it has had more than one: Q1 is the one the second socket sent to.
    sent_to = {tuple(flow["remote"]) for flow in second}
    q1 = [tuple(flow["public"]) for flow in first if flow["remote"] == TARGETS["A:P1"]
          and tuple(flow["public"]) in sent_to]
    q2 = [tuple(flow["public"]) for flow in second if flow["remote"] == TARGETS["A:P1"]]
    x1 = [tuple(flow["public"]) for flow in first if tuple(flow["remote"]) in q2]
    x2 = [tuple(flow["public"]) for flow in second if tuple(flow["remote"]) in q1]
    if len(q1) != 1:
        return None
    if len(q2) != 1 or len(x1) != 1 or len(x2) != 1:
        return None
    return {"first": x1[0] == q1[0], "second": x2[0] == q2[0],
            "first_address": x1[0][0] == q1[0][0], "second_address": x2[0][0] == q2[0][0]}


# The hairpin test's bindings and attempts: 2 each on a path without loss; a
# lost binding retried once within the budget of 8 extra bindings, and at
# most 8 attempts.
HAIRPIN_BINDINGS = 2
EXTRA_BINDING_BUDGET = 8
MAX_HAIRPIN_ATTEMPTS = 8


def judge_hairpin(hairpin, ports, expected, lossless_path, flows, local_port, wrong, notes):
    outcome, attempts, bindings = (hairpin.get("outcome"), hairpin.get("attempts"),
                                   hairpin.get("bindings"))
    allowed = list(expected["hairpins"])
    if flows and allowed[0] != "not_tried":
        extra_ports = {entry.get("local_port") for entry in ports.get("observed") or []
                       if isinstance(entry, dict)}
        same = hairpin_facts(flows, local_port, extra_ports)
        if same is not None:
            exact = diagtruth.hairpin(expected["path"], same)
            if exact != allowed[0]:
                notes.append("the journal's hairpin flows make it %s where the kinds make it %s"
                             % (exact, allowed[0]))
                allowed[0] = exact
    if outcome not in allowed:
        wrong.append("hairpin %s" % outcome)
    if outcome == "not_tried":
        if (attempts, bindings) != (0, 0):
            wrong.append("hairpin not tried with %s attempts, %s bindings" % (attempts, bindings))
        return
    budget = EXTRA_BINDING_BUDGET - (ports.get("bindings") or 0)
    # Where the path neither loses nor holds packets, nothing is lost: two
    # bindings, and two attempts (one, if a marker came in the first). Where
    # it only holds them, so it is as long as the program saw no binding of
    # the pattern go unanswered.
    unanswered = any(isinstance(entry, dict) and entry.get("mapped") is None
                     for entry in ports.get("observed") or [])
    strict = lossless_path and not (expected["held"] and unanswered)
    if not isinstance(bindings, int) or not HAIRPIN_BINDINGS <= bindings <= budget \
            or strict and not expected["held"] and bindings != HAIRPIN_BINDINGS:
        wrong.append("hairpin bindings %s" % bindings)
    strict = strict and bindings == HAIRPIN_BINDINGS
    if not isinstance(attempts, int) or not 0 <= attempts <= MAX_HAIRPIN_ATTEMPTS \
            or outcome == "reachable" and attempts < 1 \
            or outcome == "unreachable" and attempts < HAIRPIN_BINDINGS \
            or strict and outcome == "unreachable" and attempts != 2 \
            or strict and outcome == "reachable" and attempts > 2:
        wrong.append("hairpin attempts %s" % attempts)


def judge_peer(peer, truth, observed):
    """The peer tool against the path's mapping and true filtering."""
    if peer is None or peer.get("mapping") is None or peer.get("filtering") is None:
        return "failed", "incomplete (mapping %s, filtering %s)" % (
            (peer or {}).get("mapping"), (peer or {}).get("filtering"))
    mapping = observed["mapping"] or truth["mapping"]
    if (peer["mapping"], peer["filtering"]) == (mapping, truth["filtering"]):
        return "right", None
    return "wrong", "%s, %s" % (peer["mapping"], peer["filtering"])


def binding_failure_chance(parameters):
    """The chance that one of the three bindings loses all three attempts."""
    survives = (1 - parameters["loss_out_pct"] / 100) * (1 - parameters["loss_in_pct"] / 100)
    one = (1 - survives) ** 3
    return 1 - (1 - one) ** 3


def detection_port(program):
    """The detection socket's local port, from the diagnosis's way out."""
    diagnosis = (program.get("document") or {}).get("diagnosis") or {}
    local = endpoint((diagnosis.get("way_out") or {}).get("local"))
    return local[1] if local else None


def judge(record):
    """Adds the verdicts to a record that holds the runs' raw results."""
    parameters, truth = record["parameters"], record["truth"]
    observed = nat_observed(record.get("journal") or [], detection_port(record["program"]))
    expected, coincidence = expected_verdict(truth, observed)
    outcome, detail, failure = judge_program(record["program"], expected)
    record.update(nat_observed=observed, expected=list(expected), coincidence=coincidence)
    record["program"].update(outcome=outcome, detail=detail, failure_class=failure,
                             explained=(outcome != "failed"
                                        or explained_by_loss(parameters, failure)))
    if "--diagnose" in record["program"].get("arguments", ()):
        # From the parameters again: records of old have paths without the
        # ports' and hairpinning's keys.
        wanted = expected_diagnosis(natpath.normalise(path_of(parameters)), expected[0],
                                    lossless(parameters), expected[1])
        diagnosed, why, kind, notes = judge_diagnosis(record["program"], wanted,
                                                      lossless(parameters), record.get("journal"))
        if diagnosed != "failed":
            explained = True
        elif kind == "run failed":
            explained = record["program"]["explained"]
        else:
            explained = explained_by_loss(parameters, kind)
        record["diagnosis"] = {"outcome": diagnosed, "detail": why, "failure_class": kind,
                               "explained": explained, "expected": wanted, "notes": notes}
    else:
        # A campaign from before the program ran with --diagnose.
        record["diagnosis"] = {"outcome": "not asked", "detail": None, "failure_class": None,
                               "explained": True, "expected": None}
    peer_outcome, peer_detail = judge_peer(record.get("peer"), truth, observed)
    if record.get("peer") is not None:
        record["peer"].update(outcome=peer_outcome, detail=peer_detail)
    else:
        record["peer"] = {"outcome": peer_outcome, "detail": peer_detail}
    return record


# ----------------------------------------------------------------- inside

def command_inside(arguments):
    """In the lab's client namespace: the program once, the NAT's journal, the peer once."""
    started = time.time()
    lab_json = os.environ["TARVO_LAB_JSON"]
    with open(lab_json, encoding="utf-8") as f:
        description = json.load(f)
    result = {"inside_started": started}
    try:
        credentials = labnat.sign_in_from_internet(lab_json, description)
    except sandbox.SetupError as error:
        result["error"] = str(error)
        write_json(arguments.result, result)
        return 1
    environment, home, xdg_record = labnat.prepare_client(description, credentials)
    program_started = time.monotonic()
    result["program"] = labnat.run_program(arguments.program, environment, home,
                                           PROGRAM_TIMEOUT_S, PROGRAM_OPTIONS)
    if description.get("outage_schedule"):
        result["outages_met"] = labnat.outages_between(description["outage_schedule"],
                                                       program_started, time.monotonic())
    # What the NAT did for the program's socket, before the peer adds flows.
    journal = subprocess.run([sys.executable, LAB, "journal", "--run-dir",
                              os.path.dirname(lab_json)], capture_output=True, text=True,
                             check=False)
    result["journal"] = json.loads(journal.stdout)["flows"] if journal.returncode == 0 else None
    result["peer"] = labnat.run_peer()
    result["xdg_open"] = sandbox.read_json_lines(xdg_record)
    write_json(arguments.result, result)
    return 0


def command_find_slice(arguments):
    """A seed for the test command's slice: its draws touch every dimension,
    and among such seeds it has the fewest lossy draws and then the least
    delay, so that it runs quickly and its verdicts must all be right."""
    best = None
    for seed in range(arguments.start, arguments.start + arguments.tries):
        draws = [draw(seed, index) for index in range(arguments.runs)]
        if untouched(draws):
            continue
        cost = (sum(not lossless(p) for p in draws), sum(p["delay_ms"] for p in draws))
        if best is None or cost < best[0]:
            best = (cost, seed)
    if best is None:
        print("labcampaign.py: no seed in %d tries" % arguments.tries, file=sys.stderr)
        return 1
    print(best[1])
    return 0


def write_json(path, value):
    sandbox.write_atomically(path, json.dumps(value, ensure_ascii=False))


# ---------------------------------------------------------- orchestration

class Records:
    """DIR/records.jsonl: one line per draw, appended as each one ends."""

    def __init__(self, out):
        self.path = os.path.join(out, "records.jsonl")
        self.lock = threading.Lock()

    def read(self):
        """The last complete record of every draw (a line cut off is ignored)."""
        return {record["draw"]: record for record in sandbox.read_json_lines(self.path)}

    def append(self, record):
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()
            os.fsync(f.fileno())


# Set by SIGINT or SIGTERM: no further draw starts, and one that a signal cut
# short is not recorded, so that the same command runs it again.
STOPPING = threading.Event()


def run_draw(arguments, index):
    """Brings up the draw's lab, runs the program and the peer in it; its
    record, or None when the campaign is stopping."""
    if STOPPING.is_set():
        return None
    parameters = draw(arguments.seed, index)
    description = path_of(parameters)
    path = natpath.normalise(description)
    record = {"draw": index, "seed": arguments.seed, "parameters": parameters,
              "path": path, "truth": natpath.truth(path)}
    work = os.path.join(arguments.out, "draws", str(index))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    result_file = os.path.join(work, "result.json")
    command = [sys.executable, LAB, "run", "--nat", json.dumps(description),
               "--prefix", "cp%d-%d" % (os.getpid() % 100000, index),
               "--run-dir", os.path.join(work, "lab"), "--",
               sys.executable, os.path.abspath(__file__), "inside",
               "--program", arguments.program, "--result", result_file]
    started = time.time()
    try:
        lab = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=LAB_TIMEOUT_S, check=False)
        lab_status, lab_stderr = lab.returncode, lab.stderr
    except subprocess.TimeoutExpired as expired:
        lab_status, lab_stderr = "timed out", (expired.stderr or b"").decode("utf-8", "replace")
    ended = time.time()
    try:
        with open(result_file, encoding="utf-8") as f:
            result = json.load(f)
    except (OSError, ValueError):
        result = {}
    record["durations"] = {"draw_s": round(ended - started, 1)}
    if "inside_started" in result:
        record["durations"]["lab_up_s"] = round(result["inside_started"] - started, 1)
    if "program" not in result:
        if STOPPING.is_set():
            return None
        record["lab_status"] = lab_status
        record["lab_error"] = result.get("error") or "lab.py exited with %s: %s" % (
            lab_status, " / ".join(lab_stderr.strip().splitlines()[-3:]))
        return record
    record.update(program=result["program"], peer=result.get("peer"),
                  journal=result.get("journal"), xdg_open=result.get("xdg_open"))
    if "outages_met" in result:
        record["outages_met"] = result["outages_met"]
    judge(record)
    # The lab's own files are kept only where the program did not get its
    # verdict or its diagnosis right.
    if record["program"]["outcome"] == "right" and record["diagnosis"]["outcome"] in (
            "right", "not asked"):
        shutil.rmtree(work, ignore_errors=True)
    return record


def command_run(arguments):
    arguments.program = os.path.abspath(arguments.program)
    if not os.access(arguments.program, os.X_OK):
        print("labcampaign.py: no program at %s; build it: cmake --preset lab && "
              "cmake --build --preset lab" % arguments.program, file=sys.stderr)
        return 1
    missing = [tool for tool in (labnat.TIME, labnat.PEER[0], "miniupnpd", "conntrack")
               if shutil.which(tool) is None]
    if missing:
        print("labcampaign.py: missing %s (Debian packages time, coturn, miniupnpd-nftables "
              "and conntrack)" % ", ".join(missing), file=sys.stderr)
        return 1
    arguments.out = os.path.abspath(arguments.out or os.path.join(
        ROOT, "build-lab", "bench", "campaign-seed%d" % arguments.seed))
    os.makedirs(arguments.out, exist_ok=True)
    campaign_file = os.path.join(arguments.out, "campaign.json")
    try:
        with open(campaign_file, encoding="utf-8") as f:
            earlier = json.load(f)
        if earlier["seed"] != arguments.seed:
            print("labcampaign.py: %s holds the campaign of seed %d, not %d"
                  % (arguments.out, earlier["seed"], arguments.seed), file=sys.stderr)
            return 1
    except FileNotFoundError:
        write_json(campaign_file, {"seed": arguments.seed, "started": now_text(),
                                   "commit": commit(), "program": arguments.program,
                                   "load_before": labnat.load_average()})
    records = Records(arguments.out)
    done = {index for index, record in records.read().items() if "lab_error" not in record}
    todo = [index for index in range(arguments.runs) if index not in done]
    print("labcampaign.py: seed %d, draws 0-%d, %d recorded, %d to run, %d labs side by side"
          % (arguments.seed, arguments.runs - 1, arguments.runs - len(todo), len(todo),
             arguments.jobs), file=sys.stderr, flush=True)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: STOPPING.set())
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        futures = [pool.submit(run_draw, arguments, index) for index in todo]
        for future in concurrent.futures.as_completed(futures):
            record = future.result()
            if record is not None:
                records.append(record)
                print("draw %d: %s" % (record["draw"], one_line(record)), file=sys.stderr,
                      flush=True)
    if STOPPING.is_set():
        # The labs under way got a ^C from the terminal as well and took
        # themselves down; a signal sent to this process alone lets them end.
        print("labcampaign.py: stopped; the same command resumes at the draws not yet "
              "recorded", file=sys.stderr)
        return 130
    return command_summary(arguments, runs=arguments.runs)


def one_line(record):
    if "lab_error" in record:
        return "lab error: %s" % record["lab_error"][:200]
    program, diagnosis, peer = record["program"], record["diagnosis"], record["peer"]

    def shown(part):
        return "%s%s" % (part["outcome"].upper() if part["outcome"] == "wrong"
                         else part["outcome"], " (%s)" % part["detail"] if part["detail"] else "")
    return "program %s, diagnosis %s, peer %s" % (shown(program), shown(diagnosis), shown(peer))


# ---------------------------------------------------------------- summary

def command_summary(arguments, runs=None):
    records = Records(arguments.out).read()
    if runs is not None:
        records = {index: record for index, record in records.items() if index < runs}
    # Judged again from the raw results, so the summary follows the rules as
    # they are now.
    for record in records.values():
        if "lab_error" not in record:
            judge(record)
    text = summary(records, arguments.out)
    with open(os.path.join(arguments.out, "summary.md"), "w", encoding="utf-8") as f:
        f.write(text)
    print(text)
    judged = [r for r in records.values() if "lab_error" not in r]
    return 2 if any(faulty(r) for r in judged) else 0


def faulty(record):
    """A wrong verdict or diagnosis, or a failure that loss does not explain."""
    return any(record[part]["outcome"] == "wrong" or not record[part]["explained"]
               for part in ("program", "diagnosis"))


def summary(records, out):
    """DIR/summary.md: the campaign, its totals, what went wrong first and in
    full, then the draws by router, by fact, by dimension and by reason."""
    judged = sorted((r for r in records.values() if "lab_error" not in r),
                    key=lambda r: r["draw"])
    lab_errors = sorted((r for r in records.values() if "lab_error" in r),
                        key=lambda r: r["draw"])
    lines = heading_lines(judged, out)
    lines += totals_lines(judged)
    lines += wrong_verdict_lines(judged)
    lines += wrong_diagnosis_lines(judged, out)
    lines += router_lines(judged)
    lines += facts_lines(judged)
    lines += dimension_lines(judged)
    lines += failure_lines(judged)
    lines += peer_failure_lines(judged)
    lines += coincidence_lines(judged)
    lines += lab_error_lines(lab_errors)
    return "\n".join(lines) + "\n"


def unexplained_failures(judged):
    return [r for r in judged if r["program"]["outcome"] == "failed"
            and not r["program"]["explained"]]


def wrong_diagnoses(judged):
    return [r for r in judged if r["diagnosis"]["outcome"] == "wrong"
            or not r["diagnosis"]["explained"]]


def heading_lines(judged, out):
    try:
        with open(os.path.join(out, "campaign.json"), encoding="utf-8") as f:
            campaign = json.load(f)
    except (OSError, ValueError):
        campaign = {}
    return ["# Campaign, seed %s" % campaign.get("seed"), "",
            "- draws judged: %d (indices %s)" % (len(judged), index_ranges(
                [r["draw"] for r in judged])),
            "- commit: %s; program: %s" % (campaign.get("commit"), campaign.get("program")),
            "- started: %s; summary: %s" % (campaign.get("started"), now_text()),
            "- machine: %s; load average before: %s" % (
                labnat.machine_description(), campaign.get("load_before", "not recorded")),
            "- records: %s" % os.path.join(out, "records.jsonl"), ""]


def totals_lines(judged):
    totals = count(judged)
    lines = ["| | right | wrong | failed |", "|---|---|---|---|",
             "| program | %d | %s | %d |" % (totals["program"]["right"],
                                              bold_if(totals["program"]["wrong"]),
                                              totals["program"]["failed"]),
             "| diagnosis | %d | %s | %d |" % (totals["diagnosis"]["right"],
                                                bold_if(totals["diagnosis"]["wrong"]),
                                                totals["diagnosis"]["failed"]),
             "| peer | %d | %d | %d |" % (totals["peer"]["right"], totals["peer"]["wrong"],
                                           totals["peer"]["failed"]), ""]
    clean = [r for r in judged if lossless(r["parameters"])]
    lines.append("- without loss: %d draws, program failed in %s" % (
        len(clean), bold_if(sum(r["program"]["outcome"] == "failed" for r in clean))))
    with_outages = [r for r in judged if outage_direction(r["parameters"]) != "none"]
    met = [len(r.get("outages_met") or []) for r in with_outages]
    lines.append("- with outages: %d draws; the program's run met at least one in %d (%d "
                 "outages in all)" % (len(with_outages), sum(n > 0 for n in met), sum(met)))
    lines.append("- failures that loss does not explain: %s"
                 % bold_if(len(unexplained_failures(judged))))
    lines.append("- wrong diagnoses and diagnosis failures that loss does not explain: %s"
                 % bold_if(len(wrong_diagnoses(judged))))
    lines.append("")
    return lines


def wrong_verdict_lines(judged):
    wrong = [r for r in judged if r["program"]["outcome"] == "wrong"]
    unexplained = unexplained_failures(judged)
    if not wrong and not unexplained:
        return []
    lines = ["## WRONG VERDICTS AND UNEXPLAINED FAILURES OF THE PROGRAM", ""]
    for record in wrong + unexplained:
        lines.append("- draw %d: **%s** %s; expected %s; path %s" % (
            record["draw"], record["program"]["outcome"], record["program"]["detail"],
            record["expected"], json.dumps(record["parameters"])))
    lines.append("")
    return lines


def wrong_diagnosis_lines(judged, out):
    wrong = wrong_diagnoses(judged)
    if not wrong:
        return []
    lines = ["## WRONG DIAGNOSES AND UNEXPLAINED DIAGNOSIS FAILURES", ""]
    for record in wrong:
        expected = record["diagnosis"]["expected"]
        lines.append("- draw %d: **%s** %s; expected mapping %s, the router's findings %s "
                     "and advice %s, ports %s, pattern %s, hairpin %s; path %s; run "
                     "directory %s" % (
                         record["draw"], record["diagnosis"]["outcome"],
                         record["diagnosis"]["detail"], " or ".join(expected["outcomes"]),
                         expected["findings"], expected["advice"], expected.get("ports"),
                         " or ".join("%s %s" % tuple(p) for p in expected.get("patterns", [])),
                         " or ".join(expected.get("hairpins", [])),
                         json.dumps(record["parameters"]),
                         os.path.join(out, "draws", str(record["draw"]))))
    lines.append("")
    return lines


def dimension_lines(judged):
    lines = ["## Per dimension and value", "",
             "| dimension | value | draws | program right | wrong | failed | diagnosis right | "
             "wrong | failed | peer right | wrong | failed |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    table = {}
    for record in judged:
        for pair in dimensions(record["parameters"]) + [
                ("path mapping", record["truth"]["mapping"]),
                ("path filtering", record["truth"]["filtering"]),
                ("level", record["expected"][0])] + fact_dimensions(record):
            table.setdefault(pair, []).append(record)
    for (dimension, value), group in sorted(table.items(), key=lambda item: (
            dimension_order(item[0][0]), str(type(item[0][1])), item[0][1])):
        c = count(group)
        lines.append("| %s | %s | %d | %d | %s | %d | %d | %s | %d | %d | %d | %d |" % (
            dimension, value, len(group), c["program"]["right"], bold_if(c["program"]["wrong"]),
            c["program"]["failed"], c["diagnosis"]["right"], bold_if(c["diagnosis"]["wrong"]),
            c["diagnosis"]["failed"], c["peer"]["right"], c["peer"]["wrong"],
            c["peer"]["failed"]))
    lines.append("")
    return lines


def failure_lines(judged):
    failed = [r for r in judged if r["program"]["outcome"] == "failed"]
    lines = ["## Failures of the program by reason", ""]
    if not failed:
        return lines + ["none", ""]
    lossy = [r for r in judged if not lossless(r["parameters"])]
    bindings = sum(r["program"]["failure_class"] == "binding" for r in failed)
    predicted = sum(binding_failure_chance(r["parameters"]) for r in lossy)
    lines.append("Binding failures: %d; expected from the loss of the draws, with three "
                 "attempts per binding and independent loss: %.1f." % (bindings, predicted))
    lines.append("")
    for reason, group in sorted(group_by(failed, lambda r: r["program"]["detail"]).items(),
                                key=lambda item: -len(item[1])):
        lines.append("- %d× %s — draws %s" % (len(group), reason, ", ".join(
            "%d (loss out %g %%, in %g %%, outages %s)" % (
                r["draw"], r["parameters"]["loss_out_pct"], r["parameters"]["loss_in_pct"],
                outage_direction(r["parameters"]))
            for r in group)))
    lines.append("")
    return lines


def peer_failure_lines(judged):
    peer_failed = [r for r in judged if r["peer"]["outcome"] != "right"]
    lines = ["## The peer tool's wrong and incomplete verdicts by reason", ""]
    for reason, group in sorted(group_by(peer_failed, lambda r: "%s: %s; path %s, %s" % (
            r["peer"]["outcome"], r["peer"]["detail"], r["truth"]["mapping"],
            r["truth"]["filtering"])).items(), key=lambda item: -len(item[1])):
        lines.append("- %d× %s — draws %s" % (len(group), reason,
                                              index_ranges([r["draw"] for r in group])))
    if not peer_failed:
        lines.append("none")
    lines.append("")
    return lines


def coincidence_lines(judged):
    coincidences = [r for r in judged if r.get("coincidence")]
    changed = [r for r in judged if r["nat_observed"]["changed"]]
    lines = ["## Chance coincidences and changed mappings (from the routers' journals)", ""]
    for record in coincidences:
        lines.append("- draw %d: %s" % (record["draw"], record["coincidence"]))
    noted = [r for r in judged if r["diagnosis"].get("notes")]
    for record in noted:
        lines.append("- draw %d: %s" % (record["draw"], "; ".join(record["diagnosis"]["notes"])))
    for record in changed:
        lines.append("- draw %d: the NAT changed %s during the run: %s" % (
            record["draw"], ", ".join(record["nat_observed"]["changed"]),
            record["nat_observed"]["endpoints"]))
    if not coincidences and not changed and not noted:
        lines.append("none")
    lines.append("")
    return lines


def lab_error_lines(lab_errors):
    if not lab_errors:
        return []
    lines = ["## Draws that could not run (run again on resume)", ""]
    for record in lab_errors:
        lines.append("- draw %d: %s" % (record["draw"], record["lab_error"][:300]))
    lines.append("")
    return lines


DIMENSION_ORDER = ("layers", "mapping", "filtering", "mapping lifetime (s)",
                   "filtering lifetime (s)", "port step", "hairpin", "loss out (%)",
                   "loss in (%)", "outages", "without loss", "delay (ms)", "jitter (ms)",
                   "reordering (%)", "duplication (%)", "host firewall", "router",
                   "path mapping", "path filtering", "level", "port pattern", "hairpin outcome")


def fact_dimensions(record):
    """The ports' pattern and the hairpin outcome that the path's kinds give,
    as dimensions of the summary."""
    expected = record["diagnosis"].get("expected")
    if not expected or "patterns" not in expected:
        return []
    pattern, step = expected["patterns"][0]
    return [("port pattern", pattern if step is None else "%s %d" % (pattern, step)),
            ("hairpin outcome", expected["hairpins"][0])]


def facts_lines(judged):
    """The new facts: what the program showed against what the path gives."""
    asked = [r for r in judged if (r["diagnosis"].get("expected") or {}).get("patterns")]
    lines = ["## Ports, hairpinning and the game's grade", ""]
    if not asked:
        return lines + ["none judged", ""]
    for title, want, got in (
            ("port pattern", lambda e: "%s %s" % tuple(e["patterns"][0]),
             lambda d: "%s %s" % ((d.get("ports") or {}).get("pattern"),
                                  (d.get("ports") or {}).get("step"))),
            ("hairpin", lambda e: e["hairpins"][0],
             lambda d: (d.get("hairpin") or {}).get("outcome")),
            ("game", lambda e: "level %s" % e["level"],
             lambda d: (d.get("game") or {}).get("grade"))):
        lines += ["| %s: the path's | shown (draws) |" % title, "|---|---|"]
        for value, group in sorted(group_by(asked, lambda r: want(r["diagnosis"]["expected"]))
                                   .items()):
            shown = group_by(group, lambda r: got(
                (r["program"].get("document") or {}).get("diagnosis") or {}))
            lines.append("| %s | %s |" % (value, ", ".join(
                "%s %d" % (item, len(items)) for item, items in sorted(
                    shown.items(), key=lambda entry: str(entry[0])))))
        lines.append("")
    return lines


def dimension_order(name):
    return DIMENSION_ORDER.index(name)


def count(records):
    totals = {tool: {"right": 0, "wrong": 0, "failed": 0}
              for tool in ("program", "diagnosis", "peer")}
    for record in records:
        for tool in totals:
            outcome = record[tool]["outcome"]
            # "not asked": a diagnosis that a campaign of old did not ask for.
            if outcome in totals[tool]:
                totals[tool][outcome] += 1
    return totals


ROUTER_ORDER = ("none", "miniupnpd", "responder", "no NAT")


def router_lines(judged):
    """The router dimension: the diagnosis per router kind and layer count,
    with the mapping outcomes that the program reported."""
    lines = ["## The router dimension", "",
             "| router | layers | host firewall | draws | diagnosis right | wrong | failed | "
             "mapping outcomes |", "|---|---|---|---|---|---|---|---|"]
    groups = group_by([r for r in judged if r["diagnosis"]["outcome"] != "not asked"],
                      lambda r: (router_kind(r["parameters"]), len(r["parameters"]["layers"]),
                                 r["parameters"]["host_firewall"]))
    for (router, layers, firewall), group in sorted(groups.items(), key=lambda item: (
            ROUTER_ORDER.index(item[0][0]),) + item[0][1:]):
        c = count(group)["diagnosis"]
        outcomes = group_by(group, lambda r: ((r["program"].get("document") or {}).get(
            "diagnosis") or {}).get("mapping", {}).get("outcome", "none"))
        lines.append("| %s | %d | %s | %d | %d | %s | %d | %s |" % (
            router, layers, "yes" if firewall else "no", len(group), c["right"],
            bold_if(c["wrong"]), c["failed"], ", ".join(
                "%s %d" % (outcome, len(items)) for outcome, items in sorted(outcomes.items()))))
    if not groups:
        lines.append("| none drawn | | | | | | | |")
    lines.append("")
    return lines


def group_by(records, key):
    groups = {}
    for record in records:
        groups.setdefault(key(record), []).append(record)
    return groups


def bold_if(number):
    return "**%d**" % number if number else "0"


def index_ranges(indices):
    indices = sorted(indices)
    ranges = []
    for index in indices:
        if ranges and index == ranges[-1][1] + 1:
            ranges[-1][1] = index
        else:
            ranges.append([index, index])
    return ", ".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges) or "none"


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def commit():
    return labnat.commit_text()


# ----------------------------------------------------------------- command

def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="labcampaign.py", description=__doc__.split("\n\n")[0],
        epilog=__doc__[__doc__.index("The dimensions"):__doc__.index("This is a benchmark")],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run the draws not yet recorded, then the summary",
                              epilog=parser.epilog,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("--runs", type=int, required=True, help="draws 0 to N-1")
    run.add_argument("--seed", type=int, required=True)
    run.add_argument("--jobs", type=int, default=4, help="labs side by side (default 4)")
    run.add_argument("--out", help="directory for records.jsonl and summary.md (default "
                                   "build-lab/bench/campaign-seedS); the same one resumes")
    run.add_argument("--program", default=os.path.join(ROOT, "build-lab", "tarvo-nat-test"))
    show = commands.add_parser("summary", help="the summary of a campaign's records")
    show.add_argument("--out", required=True)
    one = commands.add_parser("show", help="the parameters and path of one draw")
    one.add_argument("--seed", type=int, required=True)
    one.add_argument("--draw", type=int, required=True)
    find = commands.add_parser("find-slice", help="the first seed from --from whose first "
                               "--runs draws touch every dimension, with the least loss")
    find.add_argument("--runs", type=int, required=True)
    find.add_argument("--from", dest="start", type=int, default=1)
    find.add_argument("--tries", type=int, default=100000)
    inside = commands.add_parser("inside", help=argparse.SUPPRESS)
    inside.add_argument("--program", required=True)
    inside.add_argument("--result", required=True)
    return parser.parse_args(argv)


def main(argv):
    arguments = parse_arguments(argv)
    if arguments.command == "show":
        parameters = draw(arguments.seed, arguments.draw)
        path = natpath.normalise(path_of(parameters))
        print(json.dumps({"parameters": parameters, "path": path_of(parameters),
                          "truth": natpath.truth(path)}, indent=1))
        return 0
    if arguments.command == "find-slice":
        return command_find_slice(arguments)
    if arguments.command == "summary":
        arguments.out = os.path.abspath(arguments.out)
        return command_summary(arguments)
    return {"run": command_run, "inside": command_inside}[arguments.command](arguments)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
