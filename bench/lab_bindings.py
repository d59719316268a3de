#!/usr/bin/env python3
"""A control for the loss benchmark: the lab's own STUN loss, without the program.

    lab_bindings.py [--variant V] [--loss 30] [--direction both] [--sequences 800]
                    [--window 0.5] [--threads 16]

In one lab, a STUN client of this script's own runs the program's binding
schedule many times, each time on a new socket: Server A's first port, Server
A's second port, Server B's first port, each binding at most 3 attempts that
resend one transaction ID, and a sequence stops at the first binding that
gets no answer, as a detection does. It counts how often each binding fails
and how often each attempt is answered, next to what independent loss of the
given share per packet predicts. Each attempt listens for --window seconds
instead of the program's 2 s: the lab answers within a millisecond, and loss
does not depend on time.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(os.path.dirname(HERE), "lab", "net", "lab.py")
sys.path.insert(0, HERE)
import labnat  # noqa: E402  (the commit and the machine, as the other benchmarks print them)
SCHEDULE = (("Server A:P1", ("198.51.100.10", 20000)),
            ("Server A:P2", ("198.51.100.10", 20001)),
            ("Server B:P1", ("198.51.100.20", 20000)))
ATTEMPTS = 3


def binding(sock, server, window_s):
    """The attempts' outcomes (True: answered) up to the first answered one."""
    transaction_id = os.urandom(12)
    request = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + transaction_id
    outcomes = []
    for _ in range(ATTEMPTS):
        sock.sendto(request, server)
        deadline = time.monotonic() + window_s
        answered = False
        while not answered and time.monotonic() < deadline:
            sock.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                answer, source = sock.recvfrom(2048)
            except (socket.timeout, ConnectionRefusedError):
                break
            answered = source == server and answer[:2] == b"\x01\x01" \
                and answer[8:20] == transaction_id
        outcomes.append(answered)
        if answered:
            break
    return outcomes


def sequence(window_s):
    """One detection's bindings on a new socket: (failed binding or None, attempts)."""
    attempts = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", 0))
        for label, server in SCHEDULE:
            outcomes = binding(sock, server, window_s)
            attempts.append((label, outcomes))
            if not any(outcomes):
                return label, attempts
    return None, attempts


def command_inside(arguments):
    failed = collections.Counter()
    answered = collections.Counter()
    sent = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(arguments.threads) as pool:
        for failure, attempts in pool.map(lambda _: sequence(arguments.window),
                                          range(arguments.sequences)):
            failed[failure] += 1
            for label, outcomes in attempts:
                for index, outcome in enumerate(outcomes):
                    sent[(label, index)] += 1
                    answered[(label, index)] += outcome
    print(json.dumps({"failed": {str(k): v for k, v in failed.items()},
                      "attempts": [[label, index, sent[(label, index)],
                                    answered[(label, index)]]
                                   for (label, index) in sorted(sent)]}))
    return 0


def report(arguments, result):
    loss = arguments.loss / 100.0
    survive = (1 - loss) ** (2 if arguments.direction == "both" else 1)
    fails = (1 - survive) ** ATTEMPTS
    print("# STUN bindings alone, %d %% loss, direction %s, variant %s" % (
        arguments.loss, arguments.direction, arguments.variant))
    print()
    print("- commit: %s" % arguments.commit)
    print("- machine: %s; load average before: %s" % (labnat.machine_description(),
                                                      arguments.load_before))
    print("- %d sequences of the program's three bindings, %d attempts each at most, "
          "%.1f s per attempt" % (arguments.sequences, ATTEMPTS, arguments.window))
    print("- independent loss predicts: attempt answered %.3f, binding failed %.4f"
          % (survive, fails))
    print("- command: %s" % " ".join(sys.argv))
    print()
    print("| binding | sequences reaching it | failed | failed share | predicted |")
    print("|---|---|---|---|---|")
    reaching = arguments.sequences
    for label, _ in SCHEDULE:
        count = result["failed"].get(label, 0)
        print("| %s | %d | %d | %.4f | %.4f |" % (label, reaching, count,
                                                  count / reaching if reaching else 0, fails))
        reaching -= count
    print()
    print("| binding | attempt | sent | answered | share |")
    print("|---|---|---|---|---|")
    for label, index, sent, answered in result["attempts"]:
        print("| %s | %d | %d | %d | %.3f |" % (label, index + 1, sent, answered,
                                               answered / sent))
    print()


def main(argv):
    parser = argparse.ArgumentParser(prog="lab_bindings.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--variant", default="port-restricted")
    parser.add_argument("--loss", type=int, default=30)
    parser.add_argument("--direction", choices=("in", "out", "both"), default="both")
    parser.add_argument("--sequences", type=int, default=800)
    parser.add_argument("--window", type=float, default=0.5)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args(argv)
    if arguments.inside:
        return command_inside(arguments)
    arguments.commit, arguments.load_before = labnat.commit_text(), labnat.load_average()
    command = [sys.executable, LAB, "run", "--variant", arguments.variant,
               "--loss", str(arguments.loss), "--loss-direction", arguments.direction,
               "--prefix", "bb%d" % (os.getpid() % 100000), "--",
               sys.executable, os.path.abspath(__file__), "--inside",
               "--sequences", str(arguments.sequences), "--window", str(arguments.window),
               "--threads", str(arguments.threads)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        print("lab_bindings.py: the lab run failed (%d): %s" % (result.returncode,
                                                                 result.stderr.strip()),
              file=sys.stderr)
        return 1
    report(arguments, json.loads(result.stdout.strip().splitlines()[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
