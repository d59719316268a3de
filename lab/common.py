"""What the lab's scripts share: files written whole, JSON-lines logs read
while they grow, processes stopped with a grace period, the options of a whole
run, and the mapping kind that three bindings show.

The scripts run by path, also inside network namespaces, so each puts this
folder on sys.path before it imports this module.
"""

import json
import os
import signal
import subprocess
import tempfile
import time


class SetupError(Exception):
    """What a run needs around it cannot be set up."""


def write_atomically(path, text):
    """Writes a file under a temporary name beside it and renames it into place,
    so that a reader finds either the old file or the whole new one."""
    descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".tmp-")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        remove_quietly(temporary)
        raise


def remove_quietly(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def read_json_lines(path):
    """The records of a JSON-lines log that may still be growing: a last line
    still being written is left out, and a log not yet there has none."""
    records = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    records.append(json.loads(line))
                except ValueError:
                    pass
    except (FileNotFoundError, NotADirectoryError):
        pass
    return records


def stop(process, grace_s):
    """Ends a child with SIGTERM, or with SIGKILL when it is still there after
    grace_s; returns once it has exited."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace_s)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for_end(process, deadline):
    """Waits for a child until a time.monotonic() deadline and kills it there;
    how it ended: its exit status or its signal, and whether it was killed at
    the deadline."""
    timed_out = False
    try:
        status = process.wait(max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        timed_out = True
        process.kill()
        status = process.wait()
    return {"exit_status": status if status >= 0 else None,
            "signal": -status if status < 0 else None,
            "timed_out": timed_out}


def add_run_options(parser, timeout_s):
    """The options of one whole run of the program binary, as the sandbox and
    the lab's client namespace both make it."""
    parser.add_argument("--program", required=True, help="the program binary")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the program (may be repeated)")
    parser.add_argument("--timeout", type=float, default=timeout_s,
                        help="seconds after which the program is killed")
    parser.add_argument("--gui", action="store_true",
                        help="follow a browser run through its state endpoint and interrupt it "
                             "once its final phase has settled")
    parser.add_argument("--gui-settle", type=float, default=1.0,
                        help="seconds a final phase must stay before the browser run is ended")
    parser.add_argument("args", nargs="*", help="the program's arguments (after --)")


def check_run_options(parser, arguments):
    arguments.program = os.path.abspath(arguments.program)
    for pair in arguments.env:
        if "=" not in pair:
            parser.error("--env needs NAME=VALUE: %s" % pair)


def mapping_kind(first, second, third):
    """The mapping that the endpoints of bindings to A's first port, A's second
    port and B's first port show, by the detection's own rule: one endpoint
    for all is EIM, one for both of A's ports ADM, and any other APDM."""
    if first == second == third:
        return "EIM"
    return "ADM" if first == second else "APDM"
