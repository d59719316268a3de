#!/usr/bin/env python3
"""The stand-in for the online service and its two probe servers.

    python3 lab/standin/standin.py --run-dir DIR [--mode loopback|lab] [options]

Starts the STUN responders and probe sender (udp.py) and the HTTPS API
(api.py), writes DIR/ready.json once every listener is up, and runs until
SIGTERM or SIGINT. See lab/README.md.
"""

import argparse
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import api  # noqa: E402
import common  # noqa: E402  (files written whole)
import eventlog  # noqa: E402
import pki  # noqa: E402
import scenario  # noqa: E402
import service  # noqa: E402
import udp  # noqa: E402

MODE_DEFAULTS = {
    "loopback": {"api_host": "127.0.0.1", "api_port": 0, "server_a": "127.0.0.1",
                 "server_b": "127.0.0.2", "stun_ports": [0, 0], "probe_port": 0, "alt_port": 0},
    "lab": {"api_host": "192.0.2.80", "api_port": 443, "server_a": "198.51.100.10",
            "server_b": "198.51.100.20", "stun_ports": [20000, 20001], "probe_port": 20003,
            "alt_port": 20002},
}


STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


class StartError(Exception):
    pass


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="standin.py",
        description="Stand-in for the online service and its probe servers. Ports default "
                    "to free ones in loopback mode and to the production ports in lab mode.")
    parser.add_argument("--run-dir", required=True,
                        help="directory for the PKI, logs, scenario.json and ready.json")
    parser.add_argument("--mode", choices=sorted(MODE_DEFAULTS), default="loopback")
    parser.add_argument("--api-host", help="address the HTTPS API listens on")
    parser.add_argument("--api-port", type=_port, help="HTTPS port (0: any free one)")
    parser.add_argument("--server-a", help="Server A's IPv4 address")
    parser.add_argument("--server-b", help="Server B's IPv4 address")
    parser.add_argument("--stun-ports", type=_port_pair, metavar="P1,P2",
                        help="the two STUN ports of both servers")
    parser.add_argument("--probe-port", type=_port, help="port that probe orders name")
    parser.add_argument("--alt-port", type=_port, help="Server A's alternative probe port")
    parser.add_argument("--cert-name", action="append", default=[], metavar="NAME",
                        help="another host name or address for the server certificate "
                             "(may be repeated)")
    parser.add_argument("--auto-approve", action="store_true",
                        help="approve every new device code at once")
    parser.add_argument("--no-stun", action="store_true",
                        help="open no STUN port (a real STUN server answers there); the "
                             "probe sender and the API work as always")
    arguments = parser.parse_args(argv)
    for key, value in MODE_DEFAULTS[arguments.mode].items():
        if getattr(arguments, key) is None:
            setattr(arguments, key, value)
    arguments.run_dir = os.path.abspath(arguments.run_dir)
    return arguments


def _port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("not a port: %s" % text)
    return value


def _port_pair(text):
    parts = text.split(",")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError("expected two ports: P1,P2")
    return [_port(part) for part in parts]


class StandIn:
    """Everything the stand-in runs, started and stopped as one."""

    def __init__(self, arguments):
        self.arguments = arguments
        self.pki = None
        self.udp = None
        self.api_server = None

    def prepare(self):
        """The run directory and the certificates: the part that runs other programs."""
        a = self.arguments
        os.makedirs(a.run_dir, exist_ok=True)
        # A ready file left by an earlier run must not pass for this one's.
        common.remove_quietly(self._ready_file())
        try:
            self.pki = pki.ensure_pki(os.path.join(a.run_dir, "pki"), [a.api_host] + a.cert_name)
        except (OSError, pki.PkiError) as error:
            raise StartError("test certificates: %s" % error) from error

    def start(self):
        """Starts every listener, then writes the ready file."""
        a = self.arguments
        steering = scenario.Scenario(os.path.join(a.run_dir, "scenario.json"))
        requests_log = eventlog.EventLog(os.path.join(a.run_dir, "requests.jsonl"))
        udp_log = eventlog.EventLog(os.path.join(a.run_dir, "udp.jsonl"))

        self.udp = udp.UdpService(a.mode, a.server_a, a.server_b, a.stun_ports, a.probe_port,
                                  a.alt_port, steering, udp_log, serve_stun=not a.no_stun)
        try:
            self.udp.start()
        except OSError as error:
            raise StartError("UDP on %s/%s: %s" % (a.server_a, a.server_b, error)) from error

        app = api.ApiApp(service.Service(), steering, self.udp, requests_log,
                         auto_approve=a.auto_approve)
        self.api_server = api.ApiServer(a.api_host, a.api_port, self.pki, app)
        try:
            self.api_server.start()
        except OSError as error:
            raise StartError("HTTPS on %s:%d: %s" % (a.api_host, a.api_port, error)) from error

        ready = {"pid": os.getpid(), "mode": a.mode,
                 "api_base_url": self.api_server.base_url, "api_port": self.api_server.port,
                 "ca_file": self.pki.ca_file, "server_a": a.server_a, "server_b": a.server_b}
        ready.update(self.udp.ports())
        common.write_atomically(self._ready_file(), json.dumps(ready, indent=1) + "\n")

    def _ready_file(self):
        return os.path.join(self.arguments.run_dir, "ready.json")

    def stop(self):
        """Stops whatever has started; also after a start that failed half-way."""
        for part in (self.api_server, self.udp):
            if part is None:
                continue
            try:
                part.stop()
            except Exception as error:
                print("standin: while stopping: %r" % error, file=sys.stderr)
        common.remove_quietly(self._ready_file())


def main(argv):
    arguments = parse_arguments(argv)
    stand_in = StandIn(arguments)
    try:
        stand_in.prepare()
        # From here on the stop signals wait for sigwait() below instead of
        # interrupting some thread at a random point; the threads started
        # next inherit the mask. (It comes after prepare(), whose openssl
        # children must stay killable.)
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        stand_in.start()
    except Exception as error:
        stand_in.stop()
        reason = str(error) or type(error).__name__
        print("standin: cannot start: %s" % reason.splitlines()[0], file=sys.stderr)
        return 1
    signal.sigwait(STOP_SIGNALS)
    stand_in.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
