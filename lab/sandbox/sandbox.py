#!/usr/bin/env python3
"""Whole runs of the real program binary against the stand-in service.

The program keeps its built-in service URL and probe server addresses. This
script gives it a private world in which those names and addresses belong to
the stand-in: a fresh network and mount namespace with only a loopback
interface, the service's address and both server addresses on it, and a hosts
file that maps the service's host name to its address. Nothing the program
sends can leave the namespace.

    python3 lab/sandbox/sandbox.py --program PATH --out DIR [options] [-- ARGS...]

The program runs once, with ARGS, standard input on /dev/null, a temporary
HOME (or the one given with --home), SSL_CERT_FILE set to the stand-in's test CA, the locale variables given
with --env, and a PATH whose first entry holds a fake xdg-open that only
records its arguments. Afterwards DIR holds:

    stdout, stderr      what the program wrote, byte for byte
    summary.json        exit status, time-out, xdg-open calls (their arguments,
                        and the descriptors each inherited), the credentials
                        file before and after the run, the directory that
                        holds it afterwards ("tarvo": mode, owner, link,
                        entries), the program's HOME,
                        and the stand-in's request and UDP logs of the
                        program's run
    standin/            the stand-in's run directory (logs, scenario, PKI)

With --gui the program is taken for a browser run, which never ends by
itself: the harness reads the status page's address from the program's
standard output, polls the page's state endpoint as the page would (but
every 10 ms), records each state that differs from the one before, and once
a final phase ("error" or "result") has stayed for --gui-settle seconds,
interrupts the program with SIGINT, as a user at the terminal would. The
states and whether the program was still serving then go to summary.json
under "gui".

The script exits 0 when the program ran (whatever its own exit status) and 3
when the sandbox itself could not be set up; the reason is on standard error.
The stand-in is stopped on every way out.
"""

import argparse
import http.client
import ipaddress
import json
import os
import re
import shlex
import signal
import ssl
import stat
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_DIR = os.path.dirname(HERE)
STANDIN = os.path.join(LAB_DIR, "standin", "standin.py")

sys.path.insert(0, LAB_DIR)
import common  # noqa: E402  (files, logs, stopping, the run's options)
from common import SetupError, read_json_lines, write_atomically  # noqa: E402,F401

# The address that the program's traffic comes from inside the namespace,
# which the stand-in then reports as the public address. Without it, traffic
# to each server would come from that server's own address, and the mapping
# would look address-dependent.
CLIENT_ADDRESS = "203.0.113.2"

# The production ports of the probe servers.
STUN_PORTS = "20000,20001"
ALT_PORT = "20002"
PROBE_PORT = "20003"

# Limits for what comes as soon as a busy machine lets it (the stand-in getting
# ready, an answer of the stand-in): far above that, and only reached on a fault.
READY_TIMEOUT_S = 60
HTTPS_TIMEOUT_S = 60
STOP_TIMEOUT_S = 10
SETUP_FAILED = 3

# Sanitizer settings pass through to the program, so that a sanitizer build
# behaves in the sandbox as it does in the test that started it.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# Where the program finds the machine's own commands, after the fake xdg-open.
SYSTEM_PATH = ["/usr/local/bin", "/usr/bin", "/bin"]

# The status page's address as the browser run prints it.
GUI_URL = re.compile(rb"http://127\.0\.0\.1:(\d+)/web/index\.html\?token=([0-9a-f]{48})&lang=(zh|en)")
GUI_POLL_S = 0.01
FINAL_PHASES = ("error", "result")


def octal(text):
    return int(text, 8)


# The sandbox's own options, each with the keywords of its add_argument.
OPTIONS = {
    "--out": dict(required=True, help="directory for the results"),
    "--api-base-url": dict(default="https://api.tarvo.example",
                           help="the program's built-in service URL"),
    "--server-a": dict(default="198.51.100.10", help="the program's built-in Server A address"),
    "--server-b": dict(default="198.51.100.20", help="the program's built-in Server B address"),
    "--scenario": dict(default="{}", help="the stand-in's scenario as JSON text, set before the "
                                          "program starts"),
    "--tarvo-link": dict(action="store_true",
                         help="make HOME/.tarvo a symbolic link to the directory HOME/elsewhere, "
                              "which then holds what .tarvo would"),
    "--tarvo-mode": dict(type=octal, metavar="OCTAL", help="the permissions of the credentials "
                                                           "directory (made if missing)"),
    "--tarvo-owner": dict(type=int, metavar="UID",
                          help="give the credentials directory to this user"),
    "--credentials-mode": dict(type=octal, metavar="OCTAL",
                               help="the permissions of the credentials file placed there"),
    "--stale-temporary": dict(action="append", default=[], metavar="NAME",
                              help="a file NAME that holds a token, in the credentials "
                                   "directory, as a save that was killed leaves it (may be "
                                   "repeated)"),
    "--home": dict(metavar="DIR", help="the program's HOME, used as it is and kept (made when "
                                       "missing), so that runs can follow each other in it; by "
                                       "default a fresh one"),
    "--umask": dict(type=octal, metavar="OCTAL",
                    help="the program's file-creation mask (by default this script's own)"),
    "--no-service": dict(action="store_true", help="start no stand-in: the service's address "
                                                   "refuses every connection"),
    "--no-browser": dict(action="store_true",
                         help="no xdg-open at all: the program's PATH holds only an empty "
                              "directory, as on a machine without a desktop"),
    "--stdout": dict(choices=("file", "closed", "full", "broken-pipe"), default="file",
                     help="the program's standard output: a file that the results keep (the "
                          "default), closed, /dev/full, where every write fails, or a pipe "
                          "whose reader has gone, as after `| head -c1`"),
    "--inside": dict(action="store_true", help=argparse.SUPPRESS),
}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="sandbox.py",
        description="Runs the program binary once against the stand-in, inside a private "
                    "network and mount namespace.")
    common.add_run_options(parser, timeout_s=60.0)
    for option, keywords in OPTIONS.items():
        parser.add_argument(option, **keywords)
    credentials = parser.add_mutually_exclusive_group()
    credentials.add_argument("--credentials", metavar="FILE",
                             help="a credentials file to place in the program's HOME")
    credentials.add_argument("--sign-in", action="store_true",
                             help="sign in at the stand-in first and store its token as the "
                                  "program's credentials")
    arguments = parser.parse_args(argv)
    common.check_run_options(parser, arguments)
    if arguments.home is not None:
        arguments.home = os.path.abspath(arguments.home)
    return arguments


def main(argv):
    arguments = parse_arguments(argv)
    if arguments.inside:
        return run_inside(arguments)
    return enter_namespace(argv, arguments)


def enter_namespace(argv, arguments):
    """Starts this script again inside new namespaces and waits for it."""
    os.makedirs(arguments.out, exist_ok=True)
    # Root gets the namespaces directly; anyone else through a user namespace
    # in which they are root.
    if os.geteuid() == 0:
        unshare = ["unshare", "--net", "--mount"]
    else:
        unshare = ["unshare", "--user", "--map-root-user", "--net", "--mount"]
    # unshare makes the new mount namespace's mounts private, so the hosts
    # file mounted inside never shows outside.
    command = unshare + ["--", sys.executable, os.path.abspath(__file__), "--inside"] + argv
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, check=False).returncode
    except OSError as error:
        print("sandbox: cannot run unshare: %s" % error, file=sys.stderr)
        return SETUP_FAILED


def run_inside(arguments):
    out = os.path.abspath(arguments.out)
    work = os.path.join(out, "sandbox")
    os.makedirs(work, exist_ok=True)
    api = urllib.parse.urlsplit(arguments.api_base_url)
    if api.scheme != "https" or not api.hostname:
        print("sandbox: the service URL must be https://HOST[:PORT]", file=sys.stderr)
        return SETUP_FAILED
    api_host = api.hostname
    api_port = api.port or 443
    api_address = address_for(api_host)

    standin = None
    try:
        set_up_network(api_address, [arguments.server_a, arguments.server_b])
        if api_address != api_host:
            mount_hosts_file(work, api_host, api_address)
        home = arguments.home or os.path.join(work, "home")
        os.makedirs(home, mode=0o700, exist_ok=True)

        ca_file = None
        standin_dir = os.path.join(out, "standin")
        if not arguments.no_service:
            standin, ready = start_standin(standin_dir, arguments, api_host, api_address,
                                           api_port)
            ca_file = ready["ca_file"]

        tarvo = os.path.join(home, ".tarvo")
        credentials_path = os.path.join(tarvo, "credentials.json")
        if arguments.tarvo_link:
            os.makedirs(os.path.join(home, "elsewhere"), mode=0o700)
            os.symlink("elsewhere", tarvo)
        if arguments.sign_in:
            if standin is None:
                raise SetupError("--sign-in needs the stand-in")
            write_credentials(credentials_path, sign_in(arguments.api_base_url, ca_file))
        elif arguments.credentials:
            with open(arguments.credentials, "rb") as f:
                write_credentials(credentials_path, f.read())
        arrange_directory(arguments, tarvo, credentials_path)
        record = RunRecord(work, standin_dir, credentials_path)
        if standin is not None:
            write_atomically(os.path.join(standin_dir, "scenario.json"), arguments.scenario)

        if arguments.no_browser:
            bin_dir = os.path.join(work, "empty-bin")
            os.makedirs(bin_dir, exist_ok=True)
            search = [bin_dir]
        else:
            bin_dir = record.make_fake_xdg_open()
            search = [bin_dir] + SYSTEM_PATH
        environment = program_environment(home, search, ca_file, arguments.env)
        outcome = run_program(arguments, environment, out)

        summary = dict(outcome)
        summary.update(record.files())
        summary.update(home=home, tarvo=directory_state(tarvo))
        summary.update(record.logs())
        write_atomically(os.path.join(out, "summary.json"), json.dumps(summary, indent=1) + "\n")
        return 0
    except (SetupError, OSError, subprocess.SubprocessError) as error:
        print("sandbox: %s" % error, file=sys.stderr)
        return SETUP_FAILED
    finally:
        if standin is not None:
            common.stop(standin, STOP_TIMEOUT_S)


def address_for(host):
    """The address the service listens on: its own when the URL names an address."""
    try:
        return str(ipaddress.IPv4Address(host))
    except ValueError:
        # A documentation address (TEST-NET-1) for a service known by name.
        return "192.0.2.80"


def set_up_network(api_address, servers):
    run(["ip", "link", "set", "lo", "up"])
    addresses = []
    for address in [CLIENT_ADDRESS, api_address] + servers:
        if address not in addresses:
            addresses.append(address)
    for address in addresses:
        run(["ip", "addr", "add", address + "/32", "dev", "lo"])
    for address in addresses[1:]:
        run(["ip", "route", "replace", "local", address, "dev", "lo", "table", "local",
             "proto", "kernel", "scope", "host", "src", CLIENT_ADDRESS])


def mount_hosts_file(work, api_host, api_address):
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w", encoding="ascii") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n%s %s\n" % (api_address, api_host))
    run(["mount", "--bind", hosts, "/etc/hosts"])


def start_standin(run_dir, arguments, api_host, api_address, api_port):
    os.makedirs(run_dir, exist_ok=True)
    command = [sys.executable, STANDIN, "--run-dir", run_dir, "--mode", "loopback",
               "--api-host", api_address, "--api-port", str(api_port),
               "--server-a", arguments.server_a, "--server-b", arguments.server_b,
               "--stun-ports", STUN_PORTS, "--probe-port", PROBE_PORT, "--alt-port", ALT_PORT,
               "--cert-name", api_host, "--auto-approve"]
    log = open(os.path.join(run_dir, "standin.log"), "ab")
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    finally:
        log.close()
    ready_file = os.path.join(run_dir, "ready.json")
    deadline = time.monotonic() + READY_TIMEOUT_S
    while True:
        if os.path.exists(ready_file):
            with open(ready_file, encoding="utf-8") as f:
                return process, json.load(f)
        if process.poll() is not None:
            raise SetupError("the stand-in exited before it was ready: %s"
                             % read_text(os.path.join(run_dir, "standin.log")))
        if time.monotonic() > deadline:
            common.stop(process, STOP_TIMEOUT_S)
            raise SetupError("the stand-in was not ready after %d s" % READY_TIMEOUT_S)
        time.sleep(0.05)


def sign_in(api_base_url, ca_file):
    """A device sign-in as the program makes it; the stand-in approves at once."""
    context = ssl.create_default_context(cafile=ca_file)
    code = post_json(context, api_base_url + "/api/cli/device-code.php",
                     {"client_info": "linux/amd64"})
    token = post_json(context, api_base_url + "/api/cli/device-token.php",
                      {"device_code": code["device_code"]})
    if token.get("status") != "ok":
        raise SetupError("the stand-in did not approve the sign-in: %r" % token.get("status"))
    record = {"access_token": token["access_token"], "user_id": token["user_id"],
              "username": token["username"]}
    return json.dumps(record, indent=2).encode("utf-8")


def post_json(context, url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode("utf-8"),
                                     headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(request, context=context, timeout=HTTPS_TIMEOUT_S) as answer:
            return json.load(answer)
    except (OSError, ValueError) as error:
        raise SetupError("sign-in at %s: %s" % (url, error)) from error


def write_credentials(path, content):
    """Places a credentials file as the program would: owner-only directory and file."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "wb") as f:
        f.write(content)


def arrange_directory(arguments, tarvo, credentials_path):
    """Puts the credentials directory and file in the state the options ask."""
    wanted = (arguments.tarvo_mode is not None or arguments.tarvo_owner is not None
              or arguments.stale_temporary)
    if wanted:
        os.makedirs(tarvo, mode=0o700, exist_ok=True)
    for name in arguments.stale_temporary:
        write_credentials(os.path.join(tarvo, name),
                          json.dumps({"access_token": "left-behind"}).encode("utf-8"))
    if arguments.credentials_mode is not None:
        os.chmod(credentials_path, arguments.credentials_mode)
    # Through a link these reach the directory it leads to.
    if arguments.tarvo_mode is not None:
        os.chmod(tarvo, arguments.tarvo_mode)
    if arguments.tarvo_owner is not None:
        os.chown(tarvo, arguments.tarvo_owner, -1)


def directory_state(tarvo):
    """The credentials directory (or where its link leads) after the run."""
    try:
        info = os.stat(tarvo)
        entries = sorted(os.listdir(tarvo))
    except OSError:
        return None
    return {"mode": "%04o" % stat.S_IMODE(info.st_mode), "owner": info.st_uid,
            "link": os.readlink(tarvo) if os.path.islink(tarvo) else None, "entries": entries}


class RunRecord:
    """What a whole run leaves besides the program's output: the fake
    xdg-open's calls, the credentials file before and after the run, and the
    stand-in's logs of the program's own exchanges.

    Made where the program is about to start: the harness's own sign-in is not
    part of the program's run, so the logs are cut there.
    """

    def __init__(self, work, standin_dir, credentials_path):
        self.work = work
        self.xdg_calls = os.path.join(work, "xdg-open.jsonl")
        self.xdg_descriptors = os.path.join(work, "xdg-open-descriptors.jsonl")
        self.credentials_path = credentials_path
        self.credentials_before = read_text(credentials_path)
        self.requests_log = os.path.join(standin_dir, "requests.jsonl")
        self.udp_log = os.path.join(standin_dir, "udp.jsonl")
        self.requests_seen = len(read_json_lines(self.requests_log))
        self.udp_seen = len(read_json_lines(self.udp_log))

    def make_fake_xdg_open(self):
        return make_fake_xdg_open(self.work, self.xdg_calls, self.xdg_descriptors)

    def files(self):
        return {"xdg_open": read_json_lines(self.xdg_calls),
                "xdg_open_descriptors": read_json_lines(self.xdg_descriptors),
                "credentials_before": self.credentials_before,
                "credentials_after": read_text(self.credentials_path),
                "credentials_mode": file_mode(self.credentials_path)}

    def logs(self):
        return {"requests": read_json_lines(self.requests_log)[self.requests_seen:],
                "udp_events": read_json_lines(self.udp_log)[self.udp_seen:]}


def make_fake_xdg_open(work, record, descriptors_record):
    """An xdg-open that starts no browser and appends its arguments to `record`;
    returns the folder that holds it.

    It also appends to `descriptors_record` the descriptors that it found open
    when it started, each with what it leads to (a browser would inherit
    them), looked up before it opens anything itself.
    """
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w", encoding="utf-8") as f:
        f.write("#!%s -I\n" % sys.executable)
        f.write("import json, os, sys\n")
        f.write("fds = {}\n")
        f.write("for fd in range(1024):\n")
        f.write("    try:\n")
        f.write("        os.fstat(fd)\n")
        f.write("        fds[str(fd)] = os.readlink('/proc/self/fd/%d' % fd)\n")
        f.write("    except OSError:\n")
        f.write("        pass\n")
        f.write("with open(%r, 'a', encoding='utf-8') as f:\n" % descriptors_record)
        f.write("    f.write(json.dumps(fds) + '\\n')\n")
        f.write("with open(%r, 'a', encoding='utf-8') as f:\n" % record)
        f.write("    f.write(json.dumps(sys.argv[1:]) + '\\n')\n")
    os.chmod(script, 0o755)
    return bin_dir


def program_environment(home, search, ca_file, pairs):
    """A clean environment: no proxy settings, no locale, no trust directory of
    the machine; only what the run is about, and the NAME=VALUE pairs given."""
    environment = {"HOME": home, "PATH": ":".join(search)}
    if ca_file:
        environment["SSL_CERT_FILE"] = ca_file
    for name in PASSED_THROUGH:
        if name in os.environ:
            environment[name] = os.environ[name]
    for pair in pairs:
        name, value = pair.split("=", 1)
        environment[name] = value
    return environment


def run_program(arguments, environment, out):
    stdout_path = os.path.join(out, "stdout")
    # A closed standard output is closed in the child just before it starts
    # the program; the empty file then stays the record of its output.
    # A pipe whose reading end is closed before the program starts: every
    # write to it raises SIGPIPE, or fails with EPIPE where that is ignored.
    target = "/dev/full" if arguments.stdout == "full" else stdout_path
    close_stdout = (lambda: os.close(1)) if arguments.stdout == "closed" else None
    if arguments.stdout == "broken-pipe":
        reader, writer = os.pipe()
        os.close(reader)
        open(stdout_path, "wb").close()
        stdout_file = os.fdopen(writer, "wb")
    else:
        stdout_file = open(target, "wb")
    with stdout_file as stdout, \
            open(os.path.join(out, "stderr"), "wb") as stderr:
        process = subprocess.Popen([arguments.program] + arguments.args,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   env=environment, cwd=environment["HOME"],
                                   preexec_fn=close_stdout,
                                   umask=-1 if arguments.umask is None else arguments.umask)
        deadline = time.monotonic() + arguments.timeout
        gui = follow_gui(process, stdout_path, deadline, arguments.gui_settle) \
            if arguments.gui else None
        ended = common.wait_for_end(process, deadline)
    outcome = {"command": shlex.join([arguments.program] + arguments.args)}
    outcome.update(ended)
    if gui is not None:
        outcome["gui"] = gui
    return outcome


def follow_gui(process, stdout_path, deadline, settle_s, on_state=None, stop=None):
    """Watches a browser run's phases as its status page would, then interrupts it.

    Gives the page's address, every state that differed from the one before,
    whether a final phase was reached and whether the program was still
    running when the final phase had settled and whether its state endpoint
    then still answered with that phase. on_state, when given, is called
    with each such state as it is seen; stop, when given, is asked before
    every poll whether to give up following.
    """
    record = {"url": None, "states": [], "final_reached": False, "alive_after_final": False,
              "served_after_final": False}
    match = None
    while match is None:
        with open(stdout_path, "rb") as f:
            match = GUI_URL.search(f.read())
        if match is None:
            if process.poll() is not None or time.monotonic() > deadline or (stop and stop()):
                return record
            time.sleep(GUI_POLL_S)
    record["url"] = match.group(0).decode("ascii")
    port, token = int(match.group(1)), match.group(2).decode("ascii")

    last_text = None
    settled_at = None
    while time.monotonic() < deadline and process.poll() is None and not (stop and stop()):
        text = fetch_state(port, token)
        if text is not None and text != last_text:
            last_text = text
            try:
                state = json.loads(text)
            except ValueError:
                state = {"unparsable": text}
            record["states"].append(state)
            if on_state is not None:
                on_state(state)
            final = state.get("phase") in FINAL_PHASES
            record["final_reached"] = record["final_reached"] or final
            # A change after a final phase shows up as another state; the
            # settling starts again so that it is seen.
            settled_at = time.monotonic() + settle_s if final else None
        if settled_at is not None and time.monotonic() >= settled_at:
            break
        time.sleep(GUI_POLL_S)
    if record["final_reached"]:
        record["alive_after_final"] = process.poll() is None
        record["served_after_final"] = record["alive_after_final"] \
            and fetch_state(port, token) == last_text
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    return record


def fetch_state(port, token):
    """The state endpoint's answer as text, or None when it cannot be had."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/api/state?token=" + token, headers={"Cache-Control": "no-store"})
        answer = connection.getresponse()
        body = answer.read()
        if answer.status != 200:
            return None
        return body.decode("utf-8")
    except (OSError, http.client.HTTPException, UnicodeDecodeError):
        return None
    finally:
        connection.close()


def run(command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        raise SetupError("%s: %s" % (shlex.join(command), result.stderr.strip()))


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError):  # nothing there, or .tarvo is no directory
        return None


def file_mode(path):
    try:
        return "%04o" % stat.S_IMODE(os.stat(path).st_mode)
    except (FileNotFoundError, NotADirectoryError):
        return None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
