#!/usr/bin/env python3
"""What the path tests run inside the lab's namespaces (through `lab.py exec`).

Each command prints JSON lines on standard output:

    endpoint    one UDP socket (bound to --bind, default any address and a free
                port) steered by commands on standard input, one per line, each
                answered with one JSON line: "send HOST PORT TOKEN" (one
                datagram carrying TOKEN), "expect TOKEN SECONDS" (waits until a
                datagram carrying TOKEN comes, at most SECONDS; whether and
                from where it came) and "quiet SECONDS" (the datagrams that
                came within SECONDS)
    sink        numbered datagrams: records the order and source of each one
                it gets and echoes it at once; ends after --idle seconds
                without one
    burst       numbered datagrams to a sink, one every --spacing-ms; records
                the order of the echoes

The first line of endpoint and sink is {"ready": ..., "port": P}.
"""

import argparse
import select
import socket
import sys
import time

from netprobe import emit


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def endpoint(arguments):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(address(arguments.bind))
        emit({"ready": True, "port": sock.getsockname()[1]})
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "send":
                sock.sendto(words[3].encode("ascii"), (words[1], int(words[2])))
                emit({"sent": words[3]})
            elif words[0] == "expect":
                emit(expect(sock, words[1].encode("ascii"), float(words[2])))
            elif words[0] == "quiet":
                emit({"received": received_within(sock, float(words[1]))})
            else:
                emit({"error": "unknown command: %s" % words[0]})


def expect(sock, token, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return {"arrived": False}
        datagram, source = sock.recvfrom(2048)
        if token in datagram:
            return {"arrived": True, "source": list(source)}


def received_within(sock, seconds):
    received = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return received
        datagram, source = sock.recvfrom(2048)
        received.append({"source": list(source), "payload": datagram.decode("ascii", "replace")})


def sink(arguments):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(address(arguments.bind))
        emit({"ready": True, "port": sock.getsockname()[1]})
        order, sources = [], set()
        timeout = arguments.first_within
        while select.select([sock], [], [], timeout)[0]:
            datagram, source = sock.recvfrom(2048)
            sock.sendto(datagram, source)
            order.append(int.from_bytes(datagram[:4], "big"))
            sources.add(source)
            timeout = arguments.idle
        emit({"order": order, "sources": sorted(list(source) for source in sources)})


def burst(arguments):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(("0.0.0.0", 0))
        echoes = []
        for number in range(arguments.count):
            sock.sendto(number.to_bytes(4, "big"), address(arguments.to))
            time.sleep(arguments.spacing_ms / 1000)
            take_echoes(sock, echoes, 0)
        take_echoes(sock, echoes, arguments.wait)
        emit({"sent": arguments.count, "echoes": echoes})


def take_echoes(sock, echoes, idle_s):
    """Reads echoes until none has come for idle_s."""
    while select.select([sock], [], [], idle_s)[0]:
        echoes.append(int.from_bytes(sock.recv(2048)[:4], "big"))


def main(argv):
    parser = argparse.ArgumentParser(prog="pathprobe.py")
    commands = parser.add_subparsers(dest="command", required=True)
    sub = commands.add_parser("endpoint")
    sub.add_argument("--bind", default="0.0.0.0:0")
    sub = commands.add_parser("sink")
    sub.add_argument("--bind", required=True)
    sub.add_argument("--first-within", type=float, default=30.0)
    sub.add_argument("--idle", type=float, default=2.0)
    sub = commands.add_parser("burst")
    sub.add_argument("--to", required=True)
    sub.add_argument("--count", type=int, default=300)
    sub.add_argument("--spacing-ms", type=float, default=2.0)
    sub.add_argument("--wait", type=float, default=2.0)
    arguments = parser.parse_args(argv)
    {"endpoint": endpoint, "sink": sink, "burst": burst}[arguments.command](arguments)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
