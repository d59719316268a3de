#!/usr/bin/env python3
"""The network lab: a client behind a real Linux NAT, in network namespaces.

    lab.py run  --variant V [--loss PCT] [--loss-direction in|out|both] [--delay MS]
                [--timer SECONDS] [--prefix NAME] [--run-dir DIR] [--keep-run-dir]
                -- CMD [ARGS...]
    lab.py up   --run-dir DIR --variant V [--loss PCT] [--loss-direction D] [--delay MS]
                [--timer SECONDS] [--prefix NAME]
    lab.py exec --run-dir DIR [--netns client|router|internet] -- CMD [ARGS...]
    lab.py down --run-dir DIR

Three namespaces joined by two veth pairs:

    client 100.64.0.2 --- 100.64.0.1 router 203.0.113.2 --- 203.0.113.1 internet
                                     (NAT)                   198.51.100.10 Server A
                                                             198.51.100.20 Server B
                                                             198.51.100.30 (never contacted)
                                                             192.0.2.80    the HTTPS API

The router does NAT with nftables in the chosen variant. In the internet
namespace coturn answers STUN on both servers' ports 20000 and 20001, and the
stand-in serves the HTTPS API and sends probe datagrams. No namespace has a
link to the one lab.py started in, so nothing the lab sends can leave it.

`run` brings a lab up, runs CMD in the client namespace and takes the lab down
again on every way out; it exits with CMD's status (128+N when CMD ended by
signal N). Without root it re-executes itself in a user namespace of its own.
`up` leaves the lab running until `down`; both need root. lab.py exits with 3
when the lab cannot be set up and 4 when network namespaces cannot be created
here at all. See lab/README.md.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_DIR = os.path.dirname(HERE)
STANDIN = os.path.join(LAB_DIR, "standin", "standin.py")
DELAYQ = os.path.join(HERE, "delayq.py")

SETUP_FAILED = 3
NO_NAMESPACES = 4

VARIANTS = ("full-cone", "restricted-cone", "port-restricted", "symmetric",
            "address-dependent", "udp-blocked", "eim-short-timer",
            "restricted-cone-short-timer")
# Variants whose NAT state lapses after an idle timer (--timer), as in NATs
# that forget idle UDP state quickly.
SHORT_TIMER_VARIANTS = ("eim-short-timer", "restricted-cone-short-timer")
DEFAULT_TIMER_S = 2.0
MAX_TIMER_S = 600.0
# The short-timer mapping lets conntrack forget an idle flow after 1 s (its
# shortest UDP timeout), which must not be longer than the mapping's timer;
# see nft_ruleset.
MIN_EIM_TIMER_S = 1.0
CONNTRACK_UDP_TIMEOUT_S = 1
LOSS_DIRECTIONS = ("in", "out", "both")
NETNS_ROLES = ("client", "router", "internet")

CLIENT_ADDRESS = "100.64.0.2"
ROUTER_LAN_ADDRESS = "100.64.0.1"
PUBLIC_ADDRESS = "203.0.113.2"
INTERNET_ADDRESS = "203.0.113.1"
SERVER_A = "198.51.100.10"
SERVER_B = "198.51.100.20"
UNCONTACTED_HOST = "198.51.100.30"
API_ADDRESS = "192.0.2.80"
STUN_PORTS = (20000, 20001)
ALT_PORT = 20002
PROBE_PORT = 20003

# Interface names inside the namespaces; each namespace has its own, so two
# labs never clash on them.
LAN = "lan"
WAN = "wan"
CLIENT_LINK = "eth0"
INTERNET_LINK = "eth0"

DELAY_QUEUE = 0
# Public ports for the address-dependent mapping, and those that the
# short-timer mapping allocates. The bucket count keeps the chance that two
# server addresses fall into one bucket (which would look like an
# endpoint-independent mapping) at 1 in 4096.
ADM_PORT_BASE = 40000
ADM_BUCKETS = 4096

READY_TIMEOUT_S = 60
STOP_GRACE_S = 5
CMD_GRACE_S = 10
POLL_S = 0.05
# SIGHUP too: a closed terminal must not leave a lab behind.
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
# si_code of a signal sent with kill() or sigqueue(), as opposed to one the
# kernel generated (such as ^C at a terminal, which reaches CMD by itself).
SENT_BY_PROCESS = (0, -1, -6)  # SI_USER, SI_QUEUE, SI_TKILL

PREFIX_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,31}")


class SetupError(Exception):
    """The lab cannot be set up (exit status 3)."""


class NoNamespaces(Exception):
    """Network namespaces cannot be created here at all (exit status 4)."""


class Interrupted(Exception):
    """A stop signal arrived while the lab was being set up."""

    def __init__(self, signum):
        super().__init__("interrupted by signal %d" % signum)
        self.signum = signum


# ------------------------------------------------------------------ signals

class Signals:
    """SIGINT, SIGTERM and SIGHUP held pending and taken only where the lab can stop.

    The stop signals are blocked for the whole run, so that none lands in the
    middle of a set-up step or between starting a process and recording it.
    Children get them unblocked again (preexec).
    """

    def __init__(self):
        self.received = None  # the first stop signal taken

    def block(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    @staticmethod
    def unblock_in_child():
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def wait(self, timeout_s):
        """Sleeps up to timeout_s; returns a pending stop signal's info or None."""
        info = signal.sigtimedwait(STOP_SIGNALS, max(0.0, timeout_s))
        if info is not None and self.received is None:
            self.received = info.si_signo
        return info

    def check(self):
        """Raises Interrupted when a stop signal is pending (during set-up)."""
        info = self.wait(0)
        if info is not None:
            raise Interrupted(info.si_signo)


# ------------------------------------------------------------------ helpers

def run_tool(command, stdin_text=None):
    """Runs one set-up command; a failure is a SetupError with its own words."""
    try:
        result = subprocess.run(command, input=stdin_text, capture_output=True, text=True,
                                check=False, preexec_fn=Signals.unblock_in_child)
    except OSError as error:
        raise SetupError("%s: %s" % (command[0], error)) from error
    if result.returncode != 0:
        message = (result.stderr.strip() or result.stdout.strip()).splitlines()
        raise SetupError("%s failed: %s" % (shlex.join(command), message[0] if message
                                            else "status %d" % result.returncode))
    return result.stdout


def write_atomically(path, text):
    directory = os.path.dirname(path)
    descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    with os.fdopen(descriptor, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def process_start_time(pid):
    """The start time of a running process (clock ticks since boot), or None.

    Together with the PID it names one process: a PID alone may have been
    given to another process since it was recorded. A zombie counts as gone.
    """
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[19])


def missing_tools(delay_ms):
    needed = ["ip", "nft", "turnserver"]
    if delay_ms:
        needed.append("iptables-legacy")
    return [tool for tool in needed if shutil.which(tool) is None]


# ---------------------------------------------------------------- nftables

def nft_ruleset(variant, loss, loss_direction, timer_ms=None):
    """The router's firewall and NAT for one variant, as an nft script.

    timer_ms is the idle timer of the short-timer variants, in milliseconds.
    """
    forward = []
    if loss:
        # Loss sits first, so that it hits every forwarded packet of the
        # chosen direction whatever the NAT does with it.
        match = "meta l4proto { udp, tcp } numgen random mod 100 < %d drop" % loss
        if loss_direction in ("out", "both"):
            forward.append('iifname "%s" oifname "%s" %s' % (LAN, WAN, match))
        if loss_direction in ("in", "both"):
            forward.append('iifname "%s" oifname "%s" %s' % (WAN, LAN, match))
    if variant == "udp-blocked":
        forward.append("meta l4proto udp drop")
    forward += [
        'iifname "%s" oifname "%s" accept' % (LAN, WAN),
        'iifname "%s" oifname "%s" ct state established,related accept' % (WAN, LAN),
        'iifname "%s" oifname "%s" ct status dnat accept' % (WAN, LAN),
    ]
    # Unsolicited traffic to the router itself is dropped before conntrack
    # confirms it: otherwise an unanswered probe leaves an entry behind, and a
    # later outbound flow to that same remote endpoint gets another public
    # port, which looks like a symmetric NAT.
    input_rules = [
        'iifname "%s" ct state established,related accept' % WAN,
        'iifname "%s" drop' % WAN,
    ]
    masquerade = {"symmetric": "masquerade random"}.get(variant, "masquerade")
    ports = ", ".join("%d : %d" % (i, ADM_PORT_BASE + i) for i in range(ADM_BUCKETS))
    postrouting = []
    if variant == "address-dependent":
        # The bucket goes through a map because nft stores a plain "offset"
        # result in host byte order, which turns the port around.
        postrouting.append(
            'oifname "%s" meta l4proto udp snat ip to %s : jhash ip saddr . udp sport . ip daddr '
            'mod %d map { %s }' % (WAN, PUBLIC_ADDRESS, ADM_BUCKETS, ports))
    if variant == "eim-short-timer":
        # Each inside endpoint's allocation (a random bucket) is marked on its
        # packets before source NAT and decides the public port of every new
        # flow of that endpoint.
        postrouting.append('oifname "%s" meta l4proto udp snat ip to %s : meta mark map { %s }'
                           % (WAN, PUBLIC_ADDRESS, ports))
    postrouting.append('oifname "%s" %s' % (WAN, masquerade))

    lines = ["table ip lab {"]
    extra_chains = []
    if variant == "eim-short-timer":
        # A public port of the NAT's own choosing per inside endpoint (not
        # the local port), the same towards every remote endpoint, and
        # forgotten once the endpoint has sent nothing for the timer: every
        # outbound datagram refreshes its allocation, which lapses after
        # timer_ms. Conntrack forgets an idle flow after 1 s, no later than
        # the allocation, so a forgotten flow comes back with the port of
        # the allocation while that lives, and with a new one after it.
        # Inbound datagrams pass only on a flow that conntrack holds (address
        # and port dependent filtering).
        lines += [
            "  map alloc {",
            "    type ipv4_addr . inet_service : mark",
            "    flags dynamic, timeout",
            "    timeout %dms" % timer_ms,
            "  }",
        ]
        extra_chains.append(
            ("allocate", "type filter hook postrouting priority srcnat - 1; policy accept;",
             ['oifname "%s" meta l4proto udp update @alloc { ip saddr . udp sport : '
              'numgen random mod %d }' % (WAN, ADM_BUCKETS),
              'oifname "%s" meta l4proto udp meta mark set ip saddr . udp sport map @alloc'
              % WAN]))
    if variant in ("full-cone", "restricted-cone", "restricted-cone-short-timer"):
        # Linux has no cone NAT of its own: the public port of each outbound
        # UDP flow is learnt after source NAT, and inbound UDP to that port is
        # sent on to the inside endpoint, from anyone (full cone) or only from
        # an address the endpoint has sent to (restricted cone). Every
        # outbound datagram refreshes what it taught; in the short-timer
        # variant a permission lapses once the endpoint has sent nothing to
        # that address for the timer.
        if variant == "full-cone":
            key_type, learn_key, lookup_key = "inet_service", "udp sport", "udp dport"
        else:
            key_type = "ipv4_addr . inet_service"
            learn_key, lookup_key = "ip daddr . udp sport", "ip saddr . udp dport"
        timeout = "%dms" % timer_ms if variant == "restricted-cone-short-timer" else "5m"
        lines += [
            "  map cone {",
            "    type %s : ipv4_addr . inet_service" % key_type,
            "    flags dynamic, timeout",
            "    timeout %s" % timeout,
            "  }",
        ]
        extra_chains += [
            ("learn", "type filter hook postrouting priority srcnat + 1; policy accept;",
             ['oifname "%s" meta l4proto udp update @cone { %s : ct original ip saddr . '
              'ct original proto-src }' % (WAN, learn_key)]),
            ("prerouting", "type nat hook prerouting priority dstnat; policy accept;",
             ['iifname "%s" meta l4proto udp dnat ip addr . port to %s map @cone'
              % (WAN, lookup_key)]),
        ]
    chains = [
        ("forward", "type filter hook forward priority filter; policy drop;", forward),
        ("input", "type filter hook input priority filter; policy accept;", input_rules),
        ("postrouting", "type nat hook postrouting priority srcnat; policy accept;",
         postrouting),
    ] + extra_chains
    for name, hook, rules in chains:
        lines.append("  chain %s {" % name)
        lines.append("    " + hook)
        lines += ["    " + rule for rule in rules]
        lines.append("  }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def turnserver_config(run_dir):
    # Debian's own /etc/turnserver.conf turns off the second address and port
    # that NAT behaviour discovery needs, so the lab always brings its own.
    return "\n".join([
        "listening-ip=%s" % SERVER_A,
        "listening-ip=%s" % SERVER_B,
        "listening-port=%d" % STUN_PORTS[0],
        "alt-listening-port=%d" % STUN_PORTS[1],
        "stun-only", "no-auth", "no-tcp", "no-tls", "no-dtls", "no-cli", "no-tcp-relay",
        "log-file=stdout", "simple-log",
        "pidfile=%s" % os.path.join(run_dir, "turnserver.pid"),
        "userdb=%s" % os.path.join(run_dir, "turnserver.db"),
    ]) + "\n"


# -------------------------------------------------------------------- STUN

def stun_answers(endpoint, timeout_s):
    """True when endpoint answers a STUN Binding request within timeout_s."""
    transaction_id = os.urandom(12)
    request = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + transaction_id
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(0.2)
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            sock.sendto(request, endpoint)
            try:
                answer, source = sock.recvfrom(2048)
            except (socket.timeout, ConnectionRefusedError):
                continue
            if source == endpoint and answer[:2] == b"\x01\x01" \
                    and answer[8:20] == transaction_id:
                return True
    return False


def stun_ready_main(argv):
    """Internal: run in the internet namespace to see that coturn answers."""
    timeout_s = float(argv[0])
    for text in argv[1:]:
        host, port = text.rsplit(":", 1)
        if not stun_answers((host, int(port)), timeout_s):
            print("no STUN answer from %s" % text, file=sys.stderr)
            return 1
    return 0


# --------------------------------------------------------------------- lab

class Lab:
    """One lab's namespaces and processes, recorded in DIR/state.json as they
    come, so that `down` (or a failed `up`) removes exactly what exists."""

    def __init__(self, run_dir, signals=None):
        self.run_dir = os.path.abspath(run_dir)
        self.state_file = os.path.join(self.run_dir, "state.json")
        self.signals = signals or Signals()
        self.state = {"namespaces": [], "processes": []}
        self.children = {}  # pid -> Popen, for processes this lab.py started
        # Whether state.json is this lab's record; until then down() has
        # nothing to remove and must not write over another lab's record.
        self.recorded = False

    @classmethod
    def load(cls, run_dir):
        lab = cls(run_dir)
        try:
            lab.state = read_json(lab.state_file)
            lab.recorded = True
        except FileNotFoundError:
            raise SetupError("no lab in %s (no state.json)" % lab.run_dir) from None
        except ValueError as error:
            raise SetupError("%s: %s" % (lab.state_file, error)) from error
        return lab

    def save(self):
        write_atomically(self.state_file, json.dumps(self.state, indent=1) + "\n")
        self.recorded = True

    # ----------------------------------------------------------------- up

    def up(self, variant, loss, loss_direction, delay_ms, prefix, timer_s=None):
        timer_s = check_timer(variant, timer_s)
        missing = missing_tools(delay_ms)
        if missing:
            raise SetupError("missing tools: %s (scripts/install-deps.sh installs them)"
                             % ", ".join(missing))
        if delay_ms and not os.path.exists(DELAYQ):
            raise SetupError("--delay needs %s, which is not there" % DELAYQ)
        os.makedirs(self.run_dir, exist_ok=True)
        try:
            earlier = read_json(self.state_file)
        except (OSError, ValueError):
            earlier = {}
        if earlier.get("namespaces") or earlier.get("processes"):
            # Its record would be overwritten, and nothing could take it down.
            raise SetupError("a lab is still up in %s: take it down first" % self.run_dir)
        for stale in ("lab.json", "delayq.ready"):
            try:
                os.remove(os.path.join(self.run_dir, stale))
            except FileNotFoundError:
                pass
        names = {role: "%s-%s" % (prefix, role) for role in NETNS_ROLES}
        self.state.update(variant=variant, prefix=prefix, netns=names)
        self.save()

        for role in NETNS_ROLES:
            self._add_namespace(names[role])
            self.signals.check()
        self._wire(names)
        self.signals.check()
        if variant == "eim-short-timer":
            # Conntrack's UDP timers live per namespace.
            for name in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"):
                run_tool(["ip", "netns", "exec", names["router"], "sysctl", "-q", "-w",
                          "net.netfilter.%s=%d" % (name, CONNTRACK_UDP_TIMEOUT_S)])
        timer_ms = None if timer_s is None else round(timer_s * 1000)
        run_tool(["ip", "netns", "exec", names["router"], "nft", "-f", "-"],
                 nft_ruleset(variant, loss, loss_direction, timer_ms))
        self.signals.check()

        turnserver = self._start_turnserver(names["internet"])
        standin_dir = os.path.join(self.run_dir, "standin")
        standin, ready = self._start_standin(names["internet"], standin_dir)
        delayq = self._start_delay(names["router"], delay_ms) if delay_ms else None

        pids = {"turnserver": turnserver, "standin": standin}
        if delayq is not None:
            pids["delayq"] = delayq
        description = {
            "variant": variant, "loss": loss, "loss_direction": loss_direction,
            "delay": delay_ms, "timer": timer_s, "prefix": prefix,
            "netns": names,
            "api_base_url": "https://%s" % API_ADDRESS,
            "ca_file": ready["ca_file"],
            "server_a": SERVER_A, "server_b": SERVER_B,
            "uncontacted_host": UNCONTACTED_HOST,
            "stun_ports": list(STUN_PORTS), "probe_port": PROBE_PORT, "alt_port": ALT_PORT,
            "client_address": CLIENT_ADDRESS, "public_address": PUBLIC_ADDRESS,
            "standin_run_dir": standin_dir,
            "pids": pids,
        }
        write_atomically(os.path.join(self.run_dir, "lab.json"),
                         json.dumps(description, indent=1) + "\n")
        return description

    def _add_namespace(self, name):
        result = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True,
                                check=False)
        if result.returncode == 0:
            self.state["namespaces"].append(name)
            self.save()
            return
        reason = result.stderr.strip().splitlines()[0] if result.stderr.strip() else "failed"
        if "exists" in reason:
            raise SetupError("network namespace %s exists already (another lab with the same "
                             "--prefix?)" % name)
        if not self.state["namespaces"] and ("ermission" in reason or "not permitted" in reason):
            raise NoNamespaces("cannot create network namespaces here: %s" % reason)
        raise SetupError("ip netns add %s: %s" % (name, reason))

    def _wire(self, names):
        client, router, internet = names["client"], names["router"], names["internet"]
        commands = [
            # Both ends of each pair are made inside the namespaces, so no
            # interface of the lab ever shows in the namespace lab.py runs in.
            ["ip", "-n", router, "link", "add", LAN, "type", "veth",
             "peer", "name", CLIENT_LINK, "netns", client],
            ["ip", "-n", router, "link", "add", WAN, "type", "veth",
             "peer", "name", INTERNET_LINK, "netns", internet],
        ]
        for namespace in (client, router, internet):
            commands.append(["ip", "-n", namespace, "link", "set", "lo", "up"])
        commands += [
            ["ip", "-n", client, "addr", "add", CLIENT_ADDRESS + "/24", "dev", CLIENT_LINK],
            ["ip", "-n", client, "link", "set", CLIENT_LINK, "up"],
            ["ip", "-n", client, "route", "add", "default", "via", ROUTER_LAN_ADDRESS],
            ["ip", "-n", router, "addr", "add", ROUTER_LAN_ADDRESS + "/24", "dev", LAN],
            ["ip", "-n", router, "addr", "add", PUBLIC_ADDRESS + "/24", "dev", WAN],
            ["ip", "-n", router, "link", "set", LAN, "up"],
            ["ip", "-n", router, "link", "set", WAN, "up"],
            ["ip", "-n", router, "route", "add", "default", "via", INTERNET_ADDRESS],
            ["ip", "netns", "exec", router, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"],
            ["ip", "-n", internet, "addr", "add", INTERNET_ADDRESS + "/24", "dev", INTERNET_LINK],
            ["ip", "-n", internet, "link", "set", INTERNET_LINK, "up"],
        ]
        # The internet knows no way back into 100.64.0.0/10 and forwards
        # nothing: only the router's public address is reachable from it.
        for address in (SERVER_A, SERVER_B, UNCONTACTED_HOST, API_ADDRESS):
            commands.append(["ip", "-n", internet, "addr", "add", address + "/32", "dev", "lo"])
        for command in commands:
            run_tool(command)

    def _start(self, name, namespace, command, log_name):
        """Starts a daemon in a namespace and records its PID at once."""
        log = open(os.path.join(self.run_dir, log_name), "ab")
        try:
            # A session of its own: ^C at the terminal must not reach the
            # daemons, which are stopped in order by PID instead.
            process = subprocess.Popen(["ip", "netns", "exec", namespace] + command,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True,
                                       preexec_fn=Signals.unblock_in_child)
        except OSError as error:
            raise SetupError("cannot start %s: %s" % (name, error)) from error
        finally:
            log.close()
        # "ip netns exec" execs the command itself, so this PID is the daemon's.
        self.children[process.pid] = process
        self.state["processes"].append({"name": name, "pid": process.pid,
                                        "start_time": process_start_time(process.pid)})
        self.save()
        return process

    def _wait_until(self, name, process, ready, log_name):
        deadline = time.monotonic() + READY_TIMEOUT_S
        while not ready():
            if process.poll() is not None:
                raise SetupError("%s exited during start-up (status %s): %s"
                                 % (name, process.returncode, self._log_tail(log_name)))
            if time.monotonic() > deadline:
                raise SetupError("%s was not ready after %d s" % (name, READY_TIMEOUT_S))
            if self.signals.wait(POLL_S) is not None:
                raise Interrupted(self.signals.received)

    def _log_tail(self, log_name):
        try:
            with open(os.path.join(self.run_dir, log_name), encoding="utf-8",
                      errors="replace") as f:
                lines = [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return "no output"
        return lines[-1] if lines else "no output"

    def _start_turnserver(self, internet):
        config = os.path.join(self.run_dir, "turnserver.conf")
        write_atomically(config, turnserver_config(self.run_dir))
        process = self._start("turnserver", internet, ["turnserver", "-c", config],
                              "turnserver.log")
        endpoints = ["%s:%d" % (server, port)
                     for server in (SERVER_A, SERVER_B) for port in STUN_PORTS]
        ping = ["ip", "netns", "exec", internet, sys.executable, os.path.abspath(__file__),
                "_stun-ready", "0.5"] + endpoints

        def answers():
            return subprocess.run(ping, capture_output=True, check=False,
                                  preexec_fn=Signals.unblock_in_child).returncode == 0
        self._wait_until("turnserver", process, answers, "turnserver.log")
        return process.pid

    def _start_standin(self, internet, standin_dir):
        os.makedirs(standin_dir, exist_ok=True)
        ready_file = os.path.join(standin_dir, "ready.json")
        process = self._start("standin", internet,
                              [sys.executable, STANDIN, "--run-dir", standin_dir,
                               "--mode", "lab", "--no-stun", "--auto-approve"],
                              os.path.join("standin", "standin.log"))
        self._wait_until("the stand-in", process, lambda: os.path.exists(ready_file),
                         os.path.join("standin", "standin.log"))
        return process.pid, read_json(ready_file)

    def _start_delay(self, router, delay_ms):
        ready_file = os.path.join(self.run_dir, "delayq.ready")
        process = self._start("delayq", router,
                              [sys.executable, DELAYQ, "--queue", str(DELAY_QUEUE),
                               "--delay-ms", str(delay_ms), "--ready-file", ready_file],
                              "delayq.log")
        # The rule comes only once the reader holds the queue: with
        # --queue-bypass, packets for a queue that nobody reads pass
        # undelayed, without a word.
        self._wait_until("delayq", process, lambda: os.path.exists(ready_file), "delayq.log")
        run_tool(["ip", "netns", "exec", router, "iptables-legacy", "-t", "mangle", "-A",
                  "FORWARD", "-o", WAN, "-j", "NFQUEUE", "--queue-num", str(DELAY_QUEUE),
                  "--queue-bypass"])
        return process.pid

    # --------------------------------------------------------------- down

    def down(self):
        """Stops every process, then deletes every namespace this lab made.

        Also after an `up` that failed half-way. Returns the problems met
        (empty when everything is gone).
        """
        if not self.recorded:
            return []
        problems = []
        stubborn = set()
        for entry in reversed(self.state.get("processes", [])):
            problem = self._stop(entry["name"], entry["pid"], entry.get("start_time"))
            if problem:
                problems.append(problem)
                stubborn.add(entry["name"])
        namespaces = list(self.state.get("namespaces", []))
        for name in namespaces:
            problems += self._stop_strays(name)
        for name in reversed(namespaces):
            result = subprocess.run(["ip", "netns", "del", name], capture_output=True,
                                    text=True, check=False)
            if result.returncode != 0 and os.path.exists(os.path.join("/run/netns", name)):
                problems.append("ip netns del %s: %s" % (name, result.stderr.strip()))
            else:
                self.state["namespaces"].remove(name)
        self.state["processes"] = [entry for entry in self.state.get("processes", [])
                                   if entry["name"] in stubborn]
        self.save()
        return problems

    def _stop(self, name, pid, start_time):
        """SIGTERM, a grace period, then SIGKILL; waits until the process is gone."""
        process = self.children.get(pid)
        if process is not None:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(STOP_GRACE_S)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            return None
        # A process that an earlier `up` started: only the very one recorded.
        def alive():
            return start_time is not None and process_start_time(pid) == start_time
        for signum, wait_s in ((signal.SIGTERM, STOP_GRACE_S), (signal.SIGKILL, STOP_GRACE_S)):
            if not alive():
                return None
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                return None
            deadline = time.monotonic() + wait_s
            while alive() and time.monotonic() < deadline:
                time.sleep(POLL_S)
        return None if not alive() else "%s (PID %d) did not exit" % (name, pid)

    def _stop_strays(self, namespace):
        """Ends processes left in a namespace (such as CMD's own children).

        A process that stays in a deleted namespace keeps it alive, so none
        may be left when the namespace goes.
        """
        problems = []
        for attempt, signum in enumerate((signal.SIGTERM, signal.SIGKILL)):
            pids = self._namespace_pids(namespace)
            if not pids:
                return problems
            for pid in pids:
                try:
                    os.kill(pid, signum)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + STOP_GRACE_S
            while self._namespace_pids(namespace) and time.monotonic() < deadline:
                time.sleep(POLL_S)
        left = self._namespace_pids(namespace)
        if left:
            problems.append("processes %s stay in %s" % (left, namespace))
        return problems

    @staticmethod
    def _namespace_pids(namespace):
        result = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True,
                                text=True, check=False)
        pids = []
        for word in result.stdout.split():
            pid = int(word)
            if process_start_time(pid) is not None:
                pids.append(pid)
        return pids


# ---------------------------------------------------------------- commands

def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="lab.py", description="A client behind a real Linux NAT in network namespaces.")
    commands = parser.add_subparsers(dest="command", required=True)

    def lab_options(sub, run_dir_required):
        sub.add_argument("--variant", required=True, choices=VARIANTS)
        sub.add_argument("--loss", type=percentage, default=0, metavar="PCT",
                         help="per cent of forwarded UDP and TCP packets dropped (0-100)")
        sub.add_argument("--loss-direction", choices=LOSS_DIRECTIONS, default="both",
                         help="in: internet to client, out: client to internet (default both)")
        sub.add_argument("--delay", type=milliseconds, default=0, metavar="MS",
                         help="delay added to every packet from client to internet")
        sub.add_argument("--timer", type=seconds, default=None, metavar="SECONDS",
                         help="idle timer of the short-timer variants (default %g s)"
                              % DEFAULT_TIMER_S)
        sub.add_argument("--prefix", type=prefix_name, default="tlab%d" % os.getpid(),
                         help="start of the namespace names (default from the PID)")
        sub.add_argument("--run-dir", required=run_dir_required, metavar="DIR")

    run = commands.add_parser("run", help="up, CMD in the client namespace, down")
    lab_options(run, False)
    run.add_argument("--keep-run-dir", action="store_true",
                     help="keep the temporary run directory that is made when --run-dir is "
                          "not given (a given one is never removed)")
    run.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    run.add_argument("cmd", nargs=argparse.REMAINDER)

    up = commands.add_parser("up", help="bring a lab up and leave it running")
    lab_options(up, True)

    execute = commands.add_parser("exec", help="run CMD in a namespace of a running lab")
    execute.add_argument("--run-dir", required=True, metavar="DIR")
    execute.add_argument("--netns", choices=NETNS_ROLES, default="client")
    execute.add_argument("cmd", nargs=argparse.REMAINDER)

    down = commands.add_parser("down", help="take a lab down")
    down.add_argument("--run-dir", required=True, metavar="DIR")

    arguments = parser.parse_args(argv)
    if arguments.command in ("run", "exec"):
        if arguments.cmd[:1] == ["--"]:
            arguments.cmd = arguments.cmd[1:]
        if not arguments.cmd:
            parser.error("%s needs a command after --" % arguments.command)
    return arguments


def percentage(text):
    value = int(text)
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError("not a percentage from 0 to 100: %s" % text)
    return value


def milliseconds(text):
    value = int(text)
    if not 0 <= value <= 60000:
        raise argparse.ArgumentTypeError("not a delay from 0 to 60000 ms: %s" % text)
    return value


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0.1 <= value <= MAX_TIMER_S:
        raise argparse.ArgumentTypeError("not a timer from 0.1 to %g s: %s" % (MAX_TIMER_S, text))
    return value


def check_timer(variant, timer_s):
    """The idle timer for a variant: its default, or a SetupError for one that
    does not fit the variant."""
    if variant not in SHORT_TIMER_VARIANTS:
        if timer_s is not None:
            raise SetupError("--timer applies only to %s" % " and ".join(SHORT_TIMER_VARIANTS))
        return None
    if timer_s is None:
        return DEFAULT_TIMER_S
    if variant == "eim-short-timer" and timer_s < MIN_EIM_TIMER_S:
        raise SetupError("the timer of eim-short-timer is at least %g s (conntrack's own "
                         "timer is %d s)" % (MIN_EIM_TIMER_S, CONNTRACK_UDP_TIMEOUT_S))
    return timer_s


def prefix_name(text):
    if not PREFIX_PATTERN.fullmatch(text):
        raise argparse.ArgumentTypeError(
            "a prefix is 1 to 32 letters, digits, '_', '.' or '-', not starting with one of "
            "the last three: %r" % text)
    return text


def fail(status, message):
    print("lab.py: %s" % message, file=sys.stderr)
    return status


def needs_root(command):
    if os.geteuid() == 0:
        return None
    return fail(NO_NAMESPACES if command == "up" else SETUP_FAILED,
                "%s needs root (run works without it where user namespaces are allowed)"
                % command)


def command_up(arguments):
    refused = needs_root("up")
    if refused is not None:
        return refused
    signals = Signals()
    signals.block()
    lab = Lab(arguments.run_dir, signals)
    try:
        lab.up(arguments.variant, arguments.loss, arguments.loss_direction, arguments.delay,
               arguments.prefix, arguments.timer)
    except (SetupError, NoNamespaces, Interrupted, OSError) as error:
        for problem in lab.down():
            print("lab.py: while cleaning up: %s" % problem, file=sys.stderr)
        if isinstance(error, Interrupted):
            return 128 + error.signum
        return fail(NO_NAMESPACES if isinstance(error, NoNamespaces) else SETUP_FAILED,
                    "cannot set up the lab: %s" % error)
    return 0


def command_down(arguments):
    refused = needs_root("down")
    if refused is not None:
        return refused
    Signals().block()  # a second ^C must not leave half a lab behind
    try:
        problems = Lab.load(arguments.run_dir).down()
    except SetupError as error:
        return fail(SETUP_FAILED, str(error))
    for problem in problems:
        print("lab.py: %s" % problem, file=sys.stderr)
    return 1 if problems else 0


def command_exec(arguments):
    refused = needs_root("exec")
    if refused is not None:
        return refused
    run_dir = os.path.abspath(arguments.run_dir)
    lab_json = os.path.join(run_dir, "lab.json")
    try:
        description = read_json(lab_json)
        running = read_json(os.path.join(run_dir, "state.json"))["namespaces"]
    except (OSError, ValueError, KeyError) as error:
        return fail(SETUP_FAILED, "no lab in %s: %s" % (arguments.run_dir, error))
    if not running:
        return fail(SETUP_FAILED, "the lab in %s is down" % arguments.run_dir)
    environment = dict(os.environ, TARVO_LAB_JSON=lab_json)
    command = ["ip", "netns", "exec", description["netns"][arguments.netns]] + arguments.cmd
    try:
        os.execvpe(command[0], command, environment)
    except OSError as error:
        return fail(SETUP_FAILED, "cannot run ip: %s" % error)


def command_run(arguments, argv):
    if os.geteuid() != 0:
        return run_in_user_namespace(argv)
    if arguments.inside:
        # Inside a user namespace of our own: ip netns keeps its namespaces
        # under /run/netns, which needs a /run that this user may write.
        try:
            subprocess.run(["mount", "-t", "tmpfs", "lab-run", "/run"], check=True,
                           capture_output=True)
            os.makedirs("/run/netns", exist_ok=True)
        except (OSError, subprocess.CalledProcessError) as error:
            return fail(NO_NAMESPACES, "cannot mount a private /run: %s" % error)

    signals = Signals()
    signals.block()
    temporary = arguments.run_dir is None
    run_dir = tempfile.mkdtemp(prefix="tarvo-lab-") if temporary else arguments.run_dir
    lab = Lab(run_dir, signals)
    status = None
    try:
        try:
            lab.up(arguments.variant, arguments.loss, arguments.loss_direction,
                   arguments.delay, arguments.prefix, arguments.timer)
        except Interrupted as interrupted:
            status = 128 + interrupted.signum
        except NoNamespaces as error:
            status = fail(NO_NAMESPACES, "cannot set up the lab: %s" % error)
        except (SetupError, OSError) as error:
            status = fail(SETUP_FAILED, "cannot set up the lab: %s" % error)
        else:
            status = run_command(lab, arguments.cmd, signals)
    finally:
        for problem in lab.down():
            print("lab.py: while taking the lab down: %s" % problem, file=sys.stderr)
        # A run directory that the caller named is the caller's to remove.
        if temporary and not arguments.keep_run_dir:
            shutil.rmtree(run_dir, ignore_errors=True)
        elif temporary:
            print("lab.py: run directory kept: %s" % run_dir, file=sys.stderr)
    return status


def run_command(lab, cmd, signals):
    """CMD in the client namespace, with the caller's standard streams."""
    environment = dict(os.environ, TARVO_LAB_JSON=os.path.join(lab.run_dir, "lab.json"))
    try:
        process = subprocess.Popen(["ip", "netns", "exec", lab.state["netns"]["client"]] + cmd,
                                   env=environment, preexec_fn=Signals.unblock_in_child)
    except OSError as error:
        return fail(SETUP_FAILED, "cannot run ip: %s" % error)
    give_up_at = None
    while process.poll() is None:
        info = signals.wait(POLL_S)
        if info is not None:
            if info.si_code in SENT_BY_PROCESS:
                process.send_signal(info.si_signo)
            give_up_at = give_up_at or time.monotonic() + CMD_GRACE_S
        if give_up_at is not None and time.monotonic() > give_up_at:
            process.kill()
    return exit_status(process.returncode)


def exit_status(returncode):
    return 128 - returncode if returncode < 0 else returncode


def run_in_user_namespace(argv):
    """`run` without root: again, as root of a user namespace of our own."""
    unshare = ["unshare", "--user", "--map-root-user", "--net", "--mount"]
    if shutil.which("unshare") is None:
        return fail(SETUP_FAILED, "missing tools: unshare")
    probe = subprocess.run(unshare + ["true"], capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        return fail(NO_NAMESPACES, "cannot create namespaces without root here: %s"
                    % (probe.stderr.strip() or "unshare failed"))
    signals = Signals()
    signals.block()
    process = subprocess.Popen(unshare + ["--", sys.executable, os.path.abspath(__file__)]
                               + ["run", "--inside"] + argv[1:],
                               preexec_fn=Signals.unblock_in_child)
    while process.poll() is None:
        info = signals.wait(POLL_S)
        if info is not None and info.si_code in SENT_BY_PROCESS:
            process.send_signal(info.si_signo)
    return exit_status(process.returncode)


def main(argv):
    if argv[:1] == ["_stun-ready"]:
        return stun_ready_main(argv[1:])
    arguments = parse_arguments(argv)
    if arguments.command == "run":
        return command_run(arguments, argv)
    return {"up": command_up, "down": command_down, "exec": command_exec}[
        arguments.command](arguments)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
