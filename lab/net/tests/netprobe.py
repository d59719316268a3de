#!/usr/bin/env python3
"""What the lab's tests run inside its namespaces (through `lab.py exec`).

Each command prints its findings as JSON lines on standard output:

    nat-check           one UDP socket: STUN bindings to A:20000, A:20001 and
                        B:20000, then probe orders for its first mapping over
                        HTTPS (from B's probe port and A's alternative port);
                        prints the mappings, then the orders, waits for a
                        line on standard input (every datagram meant for it
                        has been sent), then prints what arrived
    send                datagrams from a given address to an endpoint
    echo-sink           echoes every datagram it gets until a line comes on
                        standard input; then prints how many it got
    flood               numbered datagrams to an echo-sink; prints how many it
                        sent, then counts the echoes until a line comes on
                        standard input (the sink has echoed everything)
    rtt                 round trips of STUN Binding requests, one at a time
    ports               as a diagnosis reads a NAT's ports: one socket binds to
                        A:20000, A:20001 and B:20000, then five fresh sockets
                        bind once each, one after the other, to A:20000,
                        B:20000, A:20001, A:20000 and B:20000; prints every
                        local port and mapping
    hairpin             as a diagnosis tries hairpinning: one socket binds to
                        A:20000, A:20001, B:20000 and A:20000 again (Q1), a
                        second one to A:20000 (Q2); then twice each sends a
                        marker to the other's public endpoint; prints which
                        markers came, waiting at most --window seconds
    session             one UDP socket steered by commands on standard input,
                        one per line, each answered with one JSON line:
                        "bind HOST PORT" (its mapping there), "keep HOST PORT
                        SECONDS INTERVAL" (a Binding request every INTERVAL
                        for SECONDS; the mappings seen), "sleep SECONDS"
                        (nothing sent), "recv SECONDS [MARKER]" (the
                        datagrams that came within SECONDS, or until one
                        holding MARKER came) and "send FROM HOST PORT MARKER"
                        (three datagrams with MARKER from a new socket on
                        address FROM, not from the session's own socket)

Whatever the tests wait for here ends on an event (an answer, a datagram with
its marker, a line on standard input); the time limits are only there so that
a fault ends in a failure rather than a hang, and are far above what a busy
machine takes. Windows in which a datagram must not come are the exception:
the tests open them only once everything that could send one has sent it.

The STUN code here is the test's own, independent of the stand-in's and of
the program's.
"""

import json
import os
import select
import socket
import ssl
import struct
import sys
import time
import urllib.error
import urllib.request

from probing import address, datagrams_within, emit, run_command

MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
XOR_MAPPED_ADDRESS = 0x0020
MAPPED_ADDRESS = 0x0001


def lab():
    with open(os.environ["TARVO_LAB_JSON"], encoding="utf-8") as f:
        return json.load(f)


# -------------------------------------------------------------------- STUN

def binding_request(transaction_id):
    return struct.pack("!HHI", BINDING_REQUEST, 0, MAGIC_COOKIE) + transaction_id


def mapped_endpoint(datagram, transaction_id):
    """The (ip, port) of a Binding success for transaction_id, else None."""
    if len(datagram) < 20:
        return None
    kind, length, cookie = struct.unpack_from("!HHI", datagram)
    if kind != BINDING_SUCCESS or cookie != MAGIC_COOKIE or datagram[8:20] != transaction_id:
        return None
    found = None
    offset = 20
    end = min(len(datagram), 20 + length)
    while offset + 4 <= end:
        attribute, size = struct.unpack_from("!HH", datagram, offset)
        value = datagram[offset + 4:offset + 4 + size]
        if attribute in (XOR_MAPPED_ADDRESS, MAPPED_ADDRESS) and size == 8 and value[1] == 1:
            port = struct.unpack_from("!H", value, 2)[0]
            address = value[4:8]
            if attribute == XOR_MAPPED_ADDRESS:
                port ^= MAGIC_COOKIE >> 16
                address = bytes(a ^ b for a, b in zip(address, struct.pack("!I", MAGIC_COOKIE)))
                return socket.inet_ntoa(address), port
            found = (socket.inet_ntoa(address), port)
        offset += 4 + size + (-size % 4)
    return found


# How long a Binding request waits for its answer before it is sent again, and
# how often: 7.5 s in all, where an answer takes a millisecond on an idle
# machine. The lab loses nothing unless a test asks for loss, so the repeats
# only cover a server or router that a busy machine has kept waiting.
BIND_WAITS_S = (0.5, 1.0, 2.0, 4.0)
# A request that is not repeated (keep, rtt) waits this long for its answer.
ANSWER_WAIT_S = 10.0
# Big enough for every datagram of a flood, should its reader be kept from
# running for the whole flood.
RECEIVE_BUFFER = 4 * 1024 * 1024
# Linux's number for it; Python's socket module does not name it.
SO_RCVBUFFORCE = 33


def bind(sock, server, waits=BIND_WAITS_S):
    """The mapped endpoint that server reports for sock, or None."""
    transaction_id = os.urandom(12)
    for wait_s in waits:
        sock.sendto(binding_request(transaction_id), server)
        deadline = time.monotonic() + wait_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            datagram, source = sock.recvfrom(2048)
            endpoint = mapped_endpoint(datagram, transaction_id)
            if source == server and endpoint is not None:
                return endpoint
    return None


def keep(sock, server, seconds, interval):
    """A Binding request every `interval` for `seconds`, sent on time whatever
    the answers do; then the mapping that each request was answered with
    (None for one not answered within ANSWER_WAIT_S of the last request), and
    the longest time between two requests, which is what the NAT saw as
    silence."""
    sent = {}  # transaction ID: mapping, None until answered
    sent_at = []
    until = time.monotonic() + seconds
    next_at = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_at:
            if now >= until:
                break
            transaction_id = os.urandom(12)
            sent[transaction_id] = None
            sock.sendto(binding_request(transaction_id), server)
            sent_at.append(now)
            next_at = now + interval
        read_answers(sock, server, sent, next_at - time.monotonic())
    deadline = time.monotonic() + ANSWER_WAIT_S
    while None in sent.values() and time.monotonic() < deadline:
        read_answers(sock, server, sent, deadline - time.monotonic())
    gaps = [later - earlier for earlier, later in zip(sent_at, sent_at[1:])]
    return list(sent.values()), max(gaps, default=0.0)


def read_answers(sock, server, sent, wait_s):
    """Reads answers to the requests in `sent` for up to wait_s; records each."""
    deadline = time.monotonic() + max(0.0, wait_s)
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return
        datagram, source = sock.recvfrom(2048)
        transaction_id = datagram[8:20]
        if source == server and transaction_id in sent:
            sent[transaction_id] = mapped_endpoint(datagram, transaction_id)


# --------------------------------------------------------------- commands

def nat_check(arguments):
    description = lab()
    a, b = description["server_a"], description["server_b"]
    first, second = description["stun_ports"]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    mappings = [bind(sock, server, arguments.bind_waits)
                for server in ((a, first), (a, second), (b, first))]
    emit({"local_port": sock.getsockname()[1], "mappings": mappings})

    context = ssl.create_default_context(cafile=description["ca_file"])
    orders = []
    if mappings[0] is not None:
        ip, port = mappings[0]
        for host, use_alt_port in ((b, False), (a, True)):
            order = {"payload": os.urandom(16).hex(), "probe_host": host,
                     "probe_port": description["probe_port"], "target_ip": ip,
                     "target_port": port, "use_alt_port": use_alt_port}
            status = post(description["api_base_url"] + "/api/cli/probe-send.php", order,
                          context)
            orders.append({"order": order, "status": status})
    emit({"orders": orders})
    sys.stdin.readline()

    # Everything meant for the socket has been sent by now; the window only
    # lets the last datagrams through the router.
    received = receive_for(sock, 1.0)
    emit({"received": received,
          "https_status": get_status(description["api_base_url"] + "/api/cli/check-limit.php",
                                     context)})


def receive_for(sock, seconds, marker=None):
    """Every datagram that reaches `sock` within `seconds`, with its source;
    with a marker (hex), only until a datagram that holds it has come."""
    received = []
    for datagram, source in datagrams_within(sock, seconds):
        received.append({"source": list(source), "payload": datagram.hex()})
        if marker is not None and marker in datagram.hex():
            break
    return received


def post(url, body, context):
    request = urllib.request.Request(url, data=json.dumps(body).encode("utf-8"),
                                     headers={"Content-Type": "application/json"})
    return http_status(request, context)


def get_status(url, context):
    return http_status(urllib.request.Request(url), context)


def http_status(request, context):
    try:
        with urllib.request.urlopen(request, context=context, timeout=60) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def send(arguments):
    send_from(arguments.source, address(arguments.to), arguments.payload, arguments.copies)


def send_from(source, destination, payload, copies=3):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((source, 0))
        for _ in range(copies):
            sock.sendto(bytes.fromhex(payload), destination)
            time.sleep(0.02)


def large_receive_buffer(sock):
    """As large a receive buffer as this process may have: past the system's
    limit where it may (CAP_NET_ADMIN, as in the lab's namespaces as root)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    except PermissionError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)


def until_told(sock, on_datagram, drain_s):
    """Hands every datagram to on_datagram until a line (or the end) comes on
    standard input, then those that still come before sock has been quiet for
    drain_s."""
    while True:
        readable = select.select([sock, sys.stdin], [], [])[0]
        if sock in readable:
            on_datagram(*sock.recvfrom(2048))
        elif sys.stdin in readable:
            sys.stdin.readline()
            break
    while select.select([sock], [], [], drain_s)[0]:
        on_datagram(*sock.recvfrom(2048))


def echo_sink(arguments):
    seen = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        large_receive_buffer(sock)
        sock.bind(address(arguments.bind))
        emit({"ready": True})

        def echo(datagram, source):
            seen.add(datagram)
            sock.sendto(datagram, source)
        until_told(sock, echo, arguments.drain)
    emit({"received": len(seen)})


def flood(arguments):
    echoed = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        large_receive_buffer(sock)
        sock.bind(("0.0.0.0", 0))
        for number in range(arguments.count):
            sock.sendto(number.to_bytes(4, "big"), address(arguments.to))
            time.sleep(arguments.spacing_ms / 1000)
            while select.select([sock], [], [], 0)[0]:
                echoed.add(sock.recv(2048))
        emit({"sent": arguments.count})
        until_told(sock, lambda datagram, _source: echoed.add(datagram), arguments.drain)
    emit({"echoed": len(echoed)})


def rtt(arguments):
    server = address(arguments.to)
    times = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", 0))
        for _ in range(arguments.count):
            started = time.monotonic()
            answered = bind(sock, server, waits=(arguments.timeout,))
            times.append((time.monotonic() - started) * 1000 if answered else None)
    emit({"rtt_ms": times})


# The fresh sockets' destinations of a diagnosis's extra bindings, in order.
EXTRA_BINDINGS = (("a", 0), ("b", 0), ("a", 1), ("a", 0), ("b", 0))


def servers(description):
    """Server A's and B's STUN endpoints by (server, port index)."""
    return {(name, index): (description["server_" + name], port)
            for name in ("a", "b") for index, port in enumerate(description["stun_ports"])}


def detection_socket(description):
    """A socket bound to A:20000, A:20001 and B:20000, as a detection leaves
    its socket; with its mappings."""
    endpoints = servers(description)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    mappings = [bind(sock, endpoints[which]) for which in (("a", 0), ("a", 1), ("b", 0))]
    return sock, mappings


def ports(arguments):
    description = lab()
    endpoints = servers(description)
    # Flows of other sockets first, as a NAT that has been in use has seen,
    # to B:20001, where none of the bindings below goes. Every socket stays
    # open to the end: a closed one's port could come back for a later socket,
    # whose flow the NAT would then take for the old one and map alike.
    held = []
    try:
        for _ in range(arguments.flows_before):
            earlier = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(earlier)
            earlier.bind(("0.0.0.0", 0))
            bind(earlier, endpoints[("b", 1)])
        sock, mappings = detection_socket(description)
        held.append(sock)
        extras = []
        for which in EXTRA_BINDINGS:
            fresh = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(fresh)
            fresh.bind(("0.0.0.0", 0))
            extras.append({"local_port": fresh.getsockname()[1],
                           "mapped": bind(fresh, endpoints[which])})
        emit({"local_port": sock.getsockname()[1], "mappings": mappings, "extras": extras})
    finally:
        for each in held:
            each.close()


def hairpin(arguments):
    description = lab()
    a = servers(description)[("a", 0)]
    first, _ = detection_socket(description)
    second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    second.bind(("0.0.0.0", 0))
    q1, q2 = bind(first, a), bind(second, a)
    markers = {"first": os.urandom(16), "second": os.urandom(16)}
    if q1 is not None and q2 is not None:
        for _ in range(2):
            first.sendto(markers["first"], tuple(q2))
            second.sendto(markers["second"], tuple(q1))
    # Which socket got the other's marker: each ends the wait as it comes.
    arrived = {"at_first": False, "at_second": False}
    deadline = time.monotonic() + arguments.window
    while not all(arrived.values()):
        left = deadline - time.monotonic()
        waiting = [sock for sock, key in ((first, "at_first"), (second, "at_second"))
                   if not arrived[key]]
        if left <= 0 or q1 is None or q2 is None:
            break
        for sock in select.select(waiting, [], [], left)[0]:
            datagram = sock.recv(2048)
            if sock is first and datagram == markers["second"]:
                arrived["at_first"] = True
            elif sock is second and datagram == markers["first"]:
                arrived["at_second"] = True
    emit({"local_ports": [first.getsockname()[1], second.getsockname()[1]],
          "q1": q1, "q2": q2, **arrived})
    first.close()
    second.close()


def session(_arguments):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    emit({"local_port": sock.getsockname()[1]})
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "bind":
            emit({"mapping": bind(sock, (words[1], int(words[2])))})
        elif words[0] == "keep":
            mappings, largest_gap_s = keep(sock, (words[1], int(words[2])), float(words[3]),
                                           float(words[4]))
            emit({"mappings": mappings, "largest_gap_s": round(largest_gap_s, 3)})
        elif words[0] == "sleep":
            time.sleep(float(words[1]))
            emit({"slept": float(words[1])})
        elif words[0] == "recv":
            marker = words[2] if len(words) > 2 else None
            emit({"received": receive_for(sock, float(words[1]), marker)})
        elif words[0] == "send":
            send_from(words[1], (words[2], int(words[3])), words[4])
            emit({"sent": words[4]})
        else:
            emit({"error": "unknown command: %s" % words[0]})


def seconds_list(text):
    return tuple(float(word) for word in text.split(","))


COMMANDS = {
    "nat-check": (nat_check, {
        "--bind-waits": dict(type=seconds_list, default=BIND_WAITS_S,
                             help="how long each Binding request waits before it is sent "
                                  "again (seconds, comma-separated)")}),
    "send": (send, {"--from": dict(dest="source", required=True), "--to": dict(required=True),
                    "--payload": dict(required=True), "--copies": dict(type=int, default=3)}),
    "echo-sink": (echo_sink, {"--bind": dict(required=True),
                              "--drain": dict(type=float, default=1.0)}),
    "flood": (flood, {"--to": dict(required=True), "--count": dict(type=int, default=500),
                      "--spacing-ms": dict(type=float, default=1.0),
                      "--drain": dict(type=float, default=1.0)}),
    "rtt": (rtt, {"--to": dict(required=True), "--count": dict(type=int, default=5),
                  "--timeout": dict(type=float, default=ANSWER_WAIT_S)}),
    "session": (session, {}),
    "ports": (ports, {"--flows-before": dict(
        type=int, default=0, help="fresh sockets that bind to B:20001 first, one flow each")}),
    "hairpin": (hairpin, {"--window": dict(
        type=float, default=10.0,
        help="how long to wait for the markers after the last one was sent")}),
}


if __name__ == "__main__":
    sys.exit(run_command("netprobe.py", COMMANDS, sys.argv[1:]))
