#!/usr/bin/env python3
"""What the outage tests run inside the lab's namespaces (through `lab.py exec`).

Every time is time.monotonic(), which all of the lab's namespaces share, so
the times of both ends compare with the wire's schedule of outages.

    echo      numbered datagrams: echoes each one --hold-ms after it came;
              ends --idle seconds after the last one, once every echo is
              out, and prints {"times": {NUMBER: [came, echoed]}}
    stream    numbered datagrams to an echo, one every --spacing-ms for
              --seconds; prints {"sent": [time of each], "echoes": {NUMBER:
              time it came back}} once no echo has come for --wait seconds
    connect   for each of the next --outages outages in --schedule, a TCP
              connection to --to opened as soon as the outage's record is
              there; prints a JSON line per outage: its record, when the
              attempt started and when it connected (or its error)

The first line of echo is {"ready": true, "port": P}.
"""

import heapq
import select
import socket
import sys
import time

from probing import address, emit, read_json_lines, run_command

POLL_S = 0.01


def echo(arguments):
    hold = arguments.hold_ms / 1000
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(address(arguments.bind))
        emit({"ready": True, "port": sock.getsockname()[1]})
        times, held = {}, []
        last = None
        while True:
            now = time.monotonic()
            while held and held[0][0] <= now:
                _, number, source, datagram = heapq.heappop(held)
                times[number].append(time.monotonic())
                sock.sendto(datagram, source)
            waits = [held[0][0] - now] if held else []
            waits.append(arguments.first_within if last is None
                         else last + arguments.idle - now)
            if not held and waits[-1] <= 0:
                break
            if select.select([sock], [], [], max(0.0, min(waits)))[0]:
                datagram, source = sock.recvfrom(2048)
                last = time.monotonic()
                number = int.from_bytes(datagram[:4], "big")
                times[number] = [last]
                heapq.heappush(held, (last + hold, number, source, datagram))
        emit({"times": times})


def stream(arguments):
    spacing = arguments.spacing_ms / 1000
    count = int(arguments.seconds / spacing)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        sock.bind(("0.0.0.0", 0))
        sent, echoes = [], {}

        def take(until):
            while True:
                left = until - time.monotonic()
                if not select.select([sock], [], [], max(0.0, left))[0]:
                    return
                echoes[int.from_bytes(sock.recv(2048)[:4], "big")] = time.monotonic()

        started = time.monotonic()
        for number in range(count):
            take(started + number * spacing)
            sent.append(time.monotonic())
            sock.sendto(number.to_bytes(4, "big"), address(arguments.to))
        while True:
            before = len(echoes)
            take(time.monotonic() + arguments.wait)
            if len(echoes) == before:
                break
        emit({"sent": sent, "echoes": echoes})


def connect(arguments):
    seen = len(read_json_lines(arguments.schedule))
    for _ in range(arguments.outages):
        while len(read_json_lines(arguments.schedule)) <= seen:
            time.sleep(POLL_S)
        outage = read_json_lines(arguments.schedule)[seen]
        seen += 1
        started = time.monotonic()
        record = {"outage": outage, "started": started}
        try:
            with socket.create_connection(address(arguments.to), arguments.timeout):
                record["connected"] = time.monotonic()
        except OSError as error:
            record["error"] = str(error)
        emit(record)
        # The next outage is one that begins after this attempt.
        seen = len(read_json_lines(arguments.schedule))


COMMANDS = {
    "echo": (echo, {"--bind": dict(required=True), "--hold-ms": dict(type=float, default=0.0),
                    "--first-within": dict(type=float, default=60.0),
                    "--idle": dict(type=float, default=3.0)}),
    "stream": (stream, {"--to": dict(required=True), "--seconds": dict(type=float, required=True),
                        "--spacing-ms": dict(type=float, default=20.0),
                        "--wait": dict(type=float, default=3.0)}),
    "connect": (connect, {"--schedule": dict(required=True), "--to": dict(required=True),
                          "--outages": dict(type=int, default=2),
                          "--timeout": dict(type=float, default=60.0)}),
}


if __name__ == "__main__":
    sys.exit(run_command("outageprobe.py", COMMANDS, sys.argv[1:]))
