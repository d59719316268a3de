#!/usr/bin/env python3
"""What the lab's tests run inside its namespaces (through `lab.py exec`).

Each command prints its findings as JSON lines on standard output:

    nat-check           one UDP socket: STUN bindings to A:20000, A:20001 and
                        B:20000, then probe orders for its first mapping over
                        HTTPS (from B's probe port and A's alternative port);
                        prints the mappings, waits for a line on standard
                        input (the test's own senders are done), then prints
                        what arrived
    send                datagrams from a given address to an endpoint
    echo-sink           counts the datagrams it gets and echoes each one
    flood               numbered datagrams to an echo-sink; counts the echoes
    rtt                 round trips of STUN Binding requests, one at a time
    session             one UDP socket steered by commands on standard input,
                        one per line, each answered with one JSON line:
                        "bind HOST PORT" (its mapping there), "keep HOST PORT
                        SECONDS INTERVAL" (Binding requests every INTERVAL for
                        SECONDS; the mappings seen), "sleep SECONDS" (nothing
                        sent) and "recv SECONDS" (the datagrams that came)

The STUN code here is the test's own, independent of the stand-in's and of
the program's.
"""

import argparse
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

MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
XOR_MAPPED_ADDRESS = 0x0020
MAPPED_ADDRESS = 0x0001


def emit(record):
    print(json.dumps(record), flush=True)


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


def bind(sock, server, tries=3, wait_s=0.3):
    """The mapped endpoint that server reports for sock, or None."""
    transaction_id = os.urandom(12)
    for _ in range(tries):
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


# --------------------------------------------------------------- commands

def nat_check(_arguments):
    description = lab()
    a, b = description["server_a"], description["server_b"]
    first, second = description["stun_ports"]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    mappings = [bind(sock, server) for server in ((a, first), (a, second), (b, first))]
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
    sys.stdin.readline()

    received = receive_for(sock, 1.0)
    emit({"orders": orders, "received": received,
          "https_status": get_status(description["api_base_url"] + "/api/cli/check-limit.php",
                                     context)})


def receive_for(sock, seconds):
    """Every datagram that reaches `sock` within `seconds`, with its source."""
    received = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return received
        datagram, source = sock.recvfrom(2048)
        received.append({"source": list(source), "payload": datagram.hex()})


def post(url, body, context):
    request = urllib.request.Request(url, data=json.dumps(body).encode("utf-8"),
                                     headers={"Content-Type": "application/json"})
    return http_status(request, context)


def get_status(url, context):
    return http_status(urllib.request.Request(url), context)


def http_status(request, context):
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def send(arguments):
    host, port = arguments.to.rsplit(":", 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((arguments.source, 0))
        for _ in range(arguments.copies):
            sock.sendto(bytes.fromhex(arguments.payload), (host, int(port)))
            time.sleep(0.02)


def echo_sink(arguments):
    host, port = arguments.bind.rsplit(":", 1)
    seen = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((host, int(port)))
        emit({"ready": True})
        deadline = time.monotonic() + arguments.first_within
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            datagram, source = sock.recvfrom(2048)
            seen.add(datagram)
            sock.sendto(datagram, source)
            deadline = time.monotonic() + arguments.idle
    emit({"received": len(seen)})


def flood(arguments):
    host, port = arguments.to.rsplit(":", 1)
    echoed = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(("0.0.0.0", 0))
        for number in range(arguments.count):
            sock.sendto(number.to_bytes(4, "big"), (host, int(port)))
            time.sleep(arguments.spacing_ms / 1000)
            while select.select([sock], [], [], 0)[0]:
                echoed.add(sock.recv(2048))
        deadline = time.monotonic() + arguments.wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            echoed.add(sock.recv(2048))
    emit({"sent": arguments.count, "echoed": len(echoed)})


def rtt(arguments):
    host, port = arguments.to.rsplit(":", 1)
    server = (host, int(port))
    times = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", 0))
        for _ in range(arguments.count):
            started = time.monotonic()
            answered = bind(sock, server, tries=1, wait_s=arguments.timeout)
            times.append((time.monotonic() - started) * 1000 if answered else None)
    emit({"rtt_ms": times})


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
            server, until = (words[1], int(words[2])), time.monotonic() + float(words[3])
            mappings = []
            while time.monotonic() < until:
                mappings.append(bind(sock, server, tries=1))
                time.sleep(float(words[4]))
            emit({"mappings": mappings})
        elif words[0] == "sleep":
            time.sleep(float(words[1]))
            emit({"slept": float(words[1])})
        elif words[0] == "recv":
            emit({"received": receive_for(sock, float(words[1]))})
        else:
            emit({"error": "unknown command: %s" % words[0]})


def main(argv):
    parser = argparse.ArgumentParser(prog="netprobe.py")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("nat-check")
    sub = commands.add_parser("send")
    sub.add_argument("--from", dest="source", required=True)
    sub.add_argument("--to", required=True)
    sub.add_argument("--payload", required=True)
    sub.add_argument("--copies", type=int, default=3)
    sub = commands.add_parser("echo-sink")
    sub.add_argument("--bind", required=True)
    sub.add_argument("--first-within", type=float, default=10.0)
    sub.add_argument("--idle", type=float, default=1.0)
    sub = commands.add_parser("flood")
    sub.add_argument("--to", required=True)
    sub.add_argument("--count", type=int, default=500)
    sub.add_argument("--spacing-ms", type=float, default=1.0)
    sub.add_argument("--wait", type=float, default=1.0)
    sub = commands.add_parser("rtt")
    sub.add_argument("--to", required=True)
    sub.add_argument("--count", type=int, default=5)
    sub.add_argument("--timeout", type=float, default=2.0)
    commands.add_parser("session")
    arguments = parser.parse_args(argv)
    {"nat-check": nat_check, "send": send, "echo-sink": echo_sink, "flood": flood,
     "rtt": rtt, "session": session}[arguments.command](arguments)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
