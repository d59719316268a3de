"""Routers that speak the port-mapping protocols, and paths without NAT,
checked from the client namespace with the clients a user would run.

Each case is a lab of its own, all brought up side by side: the lab's
responder and Debian's miniupnpd on a one-layer home router and on one
behind a carrier's NAT, a router without either, and a client that holds
the public address, with and without a host firewall. In each, `natpmpc`
(libnatpmp), `upnpc` (libminiupnpc) and PCP requests of the test's own ask
for the external address and try to map a port. Where the responder maps,
a datagram from Server B to the external address and port must reach the
client's socket while the mapping lives, and no longer once it is deleted
or has lapsed (the router's own nftables table tells when).
"""

import concurrent.futures
import json
import os
import re
import struct
import socket
import subprocess
import sys
import time
import unittest

import labfixture

MAPPROBE = os.path.join(labfixture.TESTS_DIR, "mapprobe.py")
PUBLIC_ADDRESS = "203.0.113.2"
CARRIER_SIDE_ADDRESS = "100.64.0.2"
PORT_MAPPING_PORT = 5351
IP_CONNECTION = "urn:schemas-upnp-org:service:WANIPConnection:1"
# A datagram that was sent is in the client's socket within microseconds;
# a window in which one must not come opens only once it has been sent.
ABSENCE_WINDOW_S = 2.0
# How long a request waits for an answer that must come; it ends on the answer.
ANSWER_WAIT_S = 10.0
# Far above how long any lease here lives.
LAPSE_DEADLINE_S = 60

CASES = {
    "responder": ("--variant", "port-restricted", "--router", "responder"),
    "miniupnpd": ("--variant", "port-restricted", "--router", "miniupnpd"),
    "none": ("--variant", "port-restricted"),
    "carrier-responder": ("--variant", "carrier", "--router", "responder"),
    "carrier-miniupnpd": ("--variant", "carrier", "--router", "miniupnpd"),
    "no-nat": ("--variant", "no-nat"),
    "no-nat-firewall": ("--variant", "no-nat-firewall"),
}
LABS = {}


def setUpModule():
    labfixture.start_labs(CASES, LABS)


def tearDownModule():
    labfixture.close_labs(LABS)


# ---------------------------------------------------------------- the clients

def run_in(lab, netns, *command):
    result = subprocess.run(lab.command(netns, *command), capture_output=True, text=True,
                            timeout=labfixture.COMMAND_TIMEOUT_S, check=False)
    return result.returncode, result.stdout + result.stderr


def natpmpc(lab, *arguments):
    """What natpmpc reports: the public address or the mapping, or its error."""
    status, output = run_in(lab, "client", "natpmpc", *arguments)
    address = re.search(r"Public IP address : (\S+)", output)
    mapped = re.search(r"Mapped public port (\d+) protocol (\w+) to local port (\d+) "
                       r"liftime (\d+)", output)
    failure = re.search(r"failed : (.+)", output)
    return {"status": status, "address": address and address.group(1),
            "mapped": mapped and tuple(int(mapped.group(i)) for i in (1, 3, 4)),
            "failure": failure and failure.group(1).strip()}


def upnpc(lab, *arguments):
    """upnpc with discovery, or straight at the lab router's description."""
    url = (lab.description["router"] or {}).get("description_url")
    direct = ("-u", url) if url and arguments[:1] != ("-s",) else ()
    return run_in(lab, "client", "upnpc", "-i", *direct, *arguments)


# upnpc's SSDP search listens for 2 s, which a busy machine may keep the
# router's daemon from answering in; where a device must be found, a search
# that found none is made again.
DISCOVERY_ATTEMPTS = 3


def upnp_status(lab, expect_device):
    """What `upnpc -s` (with SSDP discovery) says about the gateway."""
    for _ in range(DISCOVERY_ATTEMPTS if expect_device else 1):
        status, output = upnpc(lab, "-s")
        found = re.search(r"Found a (?:\(not connected\?\) |valid )?IGD : (\S+)", output)
        if found:
            break
    address = re.search(r"ExternalIPAddress = (\S*)", output)
    connection = re.search(r"Status : (\w+)", output)
    return {"igd": found and found.group(1), "address": address and address.group(1),
            "connection": connection and connection.group(1),
            "no_address": "GetExternalIPAddress failed" in output}


def upnp_add(lab, port, lifetime_s=60, client=None):
    status, output = upnpc(lab, "-a", client or lab.description["client_address"], str(port),
                           str(port), "UDP", str(lifetime_s))
    refused = re.search(r"AddPortMapping\(.*\) failed with code (\d+)", output)
    return "refused %s" % refused.group(1) if refused else \
        ("accepted" if re.search(r"is redirected to internal", output) else output)


def upnp_delete(lab, port):
    status, output = upnpc(lab, "-d", str(port), "UDP")
    return "returned : 0" in output, output


def ask(lab, payload, wait_s=ANSWER_WAIT_S, netns="client", gateway=None):
    """One datagram to the gateway's port 5351; (answer bytes or None, refused)."""
    gateway = gateway or gateway_of(lab)
    status, output = run_in(lab, netns, sys.executable, MAPPROBE, "ask", gateway,
                            str(PORT_MAPPING_PORT), payload.hex(), str(wait_s))
    if status != 0:
        raise AssertionError("mapprobe failed: %s" % output)
    result = json.loads(output)
    return (bytes.fromhex(result["answer"]) if result["answer"] else None), result["refused"]


def gateway_of(lab):
    router = lab.description["router"]
    if router:
        return router["lan_address"]
    # Without a router daemon, the client's default gateway.
    return {"192.168.1.2": "192.168.1.1", "100.64.0.2": "100.64.0.1",
            PUBLIC_ADDRESS: "203.0.113.1"}[lab.description["client_address"]]


def soap(lab, action, arguments):
    status, output = run_in(lab, "client", sys.executable, MAPPROBE, "soap",
                            lab.description["router"]["description_url"].replace(
                                "/rootDesc.xml", "/ctl/IPConn"),
                            IP_CONNECTION, action, json.dumps(arguments))
    if status != 0:
        raise AssertionError("mapprobe failed: %s" % output)
    result = json.loads(output)
    fault = re.search(r"<errorCode>(\d+)</errorCode>", result["body"])
    return result["status"], int(fault.group(1)) if fault else None, result["body"]


# ----------------------------------------------------------------------- PCP

PCP_RESULTS = {0: "SUCCESS", 1: "UNSUPP_VERSION", 2: "NOT_AUTHORIZED", 3: "MALFORMED_REQUEST",
               4: "UNSUPP_OPCODE", 5: "UNSUPP_OPTION", 6: "MALFORMED_OPTION",
               7: "NETWORK_FAILURE", 8: "NO_RESOURCES", 9: "UNSUPP_PROTOCOL",
               10: "USER_EX_QUOTA", 11: "CANNOT_PROVIDE_EXTERNAL", 12: "ADDRESS_MISMATCH",
               13: "EXCESSIVE_REMOTE_PEERS"}


def v4_in_v6(address):
    return b"\x00" * 10 + b"\xff\xff" + socket.inet_aton(address)


def pcp_request(opcode, lifetime_s, client, data=b"", version=2):
    return struct.pack("!BBHI", version, opcode, 0, lifetime_s) + v4_in_v6(client) + data


def pcp_map(client, nonce, internal_port, lifetime_s, protocol=17, suggested_port=0,
            options=b""):
    return pcp_request(1, lifetime_s, client,
                       nonce + bytes([protocol, 0, 0, 0])
                       + struct.pack("!HH", internal_port, suggested_port)
                       + b"\x00" * 16 + options)


def read_pcp(answer):
    """The fields of a PCP answer, or what else it is."""
    if answer is None:
        return None
    if answer[0] != 2:
        # A NAT-PMP answer (a gateway that speaks only NAT-PMP).
        return {"version": answer[0], "result": struct.unpack_from("!H", answer, 2)[0]}
    fields = {"version": 2, "response": bool(answer[1] & 0x80), "opcode": answer[1] & 0x7F,
              "result": PCP_RESULTS.get(answer[3], answer[3]),
              "lifetime_s": struct.unpack_from("!I", answer, 4)[0]}
    if fields["opcode"] == 1 and len(answer) >= 60:
        fields.update(nonce=answer[24:36], protocol=answer[36],
                      internal_port=struct.unpack_from("!H", answer, 40)[0],
                      external_port=struct.unpack_from("!H", answer, 42)[0],
                      external_address=socket.inet_ntoa(answer[56:60]))
    return fields


def pcp(lab, payload):
    """(the answer's fields, or None when none came, or "refused")."""
    answer, refused = ask(lab, payload)
    return "refused" if refused else read_pcp(answer)


# ------------------------------------------------------------ the router's state

def portmap_ports(lab):
    """The (protocol, port) elements of the responder's mappings in the router's table."""
    status, output = run_in(lab, "router", "nft", "-j", "list", "set", "ip", "lab",
                            "portmap_ports")
    if status != 0:
        raise AssertionError("cannot list the router's mappings: %s" % output)
    elements = []
    for item in json.loads(output)["nftables"]:
        for element in item.get("set", {}).get("elem", []):
            value = element["elem"]["val"] if isinstance(element, dict) and "elem" in element \
                else element
            elements.append(tuple(value["concat"]))
    return elements


def wait_until(condition, what, deadline_s=LAPSE_DEADLINE_S):
    deadline = time.monotonic() + deadline_s
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s" % (what, deadline_s))
        time.sleep(0.05)


def responder_log(lab):
    return labfixture.read_json_lines(lab.description["router"]["log"])


def set_scenario(lab, **knobs):
    labfixture.write_atomically(lab.description["router"]["scenario_file"], json.dumps(knobs))


class Reachability:
    """A socket in the client namespace and senders in the others."""

    def __init__(self, test, lab):
        self.lab = lab
        self.client = labfixture.Probe(lab, "client")
        test.addCleanup(self.client.close)
        self.senders = {}
        self.test = test

    def arrives(self, source, endpoint, netns="internet"):
        """Whether datagrams from address `source` to `endpoint` reach the socket."""
        if netns not in self.senders:
            self.senders[netns] = labfixture.Probe(self.lab, netns)
            self.test.addCleanup(self.senders[netns].close)
        marker = os.urandom(16).hex()
        self.senders[netns]("send", source, endpoint[0], endpoint[1], marker)
        received = self.client("recv", ANSWER_WAIT_S if self.expect else ABSENCE_WINDOW_S,
                               marker)["received"]
        return any(datagram["source"][0] == source and marker in datagram["payload"]
                   for datagram in received)

    def reaches(self, source, endpoint, netns="internet"):
        self.expect = True
        return self.arrives(source, endpoint, netns)

    def kept_out(self, source, endpoint, netns="internet"):
        self.expect = False
        return not self.arrives(source, endpoint, netns)


# ------------------------------------------------------------------- the tests

# What the clients see in each case: the external address from NAT-PMP and
# from UPnP (None: no answer or no device; "" a device without an address),
# PCP's answer to ANNOUNCE, and whether a UDP mapping is accepted by NAT-PMP,
# UPnP and PCP.
def sees(natpmp, natpmp_failure, igd, upnp_status, upnp, announce, maps):
    return {"natpmp": natpmp, "natpmp_failure": natpmp_failure, "igd": igd,
            "upnp_status": upnp_status, "upnp": upnp, "announce": announce, "maps": maps}


MAPS_ACCEPTED = ("accepted", "accepted", "accepted")
# miniupnpd on a reserved external address: it answers, and refuses.
MINIUPNPD = sees(None, "network failure", True, "Connected", "", "SUCCESS",
                 ("refused", "refused 501", "refused NO_RESOURCES"))
# Nothing listens: the gateway's kernel says so.
NOTHING = sees(None, "the gateway does not support nat-pmp", False, None, None, "refused",
               ("refused", None, "refused"))
EXPECTED = {
    "responder": sees(PUBLIC_ADDRESS, None, True, "Connected", PUBLIC_ADDRESS, "SUCCESS",
                      MAPS_ACCEPTED),
    "carrier-responder": sees(CARRIER_SIDE_ADDRESS, None, True, "Connected",
                              CARRIER_SIDE_ADDRESS, "SUCCESS", MAPS_ACCEPTED),
    "miniupnpd": MINIUPNPD,
    "carrier-miniupnpd": MINIUPNPD,
    "none": NOTHING,
    "no-nat": NOTHING,
    "no-nat-firewall": NOTHING,
}
NATPMP_PORT, UPNP_PORT, PCP_PORT = 41001, 41002, 41003


def observe(name):
    """What the three clients see in one case; mappings made are removed again."""
    lab = LABS[name]
    client = lab.description["client_address"]
    seen = {}
    external = natpmpc(lab)
    seen["natpmp"], seen["natpmp_failure"] = external["address"], external["failure"]
    upnp = upnp_status(lab, EXPECTED[name]["igd"])
    seen["igd"] = upnp["igd"] is not None
    seen["upnp_status"] = upnp["connection"]
    seen["upnp"] = upnp["address"] if upnp["address"] or not upnp["no_address"] else ""
    announce = pcp(lab, pcp_request(0, 0, client))
    seen["announce"] = announce if announce in (None, "refused") else announce["result"]

    mapped = natpmpc(lab, "-a", str(NATPMP_PORT), str(NATPMP_PORT), "udp", "60")
    natpmp_map = "accepted" if mapped["mapped"] else "refused"
    if mapped["mapped"]:
        natpmpc(lab, "-a", str(NATPMP_PORT), str(NATPMP_PORT), "udp", "0")
    upnp_map = None
    if seen["igd"]:
        upnp_map = upnp_add(lab, UPNP_PORT)
        if upnp_map == "accepted":
            upnp_delete(lab, UPNP_PORT)
    nonce = os.urandom(12)
    answer = pcp(lab, pcp_map(client, nonce, PCP_PORT, 60))
    if answer in (None, "refused"):
        pcp_map_seen = answer and "refused"
    elif answer["result"] == "SUCCESS":
        pcp_map_seen = "accepted"
        pcp(lab, pcp_map(client, nonce, PCP_PORT, 0))
    else:
        pcp_map_seen = "refused %s" % answer["result"]
    seen["maps"] = (natpmp_map, upnp_map, pcp_map_seen)
    return seen


class ClientsSeeTest(unittest.TestCase):
    def test_what_natpmpc_upnpc_and_pcp_see_in_each_case(self):
        with concurrent.futures.ThreadPoolExecutor(len(EXPECTED)) as pool:
            seen = dict(zip(EXPECTED, pool.map(observe, EXPECTED)))
        for name, expected in EXPECTED.items():
            with self.subTest(case=name):
                self.assertEqual(seen[name], expected)
        # The router daemons leave no mapping behind.
        for name in ("responder", "carrier-responder"):
            self.assertEqual(portmap_ports(LABS[name]), [])


class ResponderMappingTest(unittest.TestCase):
    """Mappings through the lab's responder, proven with real datagrams."""

    def setUp(self):
        self.lab = LABS["responder"]
        self.client = self.lab.description["client_address"]
        self.b = self.lab.description["server_b"]

    def mapping_lives_until_deleted(self, make, delete):
        reach = Reachability(self, self.lab)
        port = reach.client.local_port
        external_port = make(port)
        self.assertIn(("udp", external_port), portmap_ports(self.lab))
        self.assertTrue(reach.reaches(self.b, (PUBLIC_ADDRESS, external_port)))
        delete(port, external_port)
        wait_until(lambda: ("udp", external_port) not in portmap_ports(self.lab),
                   "the mapping leaving the router's table")
        self.assertTrue(reach.kept_out(self.b, (PUBLIC_ADDRESS, external_port)))
        mapped = [event["mapping"] for event in responder_log(self.lab)
                  if event.get("event") == "mapped"
                  and event["mapping"]["external_port"] == external_port]
        self.assertEqual((mapped[-1]["internal_address"], mapped[-1]["internal_port"]),
                         (self.client, port))

    def test_natpmp_maps_for_real_until_the_mapping_is_deleted(self):
        def make(port):
            mapped = natpmpc(self.lab, "-a", str(port), str(port), "udp", "60")
            self.assertEqual(mapped["mapped"], (port, port, 60), mapped)
            return port

        def delete(port, _):
            self.assertEqual(natpmpc(self.lab, "-a", str(port), str(port), "udp", "0")
                             ["mapped"], (0, port, 0))
        self.mapping_lives_until_deleted(make, delete)

    def test_upnp_maps_for_real_until_the_mapping_is_deleted(self):
        def make(port):
            self.assertEqual(upnp_add(self.lab, port), "accepted")
            return port

        def delete(_, external_port):
            deleted, output = upnp_delete(self.lab, external_port)
            self.assertTrue(deleted, output)
        self.mapping_lives_until_deleted(make, delete)

    def test_pcp_maps_for_real_until_the_mapping_is_deleted(self):
        nonce = os.urandom(12)

        def make(port):
            answer = pcp(self.lab, pcp_map(self.client, nonce, port, 60, suggested_port=port))
            self.assertEqual((answer["result"], answer["nonce"], answer["internal_port"],
                              answer["external_address"], answer["lifetime_s"]),
                             ("SUCCESS", nonce, port, PUBLIC_ADDRESS, 60))
            return answer["external_port"]

        def delete(port, _):
            # Only the mapping's own nonce may delete it.
            other = pcp(self.lab, pcp_map(self.client, os.urandom(12), port, 0))
            self.assertEqual(other["result"], "NOT_AUTHORIZED")
            self.assertEqual(pcp(self.lab, pcp_map(self.client, nonce, port, 0))["result"],
                             "SUCCESS")
        self.mapping_lives_until_deleted(make, delete)

    def test_a_mapping_lapses_with_its_lease_and_leases_are_capped(self):
        reach = Reachability(self, self.lab)
        port = reach.client.local_port
        capped = natpmpc(self.lab, "-a", str(port), str(port), "udp", "7200")
        self.assertEqual(capped["mapped"], (port, port, 120), capped)
        self.assertEqual(natpmpc(self.lab, "-a", str(port), str(port), "udp", "1")["mapped"],
                         (port, port, 1))
        wait_until(lambda: ("udp", port) not in portmap_ports(self.lab),
                   "the lease lapsing")
        self.assertTrue(reach.kept_out(self.b, (PUBLIC_ADDRESS, port)))
        removed = [event for event in responder_log(self.lab)
                   if event.get("event") == "removed" and event["mapping"]["internal_port"]
                   == port]
        self.assertEqual([event["why"] for event in removed], ["lapsed"])

    def test_malformed_and_foreign_requests_get_their_error_answers(self):
        client, nonce = self.client, os.urandom(12)
        for what, payload, result in (
                ("a length that is no multiple of 4", pcp_request(0, 0, client) + b"\x00",
                 "MALFORMED_REQUEST"),
                ("a MAP without its data", pcp_request(1, 60, client), "MALFORMED_REQUEST"),
                ("another version", pcp_request(0, 0, client, version=3), "UNSUPP_VERSION"),
                ("a mapping for another host", pcp_map("100.64.0.9", nonce, 41010, 60),
                 "ADDRESS_MISMATCH"),
                ("PEER", pcp_request(2, 60, client, b"\x00" * 56), "UNSUPP_OPCODE"),
                ("an unknown mandatory option",
                 pcp_map(client, nonce, 41010, 60, options=b"\x7f\x00\x00\x00"),
                 "UNSUPP_OPTION"),
                ("an option longer than the message",
                 pcp_map(client, nonce, 41010, 60, options=b"\x02\x00\x00\x08"),
                 "MALFORMED_OPTION"),
                ("an unknown protocol", pcp_map(client, nonce, 41010, 60, protocol=132),
                 "UNSUPP_PROTOCOL")):
            with self.subTest(pcp=what):
                answer = pcp(self.lab, payload)
                self.assertEqual((answer["version"], answer["response"], answer["result"]),
                                 (2, True, result))
        with self.subTest(natpmp="an unknown opcode"):
            answer, _ = ask(self.lab, b"\x00\x09\x00\x00")
            self.assertEqual(answer[:4], b"\x00\x89\x00\x05")
        for what, action, arguments, fault in (
                ("a mapping for another host", "AddPortMapping",
                 self.upnp_mapping(41011, client="100.64.0.9"), 606),
                ("a port that is no number", "AddPortMapping",
                 self.upnp_mapping("forty"), 402),
                ("a wildcard external port", "AddPortMapping", self.upnp_mapping(0), 716),
                ("deleting what is not there", "DeletePortMapping",
                 [("NewRemoteHost", ""), ("NewExternalPort", 41012), ("NewProtocol", "UDP")],
                 714),
                ("an unknown action", "ForceTermination", [], 401)):
            with self.subTest(upnp=what):
                status, code, body = soap(self.lab, action, arguments)
                self.assertEqual((status, code), (500, fault), body)
        self.assertEqual(portmap_ports(self.lab), [])

    def upnp_mapping(self, port, client=None):
        return [("NewRemoteHost", ""), ("NewExternalPort", port), ("NewProtocol", "UDP"),
                ("NewInternalPort", port if port else 41013),
                ("NewInternalClient", client or self.client), ("NewEnabled", 1),
                ("NewPortMappingDescription", "lab test"), ("NewLeaseDuration", 60)]

    def test_scenario_knobs(self):
        self.addCleanup(set_scenario, self.lab)
        client, nonce = self.client, os.urandom(12)
        set_scenario(self.lab, connected=False)
        self.assertEqual(natpmpc(self.lab)["failure"], "network failure")
        self.assertIn("<NewConnectionStatus>Disconnected<",
                      soap(self.lab, "GetStatusInfo", [])[2])
        self.assertEqual(pcp(self.lab, pcp_map(client, nonce, 41020, 60))["result"],
                         "NETWORK_FAILURE")

        set_scenario(self.lab, forwarding=False)
        self.assertEqual(natpmpc(self.lab)["address"], PUBLIC_ADDRESS)
        self.assertEqual(natpmpc(self.lab, "-a", "41020", "41020", "udp", "60")["failure"],
                         "not authorized")
        self.assertEqual(pcp(self.lab, pcp_map(client, nonce, 41020, 60))["result"],
                         "NOT_AUTHORIZED")
        self.assertEqual(soap(self.lab, "AddPortMapping", self.upnp_mapping(41020))[1], 606)

        # A server that speaks one protocol answers the other's requests with
        # "unsupported version" in its own format.
        set_scenario(self.lab, natpmp=False)
        answer, _ = ask(self.lab, b"\x00\x00")
        self.assertEqual((answer[0], answer[3]), (2, 1))
        set_scenario(self.lab, pcp=False)
        self.assertEqual(pcp(self.lab, pcp_request(0, 0, client)), {"version": 0, "result": 1})

        set_scenario(self.lab, silent=True)
        before = len(responder_log(self.lab))
        answer, refused = ask(self.lab, b"\x00\x00", wait_s=ABSENCE_WINDOW_S)
        self.assertEqual((answer, refused), (None, False))
        # The request did come, and was left unanswered.
        self.assertIn("silent", [record.get("answer") for record in
                                 responder_log(self.lab)[before:]])
        self.assertEqual(portmap_ports(self.lab), [])


class CarrierTest(unittest.TestCase):
    def test_a_mapping_on_the_router_does_not_survive_the_carrier_nat(self):
        lab = LABS["carrier-responder"]
        reach = Reachability(self, lab)
        port = reach.client.local_port
        self.assertEqual(natpmpc(lab, "-a", str(port), str(port), "udp", "60")["mapped"],
                         (port, port, 60))
        self.addCleanup(natpmpc, lab, "-a", str(port), str(port), "udp", "0")
        # The router forwards what reaches its own external address (from
        # the carrier's side), but nothing from the internet gets that far.
        self.assertTrue(reach.reaches("100.64.0.1", (CARRIER_SIDE_ADDRESS, port), "carrier"))
        self.assertTrue(reach.kept_out(lab.description["server_b"], (PUBLIC_ADDRESS, port)))


class NoNatTest(unittest.TestCase):
    def check(self, name, filtered):
        lab = LABS[name]
        self.assertEqual(lab.description["client_address"], PUBLIC_ADDRESS)
        self.assertEqual(lab.description["truth"]["filtering"], "APDF" if filtered else "EIF")
        reach = Reachability(self, lab)
        mapping = reach.client("bind", lab.description["server_a"],
                               lab.description["stun_ports"][0])["mapping"]
        # No NAT: the server sees the socket's own endpoint.
        self.assertEqual(mapping, [PUBLIC_ADDRESS, reach.client.local_port])
        host = lab.description["uncontacted_host"]
        if filtered:
            self.assertTrue(reach.kept_out(host, mapping))
        else:
            self.assertTrue(reach.reaches(host, mapping))

    def test_a_public_address_without_nat_lets_anyone_in(self):
        self.check("no-nat", filtered=False)

    def test_a_host_firewall_without_nat_keeps_out_the_unsolicited(self):
        self.check("no-nat-firewall", filtered=True)


class RouterOptionTest(unittest.TestCase):
    def test_router_options_that_do_not_fit_are_refused(self):
        for arguments, status, message in (
                (("--nat", '{"no_nat": true, "router": "responder"}'), 2,
                 "a path without NAT has no router to run responder on"),
                (("--nat", '{"layers": [{"mapping": "adm", "filtering": "eif"}], '
                           '"router": "upnp"}'), 2, "router: one of none, miniupnpd, responder"),
                (("--nat", '{"no_nat": true, "udp_blocked": true}'), 2,
                 "udp_blocked: UDP is blocked at a NAT"),
                (("--nat", '{"layers": [{"mapping": "adm", "filtering": "eif"}]}',
                  "--router", "responder"), 3, "--router apply only to --variant"),
                (("--variant", "no-nat", "--router", "miniupnpd"), 3,
                 "a path without NAT has no router")):
            with self.subTest(arguments=arguments):
                prefix = labfixture.unique_prefix()
                result = subprocess.run([sys.executable, labfixture.LAB_PY, "run", *arguments,
                                         "--prefix", prefix, "--", "true"],
                                        capture_output=True, text=True, check=False)
                if result.returncode == labfixture.NO_NAMESPACES:
                    labfixture.skip_or_fail(result.stderr.strip())
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(labfixture.namespaces_with_prefix(prefix), [])


class StopTest(unittest.TestCase):
    def test_stopping_the_lab_removes_the_mappings_and_leaves_no_daemon(self):
        for kind in ("responder", "miniupnpd"):
            with self.subTest(router=kind):
                lab = labfixture.Lab("port-restricted", "--router", kind)
                self.addCleanup(lab.close)
                pid = lab.description["pids"][kind]
                if kind == "responder":
                    self.assertEqual(natpmpc(lab, "-a", "41030", "41030", "udp", "60")
                                     ["mapped"], (41030, 41030, 60))
                status, stderr, _ = lab.down()
                self.assertEqual(status, 0, stderr)
                self.assertFalse(labfixture.process_alive(pid))
                self.assertEqual(labfixture.namespaces_with_prefix(lab.prefix), [])
                if kind == "responder":
                    log = responder_log(lab)
                    self.assertEqual([(event["why"], event["mapping"]["external_port"])
                                      for event in log if event.get("event") == "removed"],
                                     [("stopped", 41030)])
                    self.assertEqual(log[-1]["event"], "stopped")


if __name__ == "__main__":
    unittest.main()
