"""The diagnosis's own router client against the lab's router daemons.

`router_client` (src/testing/router_client.cpp, built into build/testing/ by
the default build, or named in TARVO_ROUTER_CLIENT) runs in the client
namespace of each case of the lab README's router table: it asks NAT-PMP,
PCP and UPnP IGD side by side within one second, and it maps a fresh UDP
port through each protocol and removes it again, or holds it until SIGTERM
ends it. The responder's log.jsonl tells what the router did.
"""

import concurrent.futures
import json
import os
import signal
import subprocess
import time
import unittest

import labfixture

REPO = os.path.dirname(os.path.dirname(os.path.dirname(labfixture.TESTS_DIR)))
CLIENT = os.environ.get("TARVO_ROUTER_CLIENT",
                        os.path.join(REPO, "build", "testing", "router_client"))
PUBLIC_ADDRESS = "203.0.113.2"
CARRIER_SIDE_ADDRESS = "100.64.0.2"
PROTOCOLS = ("nat_pmp", "pcp", "upnp_igd")
# Far above what any step takes; they end on the event they wait for.
EVENT_WAIT_S = 30

CASES = {
    "responder": ("--variant", "port-restricted", "--router", "responder"),
    "carrier-responder": ("--variant", "carrier", "--router", "responder"),
    "miniupnpd": ("--variant", "carrier", "--router", "miniupnpd"),
    "none": ("--variant", "port-restricted"),
    "no-nat": ("--variant", "no-nat"),
}
LABS = {}


def setUpModule():
    if not os.access(CLIENT, os.X_OK):
        raise AssertionError("no router client at %s: build it with `cmake --preset default && "
                             "cmake --build --preset default`, or name it in "
                             "TARVO_ROUTER_CLIENT" % CLIENT)
    labfixture.start_labs(CASES, LABS)


def tearDownModule():
    labfixture.close_labs(LABS)


def way_out(lab):
    """The gateway and the client's own address, as lab.json has them."""
    router = lab.description["router"]
    gateway = router["lan_address"] if router else {
        "100.64.0.2": "100.64.0.1", "203.0.113.2": "203.0.113.1"}[
            lab.description["client_address"]]
    return gateway, lab.description["client_address"]


def client(lab, *arguments):
    """The router client's JSON lines."""
    result = subprocess.run(lab.command("client", CLIENT, *arguments), capture_output=True,
                            text=True, timeout=labfixture.COMMAND_TIMEOUT_S, check=False)
    if result.returncode != 0:
        raise AssertionError("router_client %s failed (%d): %s"
                             % (" ".join(arguments), result.returncode, result.stderr))
    return [json.loads(line) for line in result.stdout.splitlines()]


def query(lab):
    [answers] = client(lab, "query", *way_out(lab))
    return answers


def map_and_remove(lab, protocol):
    return client(lab, "map", protocol, *way_out(lab))


def mapping_events(lab, external_port):
    """The responder's mapping events for one public port, in order."""
    log = os.path.join(lab.run_dir, "responder", "log.jsonl")
    return [(record["event"], record.get("why")) for record in labfixture.read_json_lines(log)
            if record.get("event") in ("mapped", "renewed", "removed")
            and record["mapping"]["external_port"] == external_port]


def wait_for_events(lab, external_port, expected):
    deadline = time.monotonic() + EVENT_WAIT_S
    while True:
        events = mapping_events(lab, external_port)
        if events == expected or time.monotonic() > deadline:
            return events
        time.sleep(0.05)


def answer(answered, external="", forwarding_impossible=False, not_connected=False):
    return {"answered": answered, "external_address": external,
            "forwarding_impossible": forwarding_impossible, "not_connected": not_connected}


def flags(report):
    return {key: report[key] for key in
            ("answered", "external_address", "forwarding_impossible", "not_connected")}


class QueryTest(unittest.TestCase):
    """Each case answers as the lab README's router table says."""

    EXPECTED = {
        "responder": {"nat_pmp": answer(True, PUBLIC_ADDRESS), "pcp": answer(True),
                      "upnp_igd": answer(True, PUBLIC_ADDRESS)},
        "carrier-responder": {"nat_pmp": answer(True, CARRIER_SIDE_ADDRESS),
                              "pcp": answer(True),
                              "upnp_igd": answer(True, CARRIER_SIDE_ADDRESS)},
        # miniupnpd on a reserved external address: NAT-PMP's network
        # failure, PCP's ANNOUNCE a success, and an IGD that says
        # "Connected" with no external address.
        "miniupnpd": {"nat_pmp": answer(True, not_connected=True), "pcp": answer(True),
                      "upnp_igd": answer(True, forwarding_impossible=True)},
        "none": {protocol: answer(False) for protocol in PROTOCOLS},
        "no-nat": {protocol: answer(False) for protocol in PROTOCOLS},
    }

    def test_every_case_answers_as_written_within_about_a_second(self):
        with concurrent.futures.ThreadPoolExecutor(len(LABS)) as pool:
            results = dict(zip(LABS, pool.map(query, LABS.values())))
        for name, answers in results.items():
            with self.subTest(case=name):
                for protocol in PROTOCOLS:
                    self.assertEqual(flags(answers[protocol]), self.EXPECTED[name][protocol],
                                     "%s: %s" % (protocol, answers[protocol]["detail"]))
                # The budget is one second; a thread that outlived it shows.
                self.assertLess(answers["milliseconds"], 1500, answers)

    def test_details_are_the_protocols_own_words(self):
        answers = query(LABS["miniupnpd"])
        self.assertEqual(answers["nat_pmp"]["detail"], "Network Failure")
        self.assertEqual(answers["pcp"]["detail"], "SUCCESS")
        self.assertEqual(answers["upnp_igd"]["detail"], "Connected")


class MappingTest(unittest.TestCase):

    def test_each_protocol_maps_and_removes_at_the_responder(self):
        lab = LABS["responder"]
        for protocol in PROTOCOLS:
            with self.subTest(protocol=protocol):
                made, removed = map_and_remove(lab, protocol)
                self.assertTrue(made["mapped"], made)
                host, port = made["external"].split(":")
                self.assertEqual(host, PUBLIC_ADDRESS)
                self.assertGreater(made["lease_s"], 0)
                self.assertLessEqual(made["lease_s"], 60)
                self.assertEqual(removed, {"removed": True, "error": ""})
                self.assertEqual(mapping_events(lab, int(port)),
                                 [("mapped", None), ("removed", "deleted")])

    def test_a_router_that_cannot_forward_refuses_every_mapping(self):
        lab = LABS["miniupnpd"]
        for protocol, reason in (("nat_pmp", "NAT-PMP external address: Network Failure"),
                                 ("pcp", "PCP mapping: NO_RESOURCES"),
                                 ("upnp_igd", "UPnP: no external address")):
            with self.subTest(protocol=protocol):
                self.assertEqual(map_and_remove(lab, protocol),
                                 [{"mapped": False, "error": reason}])

    def test_sigterm_removes_the_held_mapping(self):
        lab = LABS["carrier-responder"]
        for protocol in PROTOCOLS:
            with self.subTest(protocol=protocol):
                process = subprocess.Popen(
                    lab.command("client", CLIENT, "hold", protocol, *way_out(lab)),
                    stdout=subprocess.PIPE, text=True)
                try:
                    made = json.loads(process.stdout.readline())
                    self.assertTrue(made["mapped"], made)
                    port = int(made["external"].split(":")[1])
                    self.assertEqual(mapping_events(lab, port), [("mapped", None)])
                    process.send_signal(signal.SIGTERM)
                    self.assertEqual(process.wait(EVENT_WAIT_S), -signal.SIGTERM)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    process.stdout.close()
                self.assertEqual(wait_for_events(lab, port, [("mapped", None),
                                                             ("removed", "deleted")]),
                                 [("mapped", None), ("removed", "deleted")])


if __name__ == "__main__":
    unittest.main()
