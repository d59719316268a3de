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

import select
import socket
import sys
import time

from probing import address, datagrams_within, emit, run_command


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
    for datagram, source in datagrams_within(sock, seconds):
        if token in datagram:
            return {"arrived": True, "source": list(source)}
    return {"arrived": False}


def received_within(sock, seconds):
    return [{"source": list(source), "payload": datagram.decode("ascii", "replace")}
            for datagram, source in datagrams_within(sock, seconds)]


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


COMMANDS = {
    "endpoint": (endpoint, {"--bind": dict(default="0.0.0.0:0")}),
    "sink": (sink, {"--bind": dict(required=True),
                    "--first-within": dict(type=float, default=30.0),
                    "--idle": dict(type=float, default=2.0)}),
    "burst": (burst, {"--to": dict(required=True), "--count": dict(type=int, default=300),
                      "--spacing-ms": dict(type=float, default=2.0),
                      "--wait": dict(type=float, default=2.0)}),
}


if __name__ == "__main__":
    sys.exit(run_command("pathprobe.py", COMMANDS, sys.argv[1:]))
