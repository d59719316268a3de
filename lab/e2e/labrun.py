#!/usr/bin/env python3
"""One run of the program in the network lab's client namespace.

    lab.py run --variant V -- python3 lab/e2e/labrun.py --program PATH [--out DIR]
        [--sign-in] [--env NAME=VALUE]... [--timeout S] [--gui [--gui-settle S]]
        [--interrupt-on-mapping] [--show] [-- ARGS...]

It is the command that `lab.py run` starts in the client namespace (it reads
the lab's description from TARVO_LAB_JSON) and runs the program once, with
ARGS, standard input on /dev/null and an environment of its own: a new HOME,
SSL_CERT_FILE set to the lab's CA, the variables given with --env, and a PATH
whose first entry holds a fake xdg-open that only records its arguments, so
that no desktop program is ever started from the lab.

--sign-in signs in at the stand-in first (the device flow, which the lab's
stand-in approves by itself) and stores the token as the program's
credentials, as a JSON run needs. Without it the program finds no
credentials and, outside JSON mode, signs in through its own device flow.

--gui follows a browser run (started with --gui among ARGS) through its state
endpoint on the client namespace's 127.0.0.1 until a final phase has settled,
then interrupts the program with SIGINT.

--interrupt-on-mapping sends the program SIGINT, as Ctrl-C does, as soon as
the lab's router daemon logs a port mapping made after the program started
(the diagnosis's proof), so that a test sees what an interrupt leaves at the
router.

--show passes the program's output through as it comes, and in a browser
run writes each new state of the status page as a line of its own.

Afterwards DIR (a temporary directory when --out is not given, removed at the
end) holds `stdout` and `stderr` byte for byte, `home/` and `summary.json`:
the exit status or signal, whether the run timed out, its duration, the
xdg-open calls, the credentials file before and after the run and its mode,
the stand-in's request and UDP logs of the run, the browser run's states,
and under "reports" every report URL that the program printed with the
report that the stand-in has stored under it (its JSON form).

The exit status is the program's own (128+N after signal N; 0 for a browser
run that reached its final phase and was then interrupted here), or 3 when
the run could not be set up. SIGINT and SIGTERM are passed on to the program.
"""

import argparse
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_DIR = os.path.dirname(HERE)
sys.path.insert(0, LAB_DIR)
sys.path.insert(0, os.path.join(LAB_DIR, "sandbox"))
import common  # noqa: E402  (files, logs, the run's options)
import sandbox  # noqa: E402  (the whole-run helpers: sign-in, fake xdg-open, GUI following)
from common import SetupError, read_json_lines  # noqa: E402

SETUP_FAILED = 3
# A report link as the program prints it: in a JSON string, in the terminal's
# colour codes, or with the language suffix.
REPORT_URL = re.compile(r"https://[^\s\"\x1b]+/nat-report/[A-Za-z0-9]{4}-[A-Za-z0-9]{4}"
                        r"(?:\?[^\s\"\x1b]*)?")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="labrun.py",
        description="Runs the program once in the network lab's client namespace.")
    common.add_run_options(parser, timeout_s=120.0)
    parser.add_argument("--out", help="directory for the results (default: a temporary one)")
    parser.add_argument("--sign-in", action="store_true",
                        help="sign in at the stand-in first and store the token as the "
                             "program's credentials")
    parser.add_argument("--interrupt-on-mapping", action="store_true",
                        help="send the program SIGINT (as Ctrl-C does) as soon as the lab's "
                             "router logs a port mapping made for it")
    parser.add_argument("--show", action="store_true",
                        help="pass the program's output through; show the page's states")
    arguments = parser.parse_args(argv)
    common.check_run_options(parser, arguments)
    return arguments


def main(argv):
    arguments = parse_arguments(argv)
    temporary = arguments.out is None
    out = tempfile.mkdtemp(prefix="tarvo-labrun-") if temporary else os.path.abspath(arguments.out)
    interrupted = []

    def pass_on(signum, _frame):
        interrupted.append(signum)
        if Run.current is not None and Run.current.poll() is None:
            Run.current.send_signal(signum)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, pass_on)
    try:
        summary = run(arguments, out, lambda: bool(interrupted))
    except (SetupError, OSError, subprocess.SubprocessError) as error:
        print("labrun: %s" % error, file=sys.stderr)
        return SETUP_FAILED
    finally:
        if temporary:
            shutil.rmtree(out, ignore_errors=True)
    gui = summary.get("gui")
    if gui is not None and gui["alive_after_final"] and summary["signal"] == signal.SIGINT \
            and not interrupted:
        return 0
    if summary["signal"] is not None:
        return 128 + summary["signal"]
    return summary["exit_status"]


class Run:
    current = None  # the program's Popen while it runs, for the signal handler


def run(arguments, out, stopped):
    lab = lab_description()
    os.makedirs(out, exist_ok=True)
    home = os.path.join(out, "home")
    os.makedirs(home, mode=0o700, exist_ok=True)
    credentials_path = os.path.join(home, ".tarvo", "credentials.json")
    if arguments.sign_in:
        sandbox.write_credentials(credentials_path,
                                  sandbox.sign_in(lab["api_base_url"], lab["ca_file"]))
    # Only the program's own exchanges: the logs are cut where it starts.
    record = sandbox.RunRecord(out, lab["standin_run_dir"], credentials_path)
    bin_dir = record.make_fake_xdg_open()
    environment = sandbox.program_environment(home, [bin_dir] + sandbox.SYSTEM_PATH,
                                              lab["ca_file"], arguments.env)

    router_log = None
    if arguments.interrupt_on_mapping:
        router_log = (lab.get("router") or {}).get("log")
        if not router_log:
            raise SetupError("--interrupt-on-mapping needs a lab with a router daemon that logs")

    if stopped():
        raise SetupError("interrupted before the program started")
    outcome = run_program(arguments, environment, out, stopped, router_log)
    stdout_text = sandbox.read_text(os.path.join(out, "stdout")) or ""
    summary = dict(outcome)
    summary.update(record.files())
    summary.update(record.logs())
    summary["reports"] = [stored_report(url, lab["ca_file"])
                          for url in dict.fromkeys(REPORT_URL.findall(stdout_text))]
    common.write_atomically(os.path.join(out, "summary.json"),
                            json.dumps(summary, indent=1, ensure_ascii=False) + "\n")
    return summary


def lab_description():
    path = os.environ.get("TARVO_LAB_JSON")
    if not path:
        raise SetupError("TARVO_LAB_JSON is not set: run this as the command of lab.py run")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        raise SetupError("%s: %s" % (path, error)) from error


def interrupt_on_mapping(process, router_log, deadline):
    """Sends the program SIGINT once the router's log shows a mapping made after
    the program started; True when it did."""
    seen = len(read_json_lines(router_log))
    while process.poll() is None and time.monotonic() < deadline:
        events = read_json_lines(router_log)[seen:]
        if any(event.get("event") == "mapped" for event in events):
            process.send_signal(signal.SIGINT)
            return True
        time.sleep(0.02)
    return False


def run_program(arguments, environment, out, stopped, router_log=None):
    show = arguments.show
    output_lock = threading.Lock()
    started = time.monotonic()
    with open(os.path.join(out, "stdout"), "wb") as stdout_file, \
            open(os.path.join(out, "stderr"), "wb") as stderr_file:
        process = subprocess.Popen([arguments.program] + arguments.args,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment,
                                   cwd=environment["HOME"])
        Run.current = process
        copies = [threading.Thread(target=copy, daemon=True,
                                   args=(process.stdout, stdout_file,
                                         sys.stdout.buffer if show else None, output_lock)),
                  threading.Thread(target=copy, daemon=True,
                                   args=(process.stderr, stderr_file,
                                         sys.stderr.buffer if show else None, output_lock))]
        for thread in copies:
            thread.start()
        deadline = started + arguments.timeout
        interrupted_at_mapping = None
        if router_log is not None:
            interrupted_at_mapping = interrupt_on_mapping(process, router_log, deadline)
        gui = None
        if arguments.gui:
            def on_state(state):
                if show:
                    with output_lock:
                        sys.stdout.buffer.write(describe_state(state).encode("utf-8"))
                        sys.stdout.buffer.flush()
            gui = sandbox.follow_gui(process, stdout_file.name, deadline, arguments.gui_settle,
                                     on_state=on_state, stop=stopped)
            if show and gui["alive_after_final"]:
                with output_lock:
                    sys.stdout.buffer.write("  [page] final phase reached; the program, still "
                                            "serving the page, is ended with SIGINT\n"
                                            .encode("utf-8"))
                    sys.stdout.buffer.flush()
        ended = common.wait_for_end(process, deadline)
        duration_s = time.monotonic() - started
        Run.current = None
        for thread in copies:
            thread.join()
    outcome = {"command": [arguments.program] + arguments.args}
    outcome.update(ended, duration_s=round(duration_s, 3))
    if gui is not None:
        outcome["gui"] = gui
    if interrupted_at_mapping is not None:
        outcome["interrupted_at_mapping"] = interrupted_at_mapping
    return outcome


def copy(source, record, mirror, lock):
    """Copies a program stream to its file as it comes (the GUI following reads
    the file while the program runs), and to the terminal when shown."""
    while True:
        chunk = source.read1(65536)
        if not chunk:
            break
        with lock:
            record.write(chunk)
            record.flush()
            if mirror is not None:
                mirror.write(chunk)
                mirror.flush()
    source.close()


def describe_state(state):
    """One line for a state of the status page, as the harness shows it."""
    phase = state.get("phase", "?")
    details = {key: value for key, value in state.items() if key != "phase"}
    return "  [page] %s %s\n" % (phase, json.dumps(details, ensure_ascii=False, sort_keys=True))


def stored_report(url, ca_file):
    """The report that the stand-in has stored under a report URL, as data."""
    parts = urllib.parse.urlsplit(url)
    query = parts.query + "&format=json" if parts.query else "format=json"
    data_url = urllib.parse.urlunsplit(parts._replace(query=query))
    record = {"url": url, "status": None, "data": None}
    context = ssl.create_default_context(cafile=ca_file)
    try:
        with urllib.request.urlopen(data_url, context=context,
                                    timeout=sandbox.HTTPS_TIMEOUT_S) as answer:
            record["status"] = answer.status
            record["data"] = json.load(answer)
    except urllib.error.HTTPError as error:
        record["status"] = error.code
    except (OSError, ValueError) as error:
        record["error"] = str(error)
    return record


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
