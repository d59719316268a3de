"""STUN responders and the probe sender of Server A and Server B.

Each server has four UDP sockets on its own address, with the same four port
numbers on both: two STUN ports, the probe port and the alternative port.
Server B's probes come from its probe port, Server A's "use_alt_port" probes
from its alternative port; neither is ever a STUN port, so a client never has
sent anything to them. With serve_stun off (the lab, where a real STUN server
holds the STUN ports) only the probe and alternative ports are opened.

In loopback mode there is no NAT, so one is simulated from the scenario (see
SCENARIOS.md): the STUN ports report endpoints as the "mapping" asks, and a
probe datagram is delivered only if the "filtering" would let it in, judged
from the server endpoints to which the target endpoint has sent datagrams. In
lab mode the STUN ports report the true source endpoint and every probe is
sent; the real NAT in front of the client decides.

Every event goes to RUNDIR/udp.jsonl as one JSON object ("seq" and "time" are
added by the log):

  {"kind": "stun", "server": "A", "port": 40001, "source": "127.0.0.1:5000",
   "transaction_id": "hex" or null, "answered": true,
   "reported": "127.0.0.1:5000", "attribute": "xor",
   "before": ["garbage", "foreign from port 40002"]}
      one per datagram received on any server socket; when "answered" is
      false, "reason" says why ("silent port", "attempt 1 of 3", "not a
      Binding request: ...", "not a STUN port", ...).
  {"kind": "order", "requester": "127.0.0.1", "status": 200, "reason": "ok",
   "order": {...}}
      one per probe order; "order" only for accepted ones.
  {"kind": "probe", "server": "B", "requester": "127.0.0.1",
   "target": "127.0.0.1:5000", "sender": "127.0.0.2:40003",
   "datagram": "marker" | "old_marker" | "noise", "marker": "hex" or null,
   "delivered": true}
      one per probe datagram; when "delivered" is false, "reason" says why.
  {"kind": "send_failed", "about": "stun" | "probe",
   "destination": "127.0.0.1:5000", "error": "..."}
      follows a "stun" or "probe" event whose datagram could not be sent.

Answers and probe datagrams are logged just before they are sent, so a client
that has received one always finds its record.
"""

import collections
import dataclasses
import errno
import ipaddress
import os
import random
import re
import selectors
import socket
import threading
import time

import stun_codec

SERVER_NAMES = ("A", "B")
# The four port roles, in the order ports() reports them.
PORT_ROLES = ("stun1", "stun2", "probe", "alt")
STUN_ROLES = ("stun1", "stun2")

ORDER_KEYS = frozenset(
    ("payload", "probe_host", "probe_port", "target_ip", "target_port", "use_alt_port"))
# One datagram per order, as the service promises; more copies are a scenario.
DEFAULT_COPIES = 1
DATAGRAM_SPACING_S = 0.020
ORDER_WINDOW_S = 60.0
# How long an accepted order waits for its HTTPS answer to be written. The
# client gives up on the probe API after 8 seconds; an answer that never went
# out means the client saw no 200, so nothing should be sent.
ANSWER_WAIT_S = 30.0

_RECEIVE_SIZE = 2048
_PORT_PICK_ATTEMPTS = 100
_HEX_MARKER = re.compile(r"[0-9a-f]{32}")
_DOTTED_IPV4 = re.compile(r"[0-9]{1,3}(\.[0-9]{1,3}){3}")

# Which STUN sockets report another port than the true one in loopback mode,
# and which of the distinct "other" ports each reports: {(server, role): slot}.
# ADM: both of B's ports report the same other port; APDM: every port but
# A's first reports an other port of its own.
_MAPPING_SLOTS = {
    "EIM": {},
    "ADM": {("B", "stun1"): 1, ("B", "stun2"): 1},
    "APDM": {("A", "stun2"): 1, ("B", "stun1"): 2, ("B", "stun2"): 3},
}

# The port that Server A's first STUN port reports once "remap_a1_from" applies;
# distinct from the ports of the mapping simulation's slots.
_REMAP_SLOT = 4


def endpoint_text(endpoint):
    return f"{endpoint[0]}:{endpoint[1]}"


def simulated_port(true_port, slot):
    """A port other than `true_port`, the same for the same slot, distinct per slot.

    Stays in 1024..65535; slots 1 to 3 give three different ports, none equal
    to the true one, because the offsets are distinct and below the range size.
    """
    span = 65536 - 1024
    return (true_port - 1024 + slot * 7919) % span + 1024


def decoy_port(port):
    """A wrong port for answers that a client must not believe."""
    return port % 65535 + 1


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _setting_int(settings, key, default):
    """An integer from the scenario; a missing or unusable value gives the default."""
    value = settings.get(key, default)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return int(value)
    return default


def _setting_dict(scenario, key):
    value = scenario.get(key)
    return value if isinstance(value, dict) else {}


@dataclasses.dataclass(frozen=True)
class StunFaults:
    """The scenario's "stun" settings and its "mapping" (SCENARIOS.md), read
    once for each version of the scenario rather than on every datagram; a
    missing or unusable value is that of a server that behaves."""

    mapping: object = None
    first_answered: int = 1
    silent_ports: tuple = ()
    remap_a1_from: int = 0
    remap_a1_after_orders: int = 0
    lose_every: int = 0
    attribute: str = "xor"
    garbage_first: bool = False
    foreign_first: bool = False

    @classmethod
    def of(cls, scenario):
        stun = _setting_dict(scenario, "stun")
        silent = stun.get("silent")
        attribute = stun.get("attribute")
        return cls(mapping=scenario.get("mapping"),
                   first_answered=max(1, _setting_int(stun, "answer_on_attempt", 1)),
                   silent_ports=tuple(silent) if isinstance(silent, list) else (),
                   remap_a1_from=_setting_int(stun, "remap_a1_from", 0),
                   remap_a1_after_orders=_setting_int(stun, "remap_a1_after_orders", 0),
                   lose_every=max(0, _setting_int(stun, "lose_every", 0)),
                   attribute=attribute if attribute in ("mapped", "both") else "xor",
                   garbage_first=stun.get("garbage_first") is True,
                   foreign_first=stun.get("foreign_first") is True)


class _SocketInfo:
    """What the service knows about one of its sockets."""

    def __init__(self, server, role, sock):
        self.server = server
        self.role = role
        self.sock = sock
        self.ip, self.port = sock.getsockname()

    @property
    def is_stun(self):
        return self.role in STUN_ROLES


class _ContactBook:
    """Which server endpoints each client endpoint has sent datagrams to.

    This is the state a NAT's filter keeps; the loopback filtering simulation
    reads it. Every datagram counts, answered or not, because a NAT opens its
    filter on the outbound packet whatever the server does with it.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._contacted = collections.defaultdict(set)

    def record(self, client, server_endpoint):
        with self._lock:
            self._contacted[client].add(server_endpoint)

    def has_contacted_address(self, client, server_ip):
        with self._lock:
            return any(ip == server_ip for ip, _ in self._contacted.get(client, ()))

    def has_contacted_endpoint(self, client, server_endpoint):
        with self._lock:
            return server_endpoint in self._contacted.get(client, ())


class _RateLimiter:
    """At most `limit` accepted orders per requester address in a sliding minute."""

    def __init__(self, limit, window_s=ORDER_WINDOW_S):
        self._limit = limit
        self._window_s = window_s
        self._lock = threading.Lock()
        self._times = {}

    def allow(self, address):
        now = time.monotonic()
        with self._lock:
            recent = [t for t in self._times.get(address, ()) if now - t < self._window_s]
            allowed = len(recent) < self._limit
            if allowed:
                recent.append(now)
            if recent:
                self._times[address] = recent
            else:
                self._times.pop(address, None)
            return allowed


def order_problem(order, server_addresses, probe_port):
    """Why a probe order is malformed, or None when it is well-formed."""
    if not isinstance(order, dict):
        return "the order must be a JSON object"
    missing = sorted(ORDER_KEYS - order.keys())
    if missing:
        return "missing key: " + missing[0]
    unknown = sorted(order.keys() - ORDER_KEYS)
    if unknown:
        return "unknown key: " + unknown[0]
    payload = order["payload"]
    if not isinstance(payload, str) or not _HEX_MARKER.fullmatch(payload):
        return "payload must be 32 lower-case hex digits"
    if not isinstance(order["probe_host"], str) or order["probe_host"] not in server_addresses:
        return "probe_host is not a probe server"
    if not _is_int(order["probe_port"]) or order["probe_port"] != probe_port:
        return "probe_port is not the probe port"
    if not _is_dotted_ipv4(order["target_ip"]):
        return "target_ip must be a dotted IPv4 address"
    if not _is_int(order["target_port"]) or not 1 <= order["target_port"] <= 65535:
        return "target_port must be an integer from 1 to 65535"
    if not isinstance(order["use_alt_port"], bool):
        return "use_alt_port must be a boolean"
    return None


def _is_dotted_ipv4(text):
    if not isinstance(text, str) or not _DOTTED_IPV4.fullmatch(text):
        return False
    try:
        ipaddress.IPv4Address(text)
    except ValueError:
        return False
    return True


def _same_ip(a, b):
    try:
        return ipaddress.ip_address(a) == ipaddress.ip_address(b)
    except ValueError:
        return False


class _ProbeJob:
    """One accepted order with the scenario settings it was accepted under."""

    def __init__(self, order, requester_ip, sender, settings, filtering, old_marker):
        self.requester_ip = requester_ip
        self.target = (order["target_ip"], order["target_port"])
        self.marker = bytes.fromhex(order["payload"])
        self.sender = sender
        self.drop = settings.get("action") == "drop"
        self.delay_s = max(0, _setting_int(settings, "delay_ms", 0)) / 1000
        self.before_answer = settings.get("before_answer") is True
        self.copies = max(0, _setting_int(settings, "copies", DEFAULT_COPIES))
        self.noise = max(0, _setting_int(settings, "noise", 0))
        self.old_marker = old_marker if settings.get("old_marker") is True else None
        self.filtering = filtering

    def datagrams(self):
        """(kind, marker or None, bytes) in sending order: noise, old marker, copies."""
        for _ in range(self.noise):
            yield "noise", None, self._noise_datagram()
        if self.old_marker is not None:
            yield "old_marker", self.old_marker, self._marker_datagram(self.old_marker, 0)
        for copy in range(1, self.copies + 1):
            yield "marker", self.marker, self._marker_datagram(self.marker, copy)

    @staticmethod
    def _marker_datagram(marker, copy):
        # A copy number before the marker and a line end after it: the client
        # searches the datagram for the marker, so neither may matter to it.
        return copy.to_bytes(4, "big") + marker + b"\n"

    def _noise_datagram(self):
        markers = [m for m in (self.marker, self.old_marker) if m is not None]
        while True:
            noise = os.urandom(random.randint(16, 64))
            if not any(marker in noise for marker in markers):
                return noise


class UdpService:
    """Owns every UDP socket of the two probe servers.

    mode: "loopback" or "lab". server_a, server_b: IPv4 address texts.
    stun_ports: [first, second] (the same numbers on both servers).
    probe_port: the port that probe orders name for both servers (Server B
    sends its probes from it). alt_port: Server A's alternative port, from
    which "use_alt_port" probes are sent. scenario: a scenario.Scenario.
    events: an eventlog.EventLog for RUNDIR/udp.jsonl.
    orders_per_minute: the per-address limit on accepted probe orders in lab
    mode (loopback tests place many orders from one address, so it is not
    applied there).
    serve_stun: False leaves the STUN ports alone (no socket is opened on
    them), for a lab where a real STUN server answers there; the probe
    sender works as always.
    """

    def __init__(self, mode, server_a, server_b, stun_ports, probe_port, alt_port,
                 scenario, events, orders_per_minute=20, serve_stun=True):
        if mode not in ("loopback", "lab"):
            raise ValueError(f"unknown mode {mode!r}")
        self._mode = mode
        self._addresses = {"A": server_a, "B": server_b}
        self._wanted_ports = {
            "stun1": stun_ports[0], "stun2": stun_ports[1],
            "probe": probe_port, "alt": alt_port,
        }
        self._roles = PORT_ROLES if serve_stun else tuple(
            role for role in PORT_ROLES if role not in STUN_ROLES)
        self._scenario = scenario
        self._events = events
        self._rate_limiter = _RateLimiter(orders_per_minute)
        self._contacts = _ContactBook()
        self._sockets = {}  # (server, role) -> _SocketInfo
        self._selector = None
        self._wake_reader = None
        self._wake_writer = None
        self._serving_thread = None
        self._stopping = threading.Event()
        self._senders_lock = threading.Lock()
        self._senders = set()
        self._marker_lock = threading.Lock()
        self._last_marker = None

    # ----------------------------------------------------------- life cycle

    def start(self):
        """Binds every socket (OSError on failure) and starts serving.

        A port given as 0 is chosen here: the STUN ports as a pair of numbers
        free on both servers' addresses.
        """
        try:
            self._bind_all()
            self._selector = selectors.DefaultSelector()
            self._wake_reader, self._wake_writer = socket.socketpair()
            self._wake_reader.setblocking(False)
            self._selector.register(self._wake_reader, selectors.EVENT_READ, None)
            for info in self._sockets.values():
                info.sock.setblocking(False)
                self._selector.register(info.sock, selectors.EVENT_READ, info)
        except BaseException:
            self._close_everything()
            raise
        self._serving_thread = threading.Thread(
            target=self._serve, name="probe-servers", daemon=True)
        self._serving_thread.start()

    def ports(self):
        """After start(): {"stun_ports": [p1, p2], "probe_port": p, "alt_port": p}.

        "stun_ports" is empty when the STUN ports are not served.
        """
        port = {role: self._sockets["A", role].port for role in self._roles}
        return {"stun_ports": [port[role] for role in STUN_ROLES if role in port],
                "probe_port": port["probe"], "alt_port": port["alt"]}

    def stop(self):
        """Stops serving and sending, joins every thread and closes every socket."""
        self._stopping.set()
        if self._wake_writer is not None:
            try:
                self._wake_writer.send(b"x")
            except OSError:
                pass  # the serving loop also notices the flag on its own
        if self._serving_thread is not None:
            self._serving_thread.join()
            self._serving_thread = None
        with self._senders_lock:
            senders = list(self._senders)
        for sender in senders:
            sender.join()
        self._close_everything()

    def _bind_all(self):
        # Given ports first, so that a chosen port can never take a number
        # that is still to be bound explicitly.
        roles = sorted(self._roles, key=lambda role: self._wanted_ports[role] == 0)
        for role in roles:
            for server, sock in zip(SERVER_NAMES, self._bind_on_both(self._wanted_ports[role])):
                self._sockets[server, role] = _SocketInfo(server, role, sock)

    def _bind_on_both(self, port):
        """Two sockets with the same port number, on A's and on B's address."""
        if port:
            return self._bind_pair(port)
        for _ in range(_PORT_PICK_ATTEMPTS):
            try:
                return self._bind_pair(0)
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
        raise OSError(errno.EADDRINUSE, "no port number free on both server addresses")

    def _bind_pair(self, port):
        first = _bound_socket(self._addresses["A"], port)
        try:
            return first, _bound_socket(self._addresses["B"], first.getsockname()[1])
        except BaseException:
            first.close()
            raise

    def _close_everything(self):
        if self._selector is not None:
            self._selector.close()
            self._selector = None
        for info in self._sockets.values():
            info.sock.close()
        for sock in (self._wake_reader, self._wake_writer):
            if sock is not None:
                sock.close()
        self._wake_reader = self._wake_writer = None

    # ---------------------------------------------------------------- STUN

    def _serve(self):
        while not self._stopping.is_set():
            for key, _ in self._selector.select():
                if key.data is None:
                    return  # woken by stop()
                self._drain(key.data)

    def _drain(self, info):
        while True:
            try:
                datagram, source = info.sock.recvfrom(_RECEIVE_SIZE)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # nothing that a UDP server could do about it
            self._handle_datagram(info, datagram, source)

    def _handle_datagram(self, info, datagram, source):
        self._contacts.record(source, (info.ip, info.port))
        event = {"kind": "stun", "server": info.server, "port": info.port,
                 "source": endpoint_text(source), "transaction_id": None}
        if not info.is_stun:
            self._log_unanswered(event, "not a STUN port")
            return
        try:
            transaction_id = stun_codec.parse_binding_request(datagram)
        except stun_codec.NotABindingRequest as problem:
            self._log_unanswered(event, f"not a Binding request: {problem}")
            return
        event["transaction_id"] = transaction_id.hex()
        faults = self._scenario.parsed(StunFaults.of)
        attempt = self._scenario.count("stun-attempt:" + transaction_id.hex())
        remapped = False
        if (info.server, info.role) == ("A", "stun1"):
            requests = self._scenario.count("stun-a1-requests")
            remapped = 0 < faults.remap_a1_from <= requests
            remapped = remapped or (0 < faults.remap_a1_after_orders
                                    <= self._scenario.peek("accepted-orders"))
        # Server A's first port is the one a client keeps asking while it
        # waits, so loss there shows in its refreshes and not in its bindings
        # to the other ports; binding 1, the first request, is never lost.
        lose_every = faults.lose_every
        lost = (lose_every > 1 and (info.server, info.role) == ("A", "stun1")
                and self._scenario.count("stun-a1-loss") % lose_every == 0)
        if info.port in faults.silent_ports:
            self._log_unanswered(event, "silent port")
        elif lost:
            self._log_unanswered(event, f"lost (every {lose_every}th request)")
        elif attempt < faults.first_answered:
            self._log_unanswered(event, f"attempt {attempt} of {faults.first_answered}")
        else:
            self._answer(info, source, transaction_id, faults, event, remapped)

    def _answer(self, info, source, transaction_id, faults, event, remapped):
        reported = self._reported_endpoint(info, source, faults.mapping)
        if remapped and self._mode != "lab":
            # A NAT that dropped the mapping and made a new one.
            reported = reported[0], simulated_port(source[1], _REMAP_SLOT)
        attribute = faults.attribute
        outgoing = []  # (socket, datagram), in sending order
        before = []
        if faults.garbage_first:
            outgoing += [(info.sock, garbage)
                         for garbage in _garbage_answers(transaction_id, reported)]
            before.append("garbage")
        if faults.foreign_first:
            other = self._other_stun_socket(info)
            decoy = (reported[0], decoy_port(reported[1]))
            outgoing.append((other.sock, _binding_answer(transaction_id, decoy, "xor")))
            before.append(f"foreign from port {other.port}")
        outgoing.append((info.sock, _binding_answer(transaction_id, reported, attribute)))
        event.update(answered=True, reported=endpoint_text(reported),
                     attribute=attribute, before=before)
        # Logged before sending, so that a client holding the answer finds it.
        self._events.write(event)
        try:
            for sock, datagram in outgoing:
                sock.sendto(datagram, source)
        except OSError as error:
            self._log_send_failure("stun", source, error)

    def _reported_endpoint(self, info, source, mapping):
        if self._mode == "lab":
            return source
        slot = _MAPPING_SLOTS.get(mapping, {}).get((info.server, info.role))
        if slot is None:
            return source
        return source[0], simulated_port(source[1], slot)

    def _other_stun_socket(self, info):
        other_role = "stun2" if info.role == "stun1" else "stun1"
        return self._sockets[info.server, other_role]

    def _log_unanswered(self, event, reason):
        event.update(answered=False, reason=reason)
        self._events.write(event)

    # -------------------------------------------------------------- probes

    def order_probe(self, order, requester_ip, answer_written, probe_settings=None):
        """Checks and carries out one probe order from the HTTPS API.

        order: the decoded JSON body (any JSON value). requester_ip: the
        address that placed the order. answer_written: a threading.Event that
        the API sets once its HTTPS answer has been written, so that datagrams
        are sent after it (or, with the scenario's "before_answer", before).
        Returns (http_status, reason_text); 200 means the order was taken.

        Checks in this order: a malformed order gets 400; a target address
        other than the requester's 403 (a probe server must not be usable to
        send datagrams at third parties); in lab mode, more accepted orders
        from one address than the limit allows within a minute 429.
        """
        status, reason = self._check_order(order, requester_ip)
        log = {"kind": "order", "requester": requester_ip, "status": status, "reason": reason}
        if status != 200:
            self._events.write(log)
            return status, reason
        scenario = self._scenario.get()
        server = "A" if order["probe_host"] == self._addresses["A"] else "B"
        sender = self._sockets[server, "alt" if order["use_alt_port"] else "probe"]
        with self._marker_lock:
            old_marker, self._last_marker = self._last_marker, bytes.fromhex(order["payload"])
        settings = dict(_setting_dict(scenario, "probe"))
        if isinstance(probe_settings, dict):
            settings.update(probe_settings)
        job = _ProbeJob(order, requester_ip, sender, settings,
                        scenario.get("filtering"), old_marker)
        self._scenario.count("accepted-orders")
        log["order"] = order
        self._events.write(log)
        if job.before_answer:
            self._send_probe(job)
        else:
            self._start_sender(job, answer_written)
        return 200, "ok"

    def _check_order(self, order, requester_ip):
        if self._stopping.is_set():
            return 503, "probe servers are stopping"
        problem = order_problem(order, set(self._addresses.values()),
                                self._sockets["A", "probe"].port)
        if problem:
            return 400, problem
        if not _same_ip(order["target_ip"], requester_ip):
            return 403, "target_ip must be the address that places the order"
        if self._mode == "lab" and not self._rate_limiter.allow(requester_ip):
            return 429, "too many probe orders from this address"
        return 200, "ok"

    def _start_sender(self, job, answer_written):
        thread = threading.Thread(target=self._send_after_answer, args=(job, answer_written),
                                  name="probe-sender", daemon=True)
        with self._senders_lock:
            self._senders.add(thread)
        thread.start()

    def _send_after_answer(self, job, answer_written):
        try:
            if self._wait_for_answer(answer_written):
                self._send_probe(job)
            elif not self._stopping.is_set():
                self._log_probe(job, "marker", job.marker,
                                "the HTTPS answer was never written")
        finally:
            with self._senders_lock:
                self._senders.discard(threading.current_thread())

    def _wait_for_answer(self, answer_written):
        """True once the answer is written; False on stop() or after ANSWER_WAIT_S."""
        deadline = time.monotonic() + ANSWER_WAIT_S
        while not self._stopping.is_set() and time.monotonic() < deadline:
            # Short waits, so that stop() is not held up by a missing answer.
            if answer_written.wait(0.05):
                return True
        return False

    def _send_probe(self, job):
        if job.delay_s and self._stopping.wait(job.delay_s):
            return
        for index, (kind, marker, datagram) in enumerate(job.datagrams()):
            if index and self._stopping.wait(DATAGRAM_SPACING_S):
                return
            reason = self._withheld_because(job)
            # Logged before sending, so that a client holding the datagram finds it.
            self._log_probe(job, kind, marker, reason)
            if reason is None:
                try:
                    job.sender.sock.sendto(datagram, job.target)
                except OSError as error:
                    self._log_send_failure("probe", job.target, error)

    def _withheld_because(self, job):
        """Why a probe datagram is not sent now, or None when it goes out."""
        if job.drop:
            return "the scenario drops it"
        if self._mode == "lab":
            return None
        sender = (job.sender.ip, job.sender.port)
        if job.filtering == "ADF" and not self._contacts.has_contacted_address(
                job.target, job.sender.ip):
            return "filtered (ADF): the target never sent to " + job.sender.ip
        if job.filtering == "APDF" and not self._contacts.has_contacted_endpoint(
                job.target, sender):
            return "filtered (APDF): the target never sent to " + endpoint_text(sender)
        return None

    def _log_probe(self, job, kind, marker, reason):
        event = {"kind": "probe", "server": job.sender.server, "requester": job.requester_ip,
                 "target": endpoint_text(job.target),
                 "sender": endpoint_text((job.sender.ip, job.sender.port)),
                 "datagram": kind, "marker": marker.hex() if marker else None,
                 "delivered": reason is None}
        if reason is not None:
            event["reason"] = reason
        self._events.write(event)

    def _log_send_failure(self, about, destination, error):
        """Follows a "stun" or "probe" event whose datagram then could not be sent."""
        self._events.write({"kind": "send_failed", "about": about,
                            "destination": endpoint_text(destination), "error": str(error)})


def _bound_socket(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((address, port))
    except BaseException:
        sock.close()
        raise
    return sock


def _binding_answer(transaction_id, endpoint, attribute):
    ip, port = endpoint
    attributes = []
    if attribute == "both":
        # MAPPED-ADDRESS first with a wrong port: a client must prefer the XOR one.
        attributes.append(stun_codec.address_attribute(
            stun_codec.ATTR_MAPPED_ADDRESS, ip, decoy_port(port)))
    if attribute == "mapped":
        attributes.append(stun_codec.address_attribute(stun_codec.ATTR_MAPPED_ADDRESS, ip, port))
    else:
        attributes.append(stun_codec.address_attribute(
            stun_codec.ATTR_XOR_MAPPED_ADDRESS, ip, port))
    return stun_codec.build_binding_success(transaction_id, attributes)


def _garbage_answers(transaction_id, endpoint):
    """Datagrams that look like answers but that a client must reject.

    Each that carries an address carries a wrong port, so a client that
    accepted one would report a wrong endpoint.
    """
    ip, port = endpoint
    wrong = stun_codec.address_attribute(
        stun_codec.ATTR_XOR_MAPPED_ADDRESS, ip, decoy_port(port))
    other_id = bytes(b ^ 0xFF for b in transaction_id)
    return [
        # An error response with the request's transaction ID.
        stun_codec.build_message(stun_codec.BINDING_ERROR, transaction_id, wrong),
        # A success response for another transaction.
        stun_codec.build_message(stun_codec.BINDING_SUCCESS, other_id, wrong),
        # A success response whose length field runs past the datagram.
        stun_codec.build_message(stun_codec.BINDING_SUCCESS, transaction_id, wrong,
                                 length=len(wrong) + 4),
    ]
