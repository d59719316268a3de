"""What the probes that the lab's tests run inside its namespaces share: their
JSON lines, endpoints on their command lines, the datagrams of a window, the
lab's logs, and a command line of sub-commands each made from a table of its
options."""

import argparse
import json
import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from common import read_json_lines  # noqa: E402,F401  (for the probes)


def emit(record):
    print(json.dumps(record), flush=True)


def address(text):
    """HOST:PORT as a socket address."""
    host, port = text.rsplit(":", 1)
    return host, int(port)


def datagrams_within(sock, seconds):
    """Yields each datagram that reaches sock within seconds, with its source."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return
        yield sock.recvfrom(2048)


def run_command(prog, commands, argv):
    """Runs the sub-command that argv names. commands maps each name to its
    function and its options, each option to the keywords of add_argument."""
    parser = argparse.ArgumentParser(prog=prog)
    subparsers = parser.add_subparsers(dest="command", required=True)
    for name, (_, options) in commands.items():
        sub = subparsers.add_parser(name)
        for option, keywords in options.items():
            sub.add_argument(option, **keywords)
    arguments = parser.parse_args(argv)
    commands[arguments.command][0](arguments)
    return 0
