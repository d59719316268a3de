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

import argparse
import heapq
import json
import os
import select
import socket
import sys
import time

POLL_S = 0.01


def emit(record):
    print(json.dumps(record), flush=True)


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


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


def schedule_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def connect(arguments):
    seen = len(schedule_lines(arguments.schedule))
    for _ in range(arguments.outages):
        while len(schedule_lines(arguments.schedule)) <= seen:
            time.sleep(POLL_S)
        outage = schedule_lines(arguments.schedule)[seen]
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
        seen = len(schedule_lines(arguments.schedule))


def main(argv):
    parser = argparse.ArgumentParser(prog="outageprobe.py")
    commands = parser.add_subparsers(dest="command", required=True)
    sub = commands.add_parser("echo")
    sub.add_argument("--bind", required=True)
    sub.add_argument("--hold-ms", type=float, default=0.0)
    sub.add_argument("--first-within", type=float, default=60.0)
    sub.add_argument("--idle", type=float, default=3.0)
    sub = commands.add_parser("stream")
    sub.add_argument("--to", required=True)
    sub.add_argument("--seconds", type=float, required=True)
    sub.add_argument("--spacing-ms", type=float, default=20.0)
    sub.add_argument("--wait", type=float, default=3.0)
    sub = commands.add_parser("connect")
    sub.add_argument("--schedule", required=True)
    sub.add_argument("--to", required=True)
    sub.add_argument("--outages", type=int, default=2)
    sub.add_argument("--timeout", type=float, default=60.0)
    arguments = parser.parse_args(argv)
    {"echo": echo, "stream": stream, "connect": connect}[arguments.command](arguments)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
