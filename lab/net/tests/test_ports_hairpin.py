"""The ports and the hairpinning of every NAT kind, checked with real sockets.

A diagnosis reads a NAT's ports from one socket's bindings to A:20000,
A:20001 and B:20000 and five more from fresh sockets, and tries hairpinning
with two sockets that each send a marker to the other's public endpoint. The
lab's tests do the same from the client namespace (netprobe's `ports` and
`hairpin`) behind every mapping and filtering kind, one and two layers, with
hairpinning at the outer layer, the inner one, both or neither, and the host
firewall; what they see must be what each row says, what the truth rules
(diagtruth.py) say for its path, and what the routers' journals say the NAT
did.
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import unittest

import labfixture

sys.path.insert(0, os.path.dirname(labfixture.TESTS_DIR))
import diagtruth  # noqa: E402
import natpath  # noqa: E402


def layer(mapping, filtering, hairpin=False, step=None):
    described = {"mapping": mapping, "filtering": filtering, "hairpin": hairpin}
    if step is not None:
        described["port_step"] = step
    return described


def one(mapping, filtering, hairpin=True, host_firewall=False, step=None):
    return {"layers": [layer(mapping, filtering, hairpin, step)], "host_firewall": host_firewall}


def two(inner, outer, host_firewall=False):
    return {"layers": [inner, outer], "host_firewall": host_firewall}


# name: (path, (local port kept, change, pattern, step, hairpin outcome)).
# A pattern is read only where the mapping is not endpoint-independent.
EIM_REACHABLE = (True, "none", "not_measured", None, "reachable")
ALLOCATED_REACHABLE = (False, "none", "not_measured", None, "reachable")
CASES = {
    # One layer with hairpinning: an endpoint-independent mapping turns a
    # marker back with the sender's own public endpoint, which the other
    # socket has sent to, so every filter lets it in; any other mapping gives
    # it a new one, which only a filter of nothing lets in.
    "eim-preserving, eif": (one("eim-preserving", "eif"), EIM_REACHABLE),
    "eim-preserving, adf": (one("eim-preserving", "adf"), EIM_REACHABLE),
    "eim-preserving, apdf": (one("eim-preserving", "apdf"), EIM_REACHABLE),
    "eim-allocated, eif": (one("eim-allocated", "eif"), ALLOCATED_REACHABLE),
    "eim-allocated, adf": (one("eim-allocated", "adf"), ALLOCATED_REACHABLE),
    "eim-allocated, apdf": (one("eim-allocated", "apdf"), ALLOCATED_REACHABLE),
    "adm, eif": (one("adm", "eif"), (False, "port", "random", None, "reachable")),
    "adm, adf": (one("adm", "adf"), (False, "port", "random", None, "unreachable")),
    "adm, apdf": (one("adm", "apdf"), (False, "port", "random", None, "unreachable")),
    "pooled, eif": (one("pooled", "eif"), (True, "address", "preserved", None, "reachable")),
    "pooled, adf": (one("pooled", "adf"), (True, "address", "preserved", None, "unreachable")),
    "pooled, apdf": (one("pooled", "apdf"),
                     (True, "address", "preserved", None, "unreachable")),
    "apdm-sequential step 3, eif": (one("apdm-sequential", "eif", step=3),
                                    (False, "port", "sequential", 3, "reachable")),
    "apdm-sequential, adf": (one("apdm-sequential", "adf"),
                             (False, "port", "sequential", 1, "unreachable")),
    "apdm-sequential step 7, apdf": (one("apdm-sequential", "apdf", step=7),
                                     (False, "port", "sequential", 7, "unreachable")),
    "apdm-random, eif": (one("apdm-random", "eif"), (False, "port", "random", None, "reachable")),
    "apdm-random, adf": (one("apdm-random", "adf"),
                         (False, "port", "random", None, "unreachable")),
    "apdm-random, apdf": (one("apdm-random", "apdf"),
                          (False, "port", "random", None, "unreachable")),
    # Without hairpinning a marker to the router's public address is the
    # router's own, whatever the filter.
    "eim-preserving, eif, no hairpin": (one("eim-preserving", "eif", hairpin=False),
                                        (True, "none", "not_measured", None, "unreachable")),
    "apdm-random, eif, no hairpin": (one("apdm-random", "eif", hairpin=False),
                                     (False, "port", "random", None, "unreachable")),
    # The host firewall lets in only what answers the socket's own flows.
    "eim-preserving, apdf, host firewall": (one("eim-preserving", "apdf", host_firewall=True),
                                            EIM_REACHABLE),
    "adm, eif, host firewall": (one("adm", "eif", host_firewall=True),
                                (False, "port", "random", None, "unreachable")),
    # Two layers: the markers go to the outer layer's public endpoints, so its
    # hairpin alone turns them back.
    "hairpin outer only": (two(layer("eim-preserving", "adf"),
                               layer("eim-preserving", "apdf", True)), EIM_REACHABLE),
    "hairpin inner only": (two(layer("eim-preserving", "apdf", True),
                               layer("eim-allocated", "apdf")),
                           (False, "none", "not_measured", None, "unreachable")),
    "hairpin both": (two(layer("eim-preserving", "apdf", True),
                         layer("eim-allocated", "apdf", True)), ALLOCATED_REACHABLE),
    "hairpin both, host firewall": (two(layer("eim-preserving", "apdf", True),
                                        layer("eim-allocated", "apdf", True), True),
                                    ALLOCATED_REACHABLE),
    # Behind an outer layer that maps by destination, an inner one that
    # filters by address lets in the other socket's new endpoint, which has
    # the address that the socket sent to...
    "inner eim adf, outer adm eif": (two(layer("eim-preserving", "adf"),
                                         layer("adm", "eif", True)),
                                     (False, "port", "random", None, "reachable")),
    # ...unless a pool gives it another address.
    "inner eim adf, outer pooled eif": (two(layer("eim-preserving", "adf"),
                                            layer("pooled", "eif", True)),
                                        (True, "address", "preserved", None, "unreachable")),
    "inner eim eif, outer pooled eif": (two(layer("eim-preserving", "eif"),
                                            layer("pooled", "eif", True)),
                                        (True, "address", "preserved", None, "reachable")),
    "inner eim apdf, outer adm eif": (two(layer("eim-preserving", "apdf"),
                                          layer("adm", "eif", True)),
                                      (False, "port", "random", None, "unreachable")),
    "inner apdm-random eif, outer eim eif": (two(layer("apdm-random", "eif"),
                                                 layer("eim-preserving", "eif", True)),
                                             (False, "port", "random", None, "reachable")),
    # The outermost layer that does not keep ports decides their pattern.
    "inner step 16, outer eim-allocated": (two(layer("apdm-sequential", "eif", step=16),
                                               layer("eim-allocated", "eif", True)),
                                           (False, "port", "random", None, "reachable")),
    "inner step 3, outer step 5": (two(layer("apdm-sequential", "adf", True, step=3),
                                       layer("apdm-sequential", "apdf", True, step=5)),
                                   (False, "port", "sequential", 5, "unreachable")),
    "inner step 2, outer pooled": (two(layer("apdm-sequential", "eif", step=2),
                                       layer("pooled", "eif", True)),
                                   (False, "address_and_port", "sequential", 2, "reachable")),
    "inner adm, outer pooled": (two(layer("adm", "apdf"), layer("pooled", "apdf")),
                                (False, "address_and_port", "random", None, "unreachable")),
}
# A counting mapping starts again at its first port after port_range(step)
# flows: 256 at step 16. So many flows before the diagnosis's put that turn
# among its entries, where it breaks one delta and leaves the pattern.
# Without NAT every binding reports the socket's own endpoint: the port is
# kept, nothing changes, and there is no pattern to read and no hairpin to
# try (a diagnosis tries neither), with the host firewall or without it.
NO_NAT = {"no NAT": {"no_nat": True}, "no NAT, host firewall": {"no_nat": True,
                                                                 "host_firewall": True}}
WRAP_STEP = 16
WRAP = ("wrap of step 16", one("apdm-sequential", "eif", hairpin=False, step=WRAP_STEP),
        natpath.port_range(WRAP_STEP) - 5)


def journal(lab):
    result = subprocess.run([sys.executable, labfixture.LAB_PY, "journal",
                             "--run-dir", lab.run_dir], capture_output=True, text=True,
                            timeout=labfixture.COMMAND_TIMEOUT_S, check=True)
    return {(flow["local"][1], tuple(flow["remote"])): tuple(flow["public"])
            for flow in json.loads(result.stdout)["flows"]}


def entries(ports):
    """The pattern's entries of netprobe's ports record."""
    e1, e2, e3 = (tuple(mapping) for mapping in ports["mappings"])
    return diagtruth.entries_of(e1 + (ports["local_port"],), e2, e3,
                                [(extra["local_port"], extra["mapped"])
                                 for extra in ports["extras"]])


def facts(ports, hairpin, path):
    """What the diagnosis's rules make of netprobe's ports and hairpin records."""
    e1, e2, e3 = (tuple(mapping) for mapping in ports["mappings"])
    pattern, step = diagtruth.pattern_of(entries(ports))
    if natpath.truth(natpath.normalise(path))["mapping"] == "EIM":
        pattern, step = "not_measured", None
    outcome = "reachable" if hairpin["at_first"] or hairpin["at_second"] else "unreachable"
    return (e1[1] == ports["local_port"], diagtruth.change_of(e1, e2, e3), pattern, step,
            outcome)


class PortsAndHairpinTest(unittest.TestCase):
    """One lab per row, all brought up side by side."""

    @classmethod
    def setUpClass(cls):
        cls.labs = {}
        paths = {name: path for name, (path, _) in CASES.items()}
        paths[WRAP[0]] = WRAP[1]
        paths.update(NO_NAT)
        labfixture.start_labs({name: ["--nat", json.dumps(path)]
                               for name, path in paths.items()}, cls.labs)
        cls.addClassCleanup(labfixture.close_labs, cls.labs)

    def probe(self, name, *ports_options):
        lab = self.labs[name]
        [ports] = lab.probe("client", "ports", *ports_options)
        # A marker that is let in comes at once; one that is not has had two
        # seconds after the last one was sent, far above a round trip here.
        [hairpin] = lab.probe("client", "hairpin", "--window", "2")
        return ports, hairpin, journal(lab)

    def test_every_kind_gives_its_ports_and_hairpinning(self):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            seen = dict(zip(CASES, pool.map(self.probe, CASES)))
        for name, (path, expected) in CASES.items():
            with self.subTest(path=name):
                ports, hairpin, flows = seen[name]
                self.assertNotIn(None, ports["mappings"] + [hairpin["q1"], hairpin["q2"]])
                self.assertNotIn(None, [extra["mapped"] for extra in ports["extras"]])
                self.assertEqual(facts(ports, hairpin, path), expected, (ports, hairpin))
                # The truth rules say the same for the path.
                normal = natpath.normalise(path)
                truth = diagtruth.ports(normal)
                self.assertEqual((truth["local_port_kept"], truth["change"], truth["pattern"],
                                  truth["step"], diagtruth.hairpin(normal)), expected)
                self.check_journal(ports, hairpin, flows, normal)

    def check_journal(self, ports, hairpin, flows, path):
        """The journals show every mapping the sockets saw, and the hairpinned
        flows with the public endpoint that each marker was sent to."""
        servers = [("198.51.100.10", 20000), ("198.51.100.10", 20001), ("198.51.100.20", 20000)]
        for server, mapping in zip(servers, ports["mappings"]):
            self.assertEqual(flows.get((ports["local_port"], server)), tuple(mapping))
        for which, extra in zip(diagtruth.EXTRA_BINDINGS, ports["extras"]):
            server = servers[2] if which[0] == "b" else servers[which[1]]
            self.assertEqual(flows.get((extra["local_port"], server)), tuple(extra["mapped"]))
        first, second = hairpin["local_ports"]
        if path["layers"][-1]["hairpin"]:
            turned = [flows.get((first, tuple(hairpin["q2"]))),
                      flows.get((second, tuple(hairpin["q1"])))]
            self.assertNotIn(None, turned, flows)
            all_eim = natpath.truth(path)["mapping"] == "EIM"
            self.assertEqual(turned == [tuple(hairpin["q1"]), tuple(hairpin["q2"])], all_eim)

    def test_a_counting_mapping_that_starts_again_breaks_one_delta(self):
        name, path, before = WRAP
        ports, _, _ = self.probe(name, "--flows-before", str(before))
        read = entries(ports)
        mapped = [mapping[1] for _, mapping in read]
        deltas = [later - earlier for earlier, later in zip(mapped, mapped[1:])]
        # The counter's last port, then its first again.
        last = natpath.PORT_BASE + (natpath.port_range(WRAP_STEP) - 1) * WRAP_STEP
        self.assertIn(last, mapped)
        self.assertEqual(sorted(set(deltas)), [natpath.PORT_BASE - last, WRAP_STEP])
        self.assertEqual(deltas.count(WRAP_STEP), len(deltas) - 1)
        self.assertEqual(diagtruth.pattern_of(read), ("sequential", WRAP_STEP))


    def test_without_nat_every_binding_reports_the_local_endpoint(self):
        for name, path in NO_NAT.items():
            with self.subTest(path=name):
                [ports] = self.labs[name].probe("client", "ports")
                public = self.labs[name].description["client_address"]
                self.assertEqual(ports["mappings"], [[public, ports["local_port"]]] * 3)
                self.assertEqual([extra["mapped"] for extra in ports["extras"]],
                                 [[public, extra["local_port"]] for extra in ports["extras"]])
                normal = natpath.normalise(path)
                self.assertEqual(diagtruth.ports(normal), {
                    "local_port_kept": True, "change": "none", "pattern": "not_measured",
                    "step": None})
                self.assertEqual(diagtruth.hairpin(normal), "not_tried")


class PathKeysTest(unittest.TestCase):
    def test_a_port_step_or_a_pool_where_they_do_not_belong_is_refused(self):
        for path, message in (
                ({"layers": [layer("eim-preserving", "eif", step=2)]},
                 "port_step belongs to apdm-sequential only"),
                ({"layers": [layer("apdm-sequential", "eif", step=17)]},
                 "port_step is a whole number from 1 to 16"),
                ({"layers": [layer("apdm-sequential", "eif", step=1.5)]},
                 "port_step is a whole number from 1 to 16"),
                ({"layers": [layer("pooled", "eif"), layer("eim-preserving", "eif")]},
                 "pooled is a mapping of the outermost layer only"),
                ({"layers": [{"mapping": "adm", "filtering": "eif", "hairpin": "yes"}]},
                 "hairpin is true or false")):
            with self.subTest(path=path):
                with self.assertRaises(natpath.PathError) as raised:
                    natpath.normalise(path)
                self.assertIn(message, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
