"""Labs built from a path description (lab.py --nat), checked with real traffic.

Every mapping and filtering kind, alone and in two layers, and a host
firewall: one UDP socket in the client namespace binds to A:20000, A:20001
and B:20000 at coturn, then datagrams go to its first mapping from the
stand-in's probe sender (A's alternative port, B's probe port) and from the
never-contacted host; what arrives, the three mappings and the routers' own
journals must be what the path's kinds say. Lifetimes are checked by waiting
for the NAT's state to lapse (the routers' own tables tell when) and then
looking at what gets through; loss, delay, jitter, reordering and
duplication by counting numbered datagrams.
"""

import bisect
import concurrent.futures
import json
import os
import subprocess
import sys
import time
import unittest

import labfixture

sys.path.insert(0, labfixture.STANDIN_DIR)
from udp import DEFAULT_COPIES  # noqa: E402  (how many datagrams the stand-in sends per order)

PATHPROBE = os.path.join(labfixture.TESTS_DIR, "pathprobe.py")
PUBLIC_ADDRESS = "203.0.113.2"
ALLOCATED_PORTS = range(40000, 44096)
# Far above how long any state in these labs lives.
LAPSE_DEADLINE_S = 60


def layer(mapping, filtering, **lifetimes):
    return dict(mapping=mapping, filtering=filtering, **lifetimes)


def same_port_as_local(mappings, local_port):
    return all(port == local_port for _, port in mappings)


def allocated_not_local(mappings, local_port):
    return all(port in ALLOCATED_PORTS and port != local_port for _, port in mappings)


def allocated(mappings, _):
    return all(port in ALLOCATED_PORTS for _, port in mappings)


def counting_up(mappings, _):
    ports = [port for _, port in mappings]
    return ports == list(range(ports[0], ports[0] + 3))


# name: (layers from the client outwards, host firewall, truth (mapping, filtering),
#        arrivals at the first mapping from (A's alternative port, B's probe
#        port, the never-contacted host), a check of the ports or None).
# Under a mapping other than EIM, B was contacted from another public port
# than the first mapping's, so an address-dependent filter keeps its datagram
# out there.
PATHS = {
    "eim-preserving, eif": ([layer("eim-preserving", "eif")], False, ("EIM", "EIF"),
                            (True, True, True), same_port_as_local),
    "eim-allocated, adf": ([layer("eim-allocated", "adf")], False, ("EIM", "ADF"),
                           (True, True, False), allocated_not_local),
    "adm, apdf": ([layer("adm", "apdf")], False, ("ADM", "APDF"), (False, False, False),
                  allocated),
    "apdm-sequential, eif": ([layer("apdm-sequential", "eif")], False, ("APDM", "EIF"),
                             (True, True, True), counting_up),
    "apdm-random, adf": ([layer("apdm-random", "adf")], False, ("APDM", "ADF"),
                         (True, False, False), None),
    # The program measures the whole path: the host's own firewall filters by
    # address and port whatever the NAT does.
    "host firewall behind eim-preserving, eif": ([layer("eim-preserving", "eif")], True,
                                                 ("EIM", "APDF"), (False, False, False),
                                                 same_port_as_local),
    # Two layers: the strictest filter and the most dependent mapping decide.
    "home eim-allocated, adf; carrier eim-preserving, eif": (
        [layer("eim-allocated", "adf"), layer("eim-preserving", "eif")], False, ("EIM", "ADF"),
        (True, True, False), allocated_not_local),
    "home eim-preserving, eif; carrier adm, apdf": (
        [layer("eim-preserving", "eif"), layer("adm", "apdf")], False, ("ADM", "APDF"),
        (False, False, False), allocated),
    "home apdm-random, eif; carrier eim-preserving, adf": (
        [layer("apdm-random", "eif"), layer("eim-preserving", "adf")], False, ("APDM", "ADF"),
        (True, False, False), None),
}
SOURCES = ("A alternative port", "B probe port", "never-contacted host")


def start_probe_script(lab, netns, script, *arguments):
    return subprocess.Popen(lab.command(netns, sys.executable, script, *arguments),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def path_lab(path):
    return labfixture.Lab(None, "--nat", json.dumps(path))


def journal(lab):
    """The flows of the client and the public endpoints that the path gave them."""
    result = subprocess.run([sys.executable, labfixture.LAB_PY, "journal",
                             "--run-dir", lab.run_dir], capture_output=True, text=True,
                            timeout=labfixture.COMMAND_TIMEOUT_S, check=True)
    return json.loads(result.stdout)["flows"]


def nat_check(lab):
    """(local port, mappings, arrivals from each of SOURCES) for one socket."""
    description = lab.description
    client = lab.start_probe("client", "nat-check")
    try:
        first = labfixture.read_json_line(client.stdout)
        outcome = labfixture.read_json_line(client.stdout)
        marker = os.urandom(16).hex()
        if first["mappings"][0] is not None:
            lab.probe("internet", "send", "--from", description["uncontacted_host"],
                      "--to", "%s:%d" % tuple(first["mappings"][0]), "--payload", marker)
        # The socket listens only once the stand-in has sent every probe
        # datagram, whenever a busy machine lets it.
        accepted = [order["order"]["payload"] for order in outcome["orders"]
                    if order["status"] == 200]
        if not labfixture.wait_until_probes_sent(description, accepted, DEFAULT_COPIES):
            raise AssertionError("the stand-in did not send the probes for %s" % (accepted,))
        client.stdin.write("sent\n")
        client.stdin.flush()
        outcome.update(labfixture.read_json_line(client.stdout))
    finally:
        client.stdin.close()
        client.stdout.close()
        client.wait(30)
    markers = [outcome["orders"][1]["order"]["payload"], outcome["orders"][0]["order"]["payload"],
               marker] if outcome["orders"] else [None, None, marker]
    arrivals = tuple(any(m is not None and m in datagram["payload"]
                         for datagram in outcome["received"]) for m in markers)
    return first["local_port"], first["mappings"], arrivals


class PathKindsTest(unittest.TestCase):
    """One lab per row of PATHS, all brought up side by side."""

    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = {name: pool.submit(path_lab, {"layers": layers, "host_firewall": firewall})
                       for name, (layers, firewall, *_) in PATHS.items()}
        cls.labs = {name: future.result() for name, future in futures.items()
                    if future.exception() is None}
        for lab in cls.labs.values():
            cls.addClassCleanup(lab.close)
        for future in futures.values():
            if future.exception() is not None:
                raise future.exception()

    def test_mappings_arrivals_and_journal_are_those_of_the_kinds(self):
        for name, (_, _, truth, arrivals, port_check) in PATHS.items():
            with self.subTest(path=name):
                lab = self.labs[name]
                expected_truth = lab.description["truth"]
                self.assertEqual((expected_truth["mapping"], expected_truth["filtering"]), truth)
                local_port, mappings, seen = nat_check(lab)
                self.assertNotIn(None, mappings, "a STUN binding got no answer")
                self.assertEqual({ip for ip, _ in mappings}, {PUBLIC_ADDRESS})
                self.assertEqual(labfixture.mapping_kind(*mappings), truth[0], mappings)
                self.assertEqual(seen, arrivals, "arrivals from %s" % (SOURCES,))
                if port_check is not None:
                    self.assertTrue(port_check(mappings, local_port), mappings)
                # The routers' journals tell the same public endpoints.
                flows = {(tuple(flow["remote"])): tuple(flow["public"])
                         for flow in journal(lab) if flow["local"][1] == local_port}
                servers = [(lab.description["server_a"], 20000),
                           (lab.description["server_a"], 20001),
                           (lab.description["server_b"], 20000)]
                self.assertEqual([flows.get(server) for server in servers],
                                 [tuple(m) for m in mappings])


class Endpoint:
    """pathprobe's endpoint in one namespace of a lab: one socket, steered line by line."""

    def __init__(self, lab, netns, bind="0.0.0.0:0"):
        self.process = start_probe_script(lab, netns, PATHPROBE, "endpoint", "--bind", bind)
        self.port = labfixture.read_json_line(self.process.stdout)["port"]

    def __call__(self, *words):
        self.process.stdin.write(" ".join(str(word) for word in words) + "\n")
        self.process.stdin.flush()
        return labfixture.read_json_line(self.process.stdout)

    def send(self, endpoint, token):
        self("send", endpoint[0], endpoint[1], token)

    def gets(self, token, seconds=10):
        """Whether a datagram with token comes; waits for it at most seconds."""
        return self("expect", token, seconds)["arrived"]

    def gets_nothing(self, seconds=2):
        return self("quiet", seconds)["received"] == []

    def close(self):
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.wait(30)


class LifetimeTest(unittest.TestCase):
    """A mapping and a permission lapse their lifetime after the last datagram
    that kept them, and not before; the routers' own tables say when."""

    REMOTE = "198.51.100.30"

    def lab_with(self, **layer_options):
        lab = path_lab({"layers": [layer(**layer_options)]})
        self.addCleanup(lab.close)
        client = Endpoint(lab, "client")
        self.addCleanup(client.close)
        remotes = [Endpoint(lab, "internet", "%s:0" % self.REMOTE) for _ in range(2)]
        for remote in remotes:
            self.addCleanup(remote.close)
        return lab, client, remotes

    def router_listing(self, lab, *command):
        result = subprocess.run(["ip", "netns", "exec", lab.description["netns"]["router"],
                                 *command], capture_output=True, text=True, check=True)
        return result.stdout

    def permissions(self, lab):
        listing = json.loads(self.router_listing(lab, "nft", "-j", "list", "set", "ip", "lab",
                                                 "permit"))
        return [element["elem"]["val"]["concat"] for item in listing["nftables"]
                for element in item.get("set", {}).get("elem", [])]

    def wait_until(self, condition, what):
        deadline = time.monotonic() + LAPSE_DEADLINE_S
        while not condition():
            if time.monotonic() > deadline:
                self.fail("%s did not happen within %d s" % (what, LAPSE_DEADLINE_S))
            time.sleep(0.1)
        return time.monotonic()

    def test_a_permission_lapses_its_lifetime_after_the_last_datagram_out(self):
        lifetime = 3.0
        lab, client, (contacted, other) = self.lab_with(mapping="eim-preserving",
                                                        filtering="adf",
                                                        filtering_lifetime_s=lifetime)
        sent_at = time.monotonic()
        client.send((self.REMOTE, contacted.port), "hello")
        arrived = contacted("expect", "hello", 10)
        self.assertTrue(arrived["arrived"])
        public = tuple(arrived["source"])
        # Another port of the contacted address gets in (address-dependent).
        other.send(public, "other-1")
        self.assertTrue(client.gets("other-1"))
        # The permission for the address is gone no sooner than its lifetime
        # after the datagram that taught it; then neither port gets in, the
        # contacted one whose flow conntrack still holds included.
        gone_at = self.wait_until(lambda: [*public, self.REMOTE] not in self.permissions(lab),
                                  "the permission's lapse")
        self.assertGreaterEqual(gone_at - sent_at, lifetime)
        other.send(public, "other-2")
        contacted.send(public, "contacted-2")
        self.assertTrue(client.gets_nothing())
        # One datagram out gives it back.
        client.send((self.REMOTE, contacted.port), "again")
        self.assertTrue(contacted.gets("again"))
        other.send(public, "other-3")
        self.assertTrue(client.gets("other-3"))

    def test_a_conntrack_mapping_lapses_its_lifetime_after_the_flow_went_quiet(self):
        lifetime = 2
        lab, client, (remote, _) = self.lab_with(mapping="eim-preserving", filtering="apdf",
                                                 mapping_lifetime_s=lifetime)
        client.send((self.REMOTE, remote.port), "hello")
        arrived = remote("expect", "hello", 10)
        self.assertTrue(arrived["arrived"])
        public = tuple(arrived["source"])
        self.assertEqual(public[1], client.port)
        last_at = time.monotonic()
        remote.send(public, "answer-1")
        self.assertTrue(client.gets("answer-1"))

        def flow_gone():
            return "sport=%d " % client.port not in self.router_listing(
                lab, "conntrack", "-L", "-p", "udp")
        gone_at = self.wait_until(flow_gone, "the end of the flow")
        self.assertGreaterEqual(gone_at - last_at, lifetime)
        # The permission outlives the mapping, but nothing finds the way in.
        self.assertIn([*public, self.REMOTE, remote.port], self.permissions(lab))
        remote.send(public, "answer-2")
        self.assertTrue(client.gets_nothing())
        # The next datagram out keeps the port (it is free again), and the
        # answer gets in again.
        client.send((self.REMOTE, remote.port), "again")
        arrived = remote("expect", "again", 10)
        self.assertEqual(tuple(arrived["source"]), public)
        remote.send(public, "answer-3")
        self.assertTrue(client.gets("answer-3"))


def out_of_order(sequence):
    """How many items are not in the longest run that keeps its order."""
    tails = []
    for item in sequence:
        index = bisect.bisect_left(tails, item)
        tails[index:index + 1] = [item]
    return len(sequence) - len(tails)


class ImpairmentTest(unittest.TestCase):
    """Impairments of the wire, counted on numbered datagrams between the client
    and a sink on the never-contacted host, which echoes each one. The client
    sends them all at once, so that how much they reorder does not depend on
    how fast a busy machine sends them."""

    COUNT = 500

    def run_burst(self, path, count=COUNT, spacing_ms=0):
        """(the lab, the sink's record, the echoes in the order the client got them)"""
        lab = path_lab(path)
        self.addCleanup(lab.close)
        sink_at = "%s:40000" % lab.description["uncontacted_host"]
        sink = start_probe_script(lab, "internet", PATHPROBE, "sink", "--bind", sink_at)
        try:
            self.assertEqual(labfixture.read_json_line(sink.stdout)["ready"], True)
            burst = subprocess.run(lab.command("client", sys.executable, PATHPROBE,
                                               "burst", "--to", sink_at, "--count",
                                               str(count), "--spacing-ms", str(spacing_ms)),
                                   capture_output=True, text=True,
                                   timeout=labfixture.COMMAND_TIMEOUT_S, check=True)
            record = labfixture.read_json_line(sink.stdout)
        finally:
            sink.stdin.close()
            sink.stdout.close()
            sink.wait(30)
        return lab, record, json.loads(burst.stdout)["echoes"]

    def test_loss_each_way_at_its_own_rate(self):
        # Bands of about four standard deviations.
        _, record, echoes = self.run_burst({"layers": [layer("eim-preserving", "apdf")],
                                            "out": {"loss_pct": 10}, "in": {"loss_pct": 20}})
        out_lost = 100 * (self.COUNT - len(record["order"])) / self.COUNT
        in_lost = 100 * (len(record["order"]) - len(echoes)) / len(record["order"])
        self.assertAlmostEqual(out_lost, 10, delta=6)
        self.assertAlmostEqual(in_lost, 20, delta=8)

    def test_loss_below_one_per_cent(self):
        # 3,000 datagrams, 2 ms apart, at 0.5 % outwards: about 15 lost (a
        # band of about three standard deviations), none inwards.
        _, record, echoes = self.run_burst({"layers": [layer("eim-preserving", "apdf")],
                                            "out": {"loss_pct": 0.5}}, count=3000, spacing_ms=2)
        lost = 3000 - len(record["order"])
        self.assertTrue(3 <= lost <= 35, "%d of 3000 lost" % lost)
        self.assertEqual(sorted(echoes), sorted(record["order"]))

    def test_jitter_and_the_reordering_share_reorder_and_nothing_is_lost(self):
        lab, record, echoes = self.run_burst(
            {"layers": [layer("eim-preserving", "apdf")],
             "out": {"delay_ms": 30, "jitter_ms": 40}, "in": {"reorder_pct": 25}})
        self.assertEqual(sorted(record["order"]), list(range(self.COUNT)))
        self.assertEqual(sorted(echoes), list(range(self.COUNT)))
        # Outwards the jitter spreads the burst over 40 ms.
        self.assertGreater(out_of_order(record["order"]), self.COUNT // 10)
        # Inwards a quarter is held 100 ms longer than the rest: the echoes
        # come in another order than the sink sent them.
        position = {number: index for index, number in enumerate(record["order"])}
        self.assertGreater(out_of_order([position[number] for number in echoes]),
                           self.COUNT // 10)
        # Every round trip takes at least the delay.
        server = "%s:%d" % (lab.description["server_a"], lab.description["stun_ports"][0])
        [rtt] = lab.probe("client", "rtt", "--to", server, "--count", "5")
        self.assertNotIn(None, rtt["rtt_ms"])
        self.assertGreaterEqual(min(rtt["rtt_ms"]), 30)

    def test_duplicates_each_way_at_its_own_rate_with_the_nat_translation(self):
        _, record, echoes = self.run_burst({"layers": [layer("eim-preserving", "apdf")],
                                            "out": {"duplicate_pct": 30},
                                            "in": {"duplicate_pct": 10}})
        self.assertEqual(set(record["order"]), set(range(self.COUNT)))
        out_copies = 100 * (len(record["order"]) - self.COUNT) / self.COUNT
        in_copies = 100 * (len(echoes) - len(record["order"])) / len(record["order"])
        self.assertAlmostEqual(out_copies, 30, delta=8)
        self.assertAlmostEqual(in_copies, 10, delta=5)
        # A copy leaves with the NAT's translation like the datagram itself,
        # and a copy inwards finds the client like its original.
        self.assertEqual(len(record["sources"]), 1)
        self.assertEqual(record["sources"][0][0], PUBLIC_ADDRESS)
        self.assertEqual(set(echoes), set(range(self.COUNT)))


class TwoLayersWithEverythingTest(unittest.TestCase):
    def test_namespaces_links_routes_and_tear_down(self):
        lab = path_lab({"layers": [layer("eim-allocated", "adf"), layer("apdm-random", "eif")],
                        "out": {"loss_pct": 1, "delay_ms": 5},
                        "in": {"duplicate_pct": 1, "jitter_ms": 5}, "host_firewall": True})
        self.addCleanup(lab.close)
        names = lab.description["netns"]
        self.assertEqual(sorted(names), ["carrier", "client", "internet", "router", "wire"])
        self.assertEqual(lab.description["client_address"], "192.168.1.2")
        for role, namespace in names.items():
            for link, peer in labfixture.link_peers(namespace).items():
                with self.subTest(netns=role, link=link):
                    self.assertIn(peer, names.values())
        # The internet knows no way behind the outermost NAT.
        for inside in ("192.168.1.2", "100.64.0.2"):
            route = subprocess.run(["ip", "-n", names["internet"], "route", "get", inside],
                                   capture_output=True, text=True, check=False)
            with self.subTest(to=inside):
                self.assertNotEqual(route.returncode, 0, route.stdout)
        pids = list(lab.description["pids"].values())
        self.assertEqual(sorted(lab.description["pids"]),
                         ["delayq", "delayq-in", "standin", "turnserver"])
        status, stderr, _ = lab.down()
        self.assertEqual(status, 0, stderr)
        self.assertEqual([pid for pid in pids if labfixture.process_alive(pid)], [])
        self.assertEqual(labfixture.namespaces_with_prefix(lab.prefix), [])


class PathDescriptionTest(unittest.TestCase):
    def test_a_malformed_path_is_refused_before_anything_is_made(self):
        for path, message in (
                ('{"layers": []}', "layers: one or two NAT layers"),
                ('{"layers": [{"mapping": "eim", "filtering": "eif"}]}', "mapping is one of"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif", "mapping_lifetime_s": 0.5}]}',
                 "mapping_lifetime_s is a number of seconds from 1 to 600"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], "out": {"loss": 5}}',
                 "out: unknown keys loss"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], "in": {"delay_ms": 1.5}}',
                 "in: delay_ms is a whole number"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], "in": {"loss_pct": 0.25}}',
                 "in: loss_pct is a number from 0 to 100 in steps of 0.1"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], "outages": {"length": 1}}',
                 "outages: unknown keys length"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], '
                 '"outages": {"direction": "up"}}', "outages: direction is one of out, in, both"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], '
                 '"outages": {"gap_s": [3, 2]}}', "outages: gap_s is [shortest, longest]"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], '
                 '"outages": {"length_s": [0, 2]}}', "length_s is [shortest, longest], seconds "
                 "from 0.1 to 600"),
                ('{"layers": [{"mapping": "adm", "filtering": "eif"}], "outages": {"seed": "7"}}',
                 "outages: seed is a whole number"),
                ("[1]", "a path is a JSON object")):
            with self.subTest(path=path):
                prefix = labfixture.unique_prefix()
                result = subprocess.run([sys.executable, labfixture.LAB_PY, "run",
                                         "--nat", path, "--prefix", prefix, "--", "true"],
                                        capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(labfixture.namespaces_with_prefix(prefix), [])

    def test_variant_options_are_refused_with_a_path(self):
        prefix = labfixture.unique_prefix()
        result = subprocess.run([sys.executable, labfixture.LAB_PY, "run", "--nat",
                                 '{"layers": [{"mapping": "adm", "filtering": "eif"}]}',
                                 "--loss", "5", "--prefix", prefix, "--", "true"],
                                capture_output=True, text=True, check=False)
        if result.returncode == labfixture.NO_NAMESPACES:
            labfixture.skip_or_fail(result.stderr.strip())
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("--loss apply only to --variant", result.stderr)
        self.assertEqual(labfixture.namespaces_with_prefix(prefix), [])


if __name__ == "__main__":
    unittest.main()
