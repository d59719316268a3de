"""The probe servers over real UDP on 127.0.0.1 (Server A) and 127.0.0.2 (Server B).

STUN answers are decoded here with a decoder of the test's own, not with the
service's codec, so that a mistake in the codec cannot hide in both.
"""

import errno
import json
import os
import socket
import struct
import tempfile
import threading
import time
import unittest

import common
import eventlog
import scenario
import udp

from .support import WAIT_S

SERVER_A = "127.0.0.1"
SERVER_B = "127.0.0.2"
COOKIE = bytes.fromhex("2112a442")
# How long to watch for a datagram that must not come, once the service has
# logged that it sent or withheld everything.
QUIET_S = 0.3


# ------------------------------------------------------------- STUN decoding

def binding_request(transaction_id):
    return struct.pack("!HH", 0x0001, 0) + COOKIE + transaction_id


def decode_answer(datagram, transaction_id):
    """The address attributes of a valid Binding success response, else None.

    Returns a list of (name, (ip, port)) in message order, name "mapped" or
    "xor".
    """
    if len(datagram) < 20:
        return None
    message_type, length = struct.unpack_from("!HH", datagram)
    if message_type != 0x0101 or len(datagram) < 20 + length:
        return None
    if datagram[8:20] != transaction_id:
        return None
    attributes = []
    offset = 20
    while offset + 4 <= 20 + length:
        kind, size = struct.unpack_from("!HH", datagram, offset)
        value = datagram[offset + 4:offset + 4 + size]
        if kind in (0x0001, 0x0020) and size >= 8 and value[1] == 0x01:
            port = struct.unpack_from("!H", value, 2)[0]
            address = value[4:8]
            if kind == 0x0020:
                port ^= 0x2112
                address = bytes(a ^ c for a, c in zip(address, COOKIE))
            name = "xor" if kind == 0x0020 else "mapped"
            attributes.append((name, (socket.inet_ntoa(address), port)))
        offset += 4 + size + (-size % 4)
    return attributes


def reported_endpoint(datagram, transaction_id):
    """The one XOR-MAPPED-ADDRESS of a valid answer (what the service normally sends)."""
    attributes = decode_answer(datagram, transaction_id)
    if attributes is None:
        raise AssertionError(f"not a valid Binding answer: {datagram.hex()}")
    xor = [endpoint for name, endpoint in attributes if name == "xor"]
    if len(xor) != 1:
        raise AssertionError(f"expected one XOR-MAPPED-ADDRESS, got {attributes}")
    return xor[0]


def free_port_on_both():
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
            a.bind((SERVER_A, 0))
            port = a.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                try:
                    b.bind((SERVER_B, port))
                except OSError:
                    continue
        return port
    raise AssertionError("no port free on both addresses")


# ----------------------------------------------------------------- fixture

class ProbeServersTestCase(unittest.TestCase):
    """Starts the service on free loopback ports for each test."""

    MODE = "loopback"
    ORDERS_PER_MINUTE = 20

    def setUp(self):
        run_dir = tempfile.TemporaryDirectory()
        self.addCleanup(run_dir.cleanup)
        self.scenario_path = os.path.join(run_dir.name, "scenario.json")
        self.events_path = os.path.join(run_dir.name, "udp.jsonl")
        self.service = udp.UdpService(
            self.MODE, SERVER_A, SERVER_B, [0, 0], 0, 0,
            scenario.Scenario(self.scenario_path), eventlog.EventLog(self.events_path),
            orders_per_minute=self.ORDERS_PER_MINUTE)
        self.service.start()
        self.addCleanup(self.service.stop)
        ports = self.service.ports()
        self.stun1, self.stun2 = ports["stun_ports"]
        self.probe_port = ports["probe_port"]
        self.alt_port = ports["alt_port"]

    def set_scenario(self, data):
        common.write_atomically(self.scenario_path, json.dumps(data))

    def client(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind((SERVER_A, 0))
        return sock

    def receive(self, sock, timeout=WAIT_S):
        """(datagram, source), or None when nothing comes within `timeout`."""
        sock.settimeout(timeout)
        try:
            return sock.recvfrom(2048)
        except socket.timeout:
            return None

    def assert_nothing_arrives(self, sock):
        got = self.receive(sock, QUIET_S)
        self.assertIsNone(got, f"unexpected datagram {got}")

    def exchange(self, sock, server, port, transaction_id=None):
        """Sends one Binding request; returns (answer, source, transaction ID)."""
        transaction_id = transaction_id or os.urandom(12)
        sock.sendto(binding_request(transaction_id), (server, port))
        got = self.receive(sock)
        self.assertIsNotNone(got, f"no answer from {server}:{port}")
        return got[0], got[1], transaction_id

    def bind(self, sock, server, port):
        """The endpoint that server:port reports for `sock`."""
        answer, source, transaction_id = self.exchange(sock, server, port)
        self.assertEqual(source, (server, port))
        return reported_endpoint(answer, transaction_id)

    def events(self, kind=None, **fields):
        records = common.read_json_lines(self.events_path)
        return [r for r in records
                if (kind is None or r["kind"] == kind)
                and all(r.get(k) == v for k, v in fields.items())]

    def wait_for_events(self, count, kind, **fields):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            found = self.events(kind, **fields)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        self.fail(f"fewer than {count} {kind} events with {fields}: {self.events()}")

    def order(self, sock, server=SERVER_B, use_alt_port=False, marker=None, **changes):
        """A well-formed order for a probe to `sock`; `changes` replace members."""
        ip, port = sock.getsockname()
        order = {"payload": (marker or os.urandom(16)).hex(), "probe_host": server,
                 "probe_port": self.probe_port, "target_ip": ip, "target_port": port,
                 "use_alt_port": use_alt_port}
        order.update(changes)
        return order

    def place(self, order, requester=SERVER_A, written=True, probe_settings=None):
        """Places an order as the API would; returns (status, reason, the event)."""
        answer_written = threading.Event()
        status, reason = self.service.order_probe(order, requester, answer_written,
                                                  probe_settings)
        if written:
            answer_written.set()
        return status, reason, answer_written

    def receive_probe(self, sock, marker):
        """The next datagram, which must hold `marker`; returns its source."""
        got = self.receive(sock)
        self.assertIsNotNone(got, "no probe datagram arrived")
        self.assertIn(marker, got[0])
        return got[1]


# ------------------------------------------------------------------ sockets

class SocketsTest(ProbeServersTestCase):
    def test_every_port_is_distinct_and_held_on_both_addresses(self):
        ports = [self.stun1, self.stun2, self.probe_port, self.alt_port]
        self.assertEqual(len(set(ports)), 4)
        for port in ports:
            for address in (SERVER_A, SERVER_B):
                with self.subTest(address=address, port=port):
                    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    with probe, self.assertRaises(OSError) as caught:
                        probe.bind((address, port))
                    self.assertEqual(caught.exception.errno, errno.EADDRINUSE)

    def test_stop_releases_every_port_promptly_despite_a_waiting_order(self):
        target = self.client()
        # An accepted order whose HTTPS answer is never written keeps a sender
        # waiting; stop() must not wait for it.
        status, _, _ = self.place(self.order(target), written=False)
        self.assertEqual(status, 200)
        started = time.monotonic()
        self.service.stop()
        # Waiting for the answer would take udp.ANSWER_WAIT_S (30 s).
        self.assertLess(time.monotonic() - started, udp.ANSWER_WAIT_S / 2)
        for port in (self.stun1, self.stun2, self.probe_port, self.alt_port):
            for address in (SERVER_A, SERVER_B):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as again:
                    again.bind((address, port))
        self.assert_nothing_arrives(target)


class GivenPortsTest(unittest.TestCase):
    def make(self, run_dir, stun_ports, probe_port=0, alt_port=0):
        return udp.UdpService(
            "lab", SERVER_A, SERVER_B, stun_ports, probe_port, alt_port,
            scenario.Scenario(os.path.join(run_dir, "scenario.json")),
            eventlog.EventLog(os.path.join(run_dir, "udp.jsonl")))

    def test_given_ports_are_used_as_given(self):
        with tempfile.TemporaryDirectory() as run_dir:
            wanted = free_port_on_both()
            service = self.make(run_dir, [0, wanted])
            service.start()
            try:
                self.assertEqual(service.ports()["stun_ports"][1], wanted)
            finally:
                service.stop()

    def test_a_given_port_busy_on_server_b_fails_start_and_leaves_nothing_bound(self):
        with tempfile.TemporaryDirectory() as run_dir, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as squatter:
            squatter.bind((SERVER_B, 0))
            busy = squatter.getsockname()[1]
            service = self.make(run_dir, [0, 0], probe_port=busy)
            with self.assertRaises(OSError):
                service.start()
            service.stop()
            # Server A's socket with that number was closed again.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as again:
                again.bind((SERVER_A, busy))


class NoStunTest(unittest.TestCase):
    def test_stun_ports_are_left_to_another_server_and_probes_still_go_out(self):
        with tempfile.TemporaryDirectory() as run_dir:
            # Another STUN server holds both STUN ports on both addresses, as
            # a real one does in the lab; opening any of them would fail.
            others = []
            for port in (free_port_on_both(), free_port_on_both()):
                for address in (SERVER_A, SERVER_B):
                    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    self.addCleanup(other.close)
                    other.bind((address, port))
                    others.append(other)
            stun_ports = [others[0].getsockname()[1], others[2].getsockname()[1]]
            service = udp.UdpService(
                "lab", SERVER_A, SERVER_B, stun_ports, 0, 0,
                scenario.Scenario(os.path.join(run_dir, "scenario.json")),
                eventlog.EventLog(os.path.join(run_dir, "udp.jsonl")), serve_stun=False)
            service.start()
            self.addCleanup(service.stop)
            ports = service.ports()
            self.assertEqual(ports["stun_ports"], [])

            target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(target.close)
            target.bind((SERVER_A, 0))
            target.settimeout(WAIT_S)
            marker = os.urandom(16)
            order = {"payload": marker.hex(), "probe_host": SERVER_B,
                     "probe_port": ports["probe_port"], "target_ip": SERVER_A,
                     "target_port": target.getsockname()[1], "use_alt_port": False}
            answer_written = threading.Event()
            answer_written.set()
            self.assertEqual(service.order_probe(order, SERVER_A, answer_written), (200, "ok"))
            datagram, source = target.recvfrom(2048)
            self.assertIn(marker, datagram)
            self.assertEqual(source, (SERVER_B, ports["probe_port"]))


# --------------------------------------------------------------------- STUN

class StunTest(ProbeServersTestCase):
    def test_every_stun_port_answers_with_the_true_endpoint_from_itself(self):
        sock = self.client()
        for server in (SERVER_A, SERVER_B):
            for port in (self.stun1, self.stun2):
                with self.subTest(server=server, port=port):
                    self.assertEqual(self.bind(sock, server, port), sock.getsockname())
        answered = self.events("stun", answered=True)
        self.assertEqual(len(answered), 4)
        source = "%s:%d" % sock.getsockname()
        self.assertEqual({(e["server"], e["port"]) for e in answered},
                         {(s, p) for s in "AB" for p in (self.stun1, self.stun2)})
        self.assertTrue(all(e["source"] == source and e["reported"] == source
                            and len(e["transaction_id"]) == 24 for e in answered))

    def test_mapping_simulation(self):
        # Per mapping, a label for what A:P1, A:P2, B:P1, B:P2 report: "true"
        # for the true endpoint, and other labels for other ports, equal
        # labels for equal ports.
        table = {
            "EIM": ("true", "true", "true", "true"),
            "ADM": ("true", "true", "b", "b"),
            "APDM": ("true", "x", "y", "z"),
        }
        for mapping, labels in table.items():
            with self.subTest(mapping=mapping):
                self.set_scenario({"mapping": mapping})
                sock = self.client()
                true_ip, true_port = sock.getsockname()
                reported = [self.bind(sock, server, port)
                            for server in (SERVER_A, SERVER_B)
                            for port in (self.stun1, self.stun2)]
                self.assertTrue(all(ip == true_ip for ip, _ in reported), reported)
                port_of = {}
                for label, (_, port) in zip(labels, reported):
                    if label == "true":
                        self.assertEqual(port, true_port, reported)
                    else:
                        self.assertNotEqual(port, true_port, reported)
                        port_of.setdefault(label, set()).add(port)
                self.assertTrue(all(len(ports) == 1 for ports in port_of.values()), reported)
                distinct = {next(iter(ports)) for ports in port_of.values()}
                self.assertEqual(len(distinct), len(port_of), reported)
                # A second request from the same socket gets the same mapping.
                self.assertEqual(self.bind(sock, SERVER_B, self.stun1), reported[2])

    def test_datagrams_that_are_not_binding_requests_are_not_answered(self):
        transaction_id = os.urandom(12)
        valid = binding_request(transaction_id)
        not_requests = {
            "short": valid[:19],
            "success response": struct.pack("!H", 0x0101) + valid[2:],
            "other method": struct.pack("!H", 0x0002) + valid[2:],
            "wrong cookie": valid[:4] + b"\x21\x12\xa4\x43" + valid[8:],
            "length past the end": valid[:2] + struct.pack("!H", 8) + valid[4:],
            "bytes beyond the length": valid + b"\0\0\0\0",
        }
        sock = self.client()
        for datagram in not_requests.values():
            sock.sendto(datagram, (SERVER_A, self.stun1))
        # Answers on one socket pair arrive in order: the first datagram back
        # must be the answer to the valid request sent last.
        answer, _, _ = self.exchange(sock, SERVER_A, self.stun1, transaction_id)
        self.assertEqual(reported_endpoint(answer, transaction_id), sock.getsockname())
        ignored = self.events("stun", answered=False)
        self.assertEqual(len(ignored), len(not_requests))
        self.assertTrue(all(e["reason"].startswith("not a Binding request") for e in ignored))

    def test_silent_ports_never_answer_on_either_server(self):
        self.set_scenario({"stun": {"silent": [self.stun1]}})
        sock = self.client()
        for server in (SERVER_A, SERVER_B):
            sock.sendto(binding_request(os.urandom(12)), (server, self.stun1))
        self.wait_for_events(2, "stun", reason="silent port")
        self.assert_nothing_arrives(sock)
        self.assertEqual(self.bind(sock, SERVER_A, self.stun2), sock.getsockname())

    def test_answer_on_attempt_counts_requests_per_transaction_id(self):
        self.set_scenario({"stun": {"answer_on_attempt": 3}})
        sock = self.client()
        transaction_id = os.urandom(12)
        for attempt in (1, 2):
            sock.sendto(binding_request(transaction_id), (SERVER_A, self.stun1))
            self.wait_for_events(1, "stun", reason=f"attempt {attempt} of 3")
        self.assert_nothing_arrives(sock)
        answer, _, _ = self.exchange(sock, SERVER_A, self.stun1, transaction_id)
        self.assertEqual(reported_endpoint(answer, transaction_id), sock.getsockname())
        # Another transaction starts counting from one again.
        sock.sendto(binding_request(os.urandom(12)), (SERVER_A, self.stun1))
        self.wait_for_events(1, "stun", reason="attempt 1 of 3")

    def test_lose_every_leaves_every_nth_request_on_a_first_port_unanswered(self):
        self.set_scenario({"stun": {"lose_every": 3}})
        sock = self.client()
        answered = []
        for _ in range(7):
            sock.sendto(binding_request(os.urandom(12)), (SERVER_A, self.stun1))
            answered.append(self.receive(sock, QUIET_S) is not None)
        self.assertEqual(answered, [True, True, False, True, True, False, True])
        self.assertEqual(len(self.events("stun", reason="lost (every 3th request)")), 2)
        # The other ports, B's first among them, lose nothing.
        for server, port in ((SERVER_A, self.stun2), (SERVER_B, self.stun1)):
            for _ in range(3):
                self.assertEqual(self.bind(sock, server, port), sock.getsockname())

    def test_remap_a1_after_orders_changes_what_a_first_port_reports_after_the_nth_order(self):
        # The orders' datagrams are dropped: only answers reach the socket.
        self.set_scenario({"stun": {"remap_a1_after_orders": 2}, "probe": {"action": "drop"}})
        sock = self.client()
        true_endpoint = sock.getsockname()
        for _ in range(2):
            self.assertEqual(self.bind(sock, SERVER_A, self.stun1), true_endpoint)
            self.place(self.order(sock))
        later = [self.bind(sock, SERVER_A, self.stun1) for _ in range(2)]
        self.assertEqual(later[0], later[1])
        self.assertEqual(later[0][0], true_endpoint[0])
        self.assertNotEqual(later[0][1], true_endpoint[1])
        # The other ports go on reporting the true endpoint.
        self.assertEqual(self.bind(sock, SERVER_A, self.stun2), true_endpoint)
        self.assertEqual(self.bind(sock, SERVER_B, self.stun1), true_endpoint)

    def test_remap_a1_from_changes_what_a_first_port_reports_from_the_nth_request(self):
        self.set_scenario({"stun": {"remap_a1_from": 3}})
        sock = self.client()
        true_endpoint = sock.getsockname()
        self.assertEqual([self.bind(sock, SERVER_A, self.stun1) for _ in range(2)],
                         [true_endpoint, true_endpoint])
        # Requests to the other ports neither count nor change.
        self.assertEqual(self.bind(sock, SERVER_A, self.stun2), true_endpoint)
        self.assertEqual(self.bind(sock, SERVER_B, self.stun1), true_endpoint)
        later = [self.bind(sock, SERVER_A, self.stun1) for _ in range(2)]
        self.assertEqual(later[0], later[1])
        self.assertEqual(later[0][0], true_endpoint[0])
        self.assertNotEqual(later[0][1], true_endpoint[1])
        self.assertEqual(self.bind(sock, SERVER_B, self.stun2), true_endpoint)
        # A new scenario file starts counting again.
        self.set_scenario({"stun": {"remap_a1_from": 2, "attribute": "xor"}})
        self.assertEqual(self.bind(sock, SERVER_A, self.stun1), true_endpoint)
        self.assertEqual(self.bind(sock, SERVER_A, self.stun1), later[0])

    def test_garbage_first_sends_rejectable_datagrams_before_the_answer(self):
        self.set_scenario({"stun": {"garbage_first": True}})
        sock = self.client()
        transaction_id = os.urandom(12)
        sock.sendto(binding_request(transaction_id), (SERVER_B, self.stun2))
        received = []
        while True:
            got = self.receive(sock)
            self.assertIsNotNone(got, f"no valid answer after {received}")
            self.assertEqual(got[1], (SERVER_B, self.stun2))
            if decode_answer(got[0], transaction_id) is not None:
                break
            received.append(got[0])
        self.assertGreaterEqual(len(received), 1)
        self.assertEqual(reported_endpoint(got[0], transaction_id), sock.getsockname())

    def test_foreign_first_sends_an_answer_from_the_other_stun_port_first(self):
        self.set_scenario({"stun": {"foreign_first": True}})
        sock = self.client()
        for port, other in ((self.stun1, self.stun2), (self.stun2, self.stun1)):
            with self.subTest(port=port):
                transaction_id = os.urandom(12)
                sock.sendto(binding_request(transaction_id), (SERVER_A, port))
                foreign, source = self.receive(sock)
                self.assertEqual(source, (SERVER_A, other))
                self.assertNotEqual(reported_endpoint(foreign, transaction_id),
                                    sock.getsockname())
                answer, source = self.receive(sock)
                self.assertEqual(source, (SERVER_A, port))
                self.assertEqual(reported_endpoint(answer, transaction_id), sock.getsockname())

    def test_attribute_choice(self):
        sock = self.client()
        true = sock.getsockname()
        wrong_port = object()
        table = {
            "xor": [("xor", true)],
            "mapped": [("mapped", true)],
            "both": [("mapped", wrong_port), ("xor", true)],
        }
        for attribute, expected in table.items():
            with self.subTest(attribute=attribute):
                self.set_scenario({"stun": {"attribute": attribute}})
                answer, _, transaction_id = self.exchange(sock, SERVER_A, self.stun1)
                attributes = decode_answer(answer, transaction_id)
                self.assertEqual([name for name, _ in attributes], [n for n, _ in expected])
                for (_, got), (_, wanted) in zip(attributes, expected):
                    if wanted is wrong_port:
                        self.assertEqual(got[0], true[0])
                        self.assertNotEqual(got[1], true[1])
                    else:
                        self.assertEqual(got, wanted)


# ------------------------------------------------------------ probe orders

class OrderCheckTest(ProbeServersTestCase):
    def test_malformed_orders_get_400(self):
        sock = self.client()
        good = self.order(sock)
        without_payload = dict(good)
        del without_payload["payload"]
        bad_orders = {
            "not an object": ["payload"],
            "null": None,
            "missing key": without_payload,
            "extra key": dict(good, extra=1),
            "upper-case payload": dict(good, payload=good["payload"].upper()),
            "short payload": dict(good, payload=good["payload"][:30]),
            "payload with a line end": dict(good, payload=good["payload"] + "\n"),
            "payload not a string": dict(good, payload=12),
            "probe_host not a server": dict(good, probe_host="127.0.0.3"),
            "probe_host not a string": dict(good, probe_host=2130706433),
            "probe_port not the probe port": dict(good, probe_port=self.alt_port),
            "probe_port a string": dict(good, probe_port=str(self.probe_port)),
            "probe_port a fraction": dict(good, probe_port=self.probe_port + 0.5),
            "target_ip a name": dict(good, target_ip="localhost"),
            "target_ip three parts": dict(good, target_ip="127.0.1"),
            "target_ip out of range": dict(good, target_ip="127.0.0.256"),
            "target_ip IPv6": dict(good, target_ip="::1"),
            "target_port zero": dict(good, target_port=0),
            "target_port too big": dict(good, target_port=65536),
            "target_port a boolean": dict(good, target_port=True),
            "target_port a string": dict(good, target_port="5000"),
            "use_alt_port a string": dict(good, use_alt_port="false"),
            "use_alt_port a number": dict(good, use_alt_port=0),
        }
        for name, order in bad_orders.items():
            with self.subTest(name):
                status, reason, _ = self.place(order)
                self.assertEqual(status, 400)
                self.assertTrue(reason)
        self.assertEqual(self.events("probe"), [])
        self.assertEqual(self.place(good)[:2], (200, "ok"))
        self.receive_probe(sock, bytes.fromhex(good["payload"]))

    def test_a_target_other_than_the_requester_gets_403(self):
        sock = self.client()
        status, _, _ = self.place(self.order(sock), requester=SERVER_B)
        self.assertEqual(status, 403)
        self.assert_nothing_arrives(sock)
        self.assertEqual(self.events("probe"), [])


class ProbeSenderTest(ProbeServersTestCase):
    def test_probes_come_from_b_probe_port_or_a_alternative_port(self):
        sock = self.client()
        cases = [(SERVER_B, False, (SERVER_B, self.probe_port)),
                 (SERVER_A, True, (SERVER_A, self.alt_port))]
        for server, use_alt_port, sender in cases:
            with self.subTest(server=server, use_alt_port=use_alt_port):
                marker = os.urandom(16)
                self.place(self.order(sock, server, use_alt_port, marker))
                for _ in range(udp.DEFAULT_COPIES):
                    self.assertEqual(self.receive_probe(sock, marker), sender)

    def test_datagrams_wait_for_the_answer_unless_before_answer(self):
        sock = self.client()
        marker = os.urandom(16)
        _, _, answer_written = self.place(self.order(sock, marker=marker), written=False)
        self.assert_nothing_arrives(sock)
        self.assertEqual(self.events("probe"), [])
        answer_written.set()
        self.receive_probe(sock, marker)

        self.set_scenario({"probe": {"before_answer": True, "copies": 1}})
        marker = os.urandom(16)
        self.place(self.order(sock, marker=marker), written=False)
        # Sent by the time order_probe returned, with the answer never written.
        self.assertEqual(len(self.events("probe", marker=marker.hex(), delivered=True)), 1)
        self.receive_probe(sock, marker)

    def test_delay_counts_from_the_answer(self):
        self.set_scenario({"probe": {"delay_ms": 600, "copies": 1}})
        sock = self.client()
        marker = os.urandom(16)
        _, _, answer_written = self.place(self.order(sock, marker=marker), written=False)
        time.sleep(0.2)
        # Taken before the answer counts as written, so that the delay cannot
        # have started before it.
        answered = time.monotonic()
        answer_written.set()
        self.receive_probe(sock, marker)
        self.assertGreaterEqual(time.monotonic() - answered, 0.55)

    def test_noise_then_old_marker_then_copies(self):
        sock = self.client()
        old = os.urandom(16)
        self.place(self.order(sock, marker=old))
        for _ in range(udp.DEFAULT_COPIES):
            self.receive_probe(sock, old)

        self.set_scenario({"probe": {"noise": 2, "old_marker": True, "copies": 2}})
        new = os.urandom(16)
        self.place(self.order(sock, marker=new))
        datagrams = [self.receive(sock) for _ in range(5)]
        self.assertNotIn(None, datagrams)
        contents = [datagram for datagram, _ in datagrams]
        for noise in contents[:2]:
            self.assertTrue(16 <= len(noise) <= 64)
            self.assertNotIn(old, noise)
            self.assertNotIn(new, noise)
        self.assertIn(old, contents[2])
        self.assertIn(new, contents[3])
        self.assertIn(new, contents[4])
        self.assert_nothing_arrives(sock)

    def test_drop_accepts_the_order_and_sends_nothing(self):
        self.set_scenario({"probe": {"action": "drop"}})
        sock = self.client()
        marker = os.urandom(16)
        status, _, _ = self.place(self.order(sock, marker=marker))
        self.assertEqual(status, 200)
        dropped = self.wait_for_events(udp.DEFAULT_COPIES, "probe", delivered=False)
        self.assertTrue(all(e["marker"] == marker.hex() for e in dropped))
        self.assert_nothing_arrives(sock)


    def test_one_datagram_per_order_by_default(self):
        sock = self.client()
        marker = os.urandom(16)
        self.place(self.order(sock, marker=marker))
        self.receive_probe(sock, marker)
        self.wait_for_events(1, "probe", marker=marker.hex())
        self.assert_nothing_arrives(sock)
        self.assertEqual(len(self.events("probe", marker=marker.hex())), 1)

    def test_an_orders_own_settings_win_over_the_scenarios_key_by_key(self):
        self.set_scenario({"probe": {"copies": 2, "noise": 1}})
        sock = self.client()
        # (the order's settings, marker copies, datagrams with the noise)
        cases = [({"action": "drop"}, 0, 0), ({"copies": 3}, 3, 4), (None, 2, 3)]
        for settings, copies, datagrams in cases:
            with self.subTest(settings=settings):
                marker = os.urandom(16)
                self.place(self.order(sock, marker=marker), probe_settings=settings)
                self.wait_for_events(max(copies, 1), "probe", marker=marker.hex())
                received = [self.receive(sock) for _ in range(datagrams)]
                self.assertNotIn(None, received)
                self.assertEqual(sum(marker in d for d, _ in received), copies)
                self.assert_nothing_arrives(sock)


class FilteringSimulationTest(ProbeServersTestCase):
    def test_filtering_table(self):
        # The client always binds to A's two STUN ports first (as a detection
        # does), then maybe contacts more, then orders a probe.
        from_b = (SERVER_B, False)
        from_a_alt = (SERVER_A, True)
        table = [
            # filtering, probe from, contacted besides A's ports, delivered
            ("EIF", from_b, [], True),
            ("EIF", from_a_alt, [], True),
            ("ADF", from_b, [], False),
            ("ADF", from_b, ["B stun"], True),
            ("ADF", from_a_alt, [], True),
            ("ADF", from_a_alt, ["B stun"], True),
            ("APDF", from_b, [], False),
            ("APDF", from_b, ["B stun"], False),
            ("APDF", from_a_alt, [], False),
            ("APDF", from_a_alt, ["B stun"], False),
            # Any datagram opens the simulated filter, not only STUN requests.
            ("APDF", from_b, ["B probe"], True),
        ]
        for filtering, (server, use_alt_port), contacted, delivered in table:
            with self.subTest(filtering=filtering, server=server, use_alt_port=use_alt_port,
                              contacted=contacted):
                self.set_scenario({"filtering": filtering, "probe": {"copies": 1}})
                sock = self.client()
                self.bind(sock, SERVER_A, self.stun1)
                self.bind(sock, SERVER_A, self.stun2)
                if "B stun" in contacted:
                    self.bind(sock, SERVER_B, self.stun1)
                if "B probe" in contacted:
                    sock.sendto(b"hello", (SERVER_B, self.probe_port))
                    self.wait_for_events(1, "stun", port=self.probe_port,
                                         source="%s:%d" % sock.getsockname())
                marker = os.urandom(16)
                self.place(self.order(sock, server, use_alt_port, marker))
                if delivered:
                    self.receive_probe(sock, marker)
                else:
                    [event] = self.wait_for_events(1, "probe", marker=marker.hex())
                    self.assertFalse(event["delivered"])
                    self.assertIn(filtering, event["reason"])
                    self.assert_nothing_arrives(sock)


# ---------------------------------------------------------------- lab mode

class LabModeTest(ProbeServersTestCase):
    MODE = "lab"
    ORDERS_PER_MINUTE = 3

    def test_no_simulation(self):
        self.set_scenario({"mapping": "APDM", "filtering": "APDF", "probe": {"copies": 1}})
        sock = self.client()
        for server in (SERVER_A, SERVER_B):
            for port in (self.stun1, self.stun2):
                self.assertEqual(self.bind(sock, server, port), sock.getsockname())
        fresh = self.client()
        for server, use_alt_port in ((SERVER_B, False), (SERVER_A, True)):
            marker = os.urandom(16)
            self.place(self.order(fresh, server, use_alt_port, marker))
            self.receive_probe(fresh, marker)

    def test_orders_are_limited_per_requester(self):
        self.set_scenario({"probe": {"action": "drop"}})
        sock = self.client()
        statuses = [self.place(self.order(sock))[0] for _ in range(4)]
        self.assertEqual(statuses, [200, 200, 200, 429])
        # Another address has a limit of its own, and the target check still comes first.
        other = self.order(sock, target_ip=SERVER_B)
        self.assertEqual(self.place(other, requester=SERVER_B)[0], 200)
        self.assertEqual(self.place(self.order(sock), requester=SERVER_B)[0], 403)


if __name__ == "__main__":
    unittest.main()
