#!/usr/bin/env python3
"""The network lab: a client behind real Linux NATs, in network namespaces.

    lab.py run  (--variant V [--loss PCT] [--loss-direction in|out|both] [--delay MS]
                [--timer SECONDS] [--step N] [--hairpin]
                [--router none|miniupnpd|responder] | --nat JSON|@FILE)
                [--prefix NAME] [--run-dir DIR] [--keep-run-dir] -- CMD [ARGS...]
    lab.py up   --run-dir DIR (--variant V [options] | --nat JSON|@FILE) [--prefix NAME]
    lab.py exec --run-dir DIR [--netns client|router|carrier|wire|internet] -- CMD [ARGS...]
    lab.py journal --run-dir DIR
    lab.py down --run-dir DIR

Namespaces joined by veth pairs, one NAT layer or two, or none:

    client 100.64.0.2 --- 100.64.0.1 router 203.0.113.2 --- 203.0.113.1 internet
                                     (NAT)                   198.51.100.10 Server A
                                                             198.51.100.20 Server B
                                                             198.51.100.30 (never contacted)
                                                             192.0.2.80    the HTTPS API

    client 192.168.1.2 --- router 100.64.0.2 --- carrier 203.0.113.2 --- internet

    client 203.0.113.2 --- 203.0.113.1 internet

A path with loss, outages, delay or duplication has a "wire" namespace
between the outermost NAT and the internet, where those happen (natpath.py,
outages.py). The routers
do NAT with nftables as the path's layers say (a --variant is a preset
path). In the internet namespace coturn answers STUN on both servers' ports
20000 and 20001, and the stand-in serves the HTTPS API and sends probe
datagrams. No namespace has a link to the one lab.py started in, so nothing
the lab sends can leave it. The home router may also answer the
port-mapping protocols (UPnP IGD, NAT-PMP, PCP): with Debian's miniupnpd,
which refuses to map on the lab's reserved addresses as it would behind a
carrier's NAT, or with the lab's own responder (responder.py), which maps
for real.

`run` brings a lab up, runs CMD in the client namespace and takes the lab down
again on every way out; it exits with CMD's status (128+N when CMD ended by
signal N). Without root it re-executes itself in a user namespace of its own.
`up` leaves the lab running until `down`; both need root. `journal` prints
the public endpoint that the whole path gave each UDP flow of the client.
lab.py exits with 3 when the lab cannot be set up and 4 when network
namespaces cannot be created here at all. See lab/README.md.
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
import uuid

import natpath

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402  (files, stopping a child)
from common import SetupError, remove_quietly, write_atomically  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_DIR = os.path.dirname(HERE)
STANDIN = os.path.join(LAB_DIR, "standin", "standin.py")
DELAYQ = os.path.join(HERE, "delayq.py")
OUTAGES = os.path.join(HERE, "outages.py")
RESPONDER = os.path.join(HERE, "responder.py")

SETUP_FAILED = 3
NO_NAMESPACES = 4

VARIANTS = ("full-cone", "restricted-cone", "port-restricted", "symmetric",
            "address-dependent", "udp-blocked", "eim-short-timer",
            "restricted-cone-short-timer", "eim-allocated", "sequential",
            "pooled") + tuple(natpath.LAYERED_PRESETS)
# Variants whose NAT state lapses after an idle timer (--timer), as in NATs
# that forget idle UDP state quickly.
SHORT_TIMER_VARIANTS = ("eim-short-timer", "restricted-cone-short-timer")
DEFAULT_TIMER_S = 2.0
MAX_TIMER_S = 600.0
# The short-timer mapping lets conntrack forget an idle flow after 1 s (its
# shortest UDP timeout), which must not be longer than the mapping's timer;
# see natpath.normalise_layer.
MIN_EIM_TIMER_S = 1.0
CONNTRACK_UDP_TIMEOUT_S = 1
LOSS_DIRECTIONS = ("in", "out", "both")
# From the client outwards; "carrier" is there only with two NAT layers and
# "wire" only on a path with loss, outages, delay or duplication.
NETNS_ROLES = ("client", "router", "carrier", "wire", "internet")

PUBLIC_ADDRESS = "203.0.113.2"
SERVER_A = "198.51.100.10"
SERVER_B = "198.51.100.20"
UNCONTACTED_HOST = "198.51.100.30"
API_ADDRESS = "192.0.2.80"
STUN_PORTS = (20000, 20001)
ALT_PORT = 20002
PROBE_PORT = 20003
# The home router's port-mapping services on its LAN address.
PORT_MAPPING_PORT = 5351
ROUTER_HTTP_PORT = 5000
MAX_LEASE_S = 120

# Addresses of the links, from the client outwards: (inside, outside) of
# each link, a /24 each. One NAT layer: client -- router -- internet; two:
# client -- home router -- carrier NAT -- internet, with shared address space
# between the two NATs as carriers use it.
ONE_LAYER_LINKS = [("100.64.0.2", "100.64.0.1")]
TWO_LAYER_LINKS = [("192.168.1.2", "192.168.1.1"), ("100.64.0.2", "100.64.0.1")]
# The outermost NAT's public side; the next hop is the internet, or the wire.
UPSTREAM_LINK = (PUBLIC_ADDRESS, "203.0.113.1")
UPSTREAM_NETWORK = "203.0.113.0/24"
# Between the wire and the internet, when there is a wire.
WIRE_LINK = ("198.18.0.1", "198.18.0.2")

# Interface names inside the namespaces; each namespace has its own, so two
# labs never clash on them.
LAN = natpath.LAN
WAN = natpath.WAN
CLIENT_LINK = "eth0"
INTERNET_LINK = "eth0"

# The delay queues of the wire, one per direction.
DELAY_QUEUES = {"out": 0, "in": 1}
DELAYQ_NAMES = {"out": "delayq", "in": "delayq-in"}
# The wire's outages: the process that starts them, and its record of each.
OUTAGES_NAME = "outages"
OUTAGE_SCHEDULE = "outages.jsonl"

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


def missing_tools(path):
    needed = ["ip", "nft", "turnserver"]
    if any(natpath.delayed(path[direction]) for direction in natpath.DIRECTIONS):
        needed.append("iptables-legacy")
    needed += {"none": [], "miniupnpd": ["miniupnpd"], "responder": ["conntrack"]}[path["router"]]
    return [tool for tool in needed if shutil.which(tool) is None]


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


def natpmp_answers(gateway, timeout_s):
    """True when gateway answers a NAT-PMP external-address request, with any
    result, within timeout_s."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(0.2)
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            sock.sendto(b"\x00\x00", (gateway, PORT_MAPPING_PORT))
            try:
                answer, source = sock.recvfrom(2048)
            except (socket.timeout, ConnectionRefusedError):
                continue
            if source == (gateway, PORT_MAPPING_PORT) and answer[:2] == b"\x00\x80":
                return True
    return False


def natpmp_ready_main(argv):
    """Internal: run in the client namespace to see that the router answers."""
    if not natpmp_answers(argv[1], float(argv[0])):
        print("no NAT-PMP answer from %s" % argv[1], file=sys.stderr)
        return 1
    return 0


def miniupnpd_config(lan_network):
    # Debian's package brings no configuration of its own; the lab's names
    # the interfaces, keeps mappings to the asking host (secure_mode) and to
    # unprivileged ports of the LAN, and caps leases as the responder does.
    return "\n".join([
        "ext_ifname=%s" % WAN,
        "listening_ip=%s" % LAN,
        "http_port=%d" % ROUTER_HTTP_PORT,
        "enable_natpmp=yes",
        "enable_upnp=yes",
        "secure_mode=yes",
        "system_uptime=yes",
        "uuid=%s" % uuid.uuid4(),
        "allow 1024-65535 %s 1024-65535" % lan_network,
        "deny 0-65535 0.0.0.0/0 0-65535",
    ]) + "\n"


def stun_ready_main(argv):
    """Internal: run in the internet namespace to see that coturn answers."""
    timeout_s = float(argv[0])
    for text in argv[1:]:
        host, port = text.rsplit(":", 1)
        if not stun_answers((host, int(port)), timeout_s):
            print("no STUN answer from %s" % text, file=sys.stderr)
            return 1
    return 0


# ---------------------------------------------------------------- topology

def check_tools(path):
    missing = missing_tools(path)
    if missing:
        raise SetupError("missing tools: %s (scripts/install-deps.sh installs them)"
                         % ", ".join(missing))
    if any(natpath.delayed(path[d]) for d in natpath.DIRECTIONS) and not os.path.exists(DELAYQ):
        raise SetupError("a delay needs %s, which is not there" % DELAYQ)


def describe(path, prefix, preset, topology, names, daemons):
    """lab.json: the path as it was built, where everything is, and its truth."""
    layers = [dict(layer, netns=names[role], public_address=pool[0], public_addresses=pool)
              for layer, role, pool in zip(path["layers"], topology.routers, topology.pools)]
    description = dict(preset or {"variant": None, "loss": None, "loss_direction": None,
                                  "delay": None, "timer": None})
    description.update({
        "prefix": prefix,
        "netns": names,
        "nat": dict(path, layers=layers),
        "truth": natpath.truth(path),
        "api_base_url": "https://%s" % API_ADDRESS,
        "ca_file": daemons["ca_file"],
        "server_a": SERVER_A, "server_b": SERVER_B,
        "uncontacted_host": UNCONTACTED_HOST,
        "stun_ports": list(STUN_PORTS), "probe_port": PROBE_PORT, "alt_port": ALT_PORT,
        "client_address": topology.client_address, "public_address": PUBLIC_ADDRESS,
        "standin_run_dir": daemons["standin_run_dir"],
        "outage_schedule": daemons["outage_schedule"],
        "router": daemons["router"],
        "pids": daemons["pids"],
    })
    return description


class Topology:
    """The namespaces of a path and the commands that wire them together.

        client [-- router [-- carrier]] [-- wire] -- internet

    Both ends of each veth pair are made inside the lab's namespaces, so no
    interface of the lab ever shows in the namespace lab.py runs in. Each
    router routes to the next hop outwards only; the internet knows the way
    back to the outermost NAT's public address and nothing behind it, and
    forwards nothing: nothing the lab sends can leave it.
    """

    def __init__(self, path):
        layers = len(path["layers"])
        self.routers = ["router", "carrier"][:layers]
        self.wire = natpath.needs_wire(path)
        self.roles = ["client"] + self.routers + (["wire"] if self.wire else []) + ["internet"]
        self.links = {0: [], 1: ONE_LAYER_LINKS, 2: TWO_LAYER_LINKS}[layers] + [UPSTREAM_LINK]
        # Without NAT the client holds the public address itself.
        self.client_address = self.links[0][0]
        # Each router's public address is the inside address of the link
        # beyond it; a pooled layer has the addresses after it too.
        self.public_addresses = [link[0] for link in self.links[1:]]
        self.pools = [natpath.pool_addresses(address, layer["mapping"])
                      for address, layer in zip(self.public_addresses, path["layers"])]

    def commands(self, names):
        commands = []
        hops = ["client"] + self.routers
        for inside, outside in zip(hops, hops[1:]):
            commands.append(veth(names[outside], LAN, names[inside],
                                 CLIENT_LINK if inside == "client" else WAN))
        outermost = names[hops[-1]]
        outer_link = WAN if self.routers else CLIENT_LINK
        if self.wire:
            commands.append(veth(names["wire"], natpath.WIRE_INNER, outermost, outer_link))
            commands.append(veth(names["wire"], natpath.WIRE_OUTER, names["internet"],
                                 INTERNET_LINK))
        else:
            commands.append(veth(outermost, outer_link, names["internet"], INTERNET_LINK))
        for role in self.roles:
            commands.append(["ip", "-n", names[role], "link", "set", "lo", "up"])

        def address(role, interface, ip, prefix_length=24, via=None):
            namespace = names[role]
            commands.extend([
                ["ip", "-n", namespace, "addr", "add", "%s/%d" % (ip, prefix_length),
                 "dev", interface],
                ["ip", "-n", namespace, "link", "set", interface, "up"]])
            if via is not None:
                commands.append(["ip", "-n", namespace, "route", "add", "default", "via", via])

        address("client", CLIENT_LINK, self.links[0][0], via=self.links[0][1])
        for index, router in enumerate(self.routers):
            address(router, LAN, self.links[index][1])
            address(router, WAN, self.links[index + 1][0], via=self.links[index + 1][1])
            # The rest of a pooled layer's addresses, in the link's own
            # network, so that the next hop finds them on the link.
            for pooled in self.pools[index][1:]:
                commands.append(["ip", "-n", names[router], "addr", "add", pooled + "/32",
                                 "dev", WAN])
            # A hairpinned datagram leaves by the interface it came in on,
            # which would make the router tell the sender to go direct.
            commands += [["ip", "netns", "exec", names[router], "sysctl", "-q", "-w", setting]
                         for setting in ("net.ipv4.ip_forward=1",
                                         "net.ipv4.conf.all.send_redirects=0",
                                         "net.ipv4.conf.%s.send_redirects=0" % LAN)]
        if self.wire:
            address("wire", natpath.WIRE_INNER, UPSTREAM_LINK[1])
            address("wire", natpath.WIRE_OUTER, WIRE_LINK[0], prefix_length=30,
                    via=WIRE_LINK[1])
            commands.append(["ip", "netns", "exec", names["wire"], "sysctl", "-q", "-w",
                             "net.ipv4.ip_forward=1"])
            address("internet", INTERNET_LINK, WIRE_LINK[1], prefix_length=30)
            commands.append(["ip", "-n", names["internet"], "route", "add", UPSTREAM_NETWORK,
                             "via", WIRE_LINK[0]])
        else:
            address("internet", INTERNET_LINK, UPSTREAM_LINK[1])
        for server in (SERVER_A, SERVER_B, UNCONTACTED_HOST, API_ADDRESS):
            commands.append(["ip", "-n", names["internet"], "addr", "add", server + "/32",
                             "dev", "lo"])
        return commands


def veth(namespace, name, peer_namespace, peer_name):
    return ["ip", "-n", namespace, "link", "add", name, "type", "veth",
            "peer", "name", peer_name, "netns", peer_namespace]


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

    def up(self, path, prefix, preset=None):
        """Brings up a lab for a path in its normal form (natpath.normalise).

        preset holds the --variant options that the path was made from, for
        lab.json; None for a path given with --nat.
        """
        check_tools(path)
        self._claim_run_dir()
        topology = Topology(path)
        names = {role: "%s-%s" % (prefix, role) for role in topology.roles}
        self.state.update(variant=(preset or {}).get("variant"), prefix=prefix, netns=names)
        self.save()
        self._make_namespaces(topology, names)
        self._load_rulesets(path, topology, names)
        daemons = self._start_daemons(path, topology, names)
        description = describe(path, prefix, preset, topology, names, daemons)
        write_atomically(os.path.join(self.run_dir, "lab.json"),
                         json.dumps(description, indent=1) + "\n")
        return description

    def _claim_run_dir(self):
        """Makes the run directory this lab's, clear of an earlier lab's files;
        refused while another lab is still recorded there."""
        os.makedirs(self.run_dir, exist_ok=True)
        try:
            earlier = read_json(self.state_file)
        except (OSError, ValueError):
            earlier = {}
        if earlier.get("namespaces") or earlier.get("processes"):
            # Its record would be overwritten, and nothing could take it down.
            raise SetupError("a lab is still up in %s: take it down first" % self.run_dir)
        for stale in ["lab.json", OUTAGE_SCHEDULE] + [
                "%s.ready" % name for name in list(DELAYQ_NAMES.values()) + [OUTAGES_NAME]]:
            remove_quietly(os.path.join(self.run_dir, stale))

    def _make_namespaces(self, topology, names):
        for role in topology.roles:
            self._add_namespace(names[role])
            self.signals.check()
        for command in topology.commands(names):
            run_tool(command)
        self.signals.check()

    def _load_rulesets(self, path, topology, names):
        """Each router's NAT and firewall, the host firewall and the wire."""
        for layer, role, pool in zip(path["layers"], topology.routers, topology.pools):
            # Conntrack's UDP timers live per namespace.
            for name in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"):
                run_tool(["ip", "netns", "exec", names[role], "sysctl", "-q", "-w",
                          "net.netfilter.%s=%d" % (name, layer["conntrack_udp_timeout_s"])])
            # UDP is blocked at the outermost NAT.
            blocked = path["udp_blocked"] and role == topology.routers[-1]
            # The home router forwards the responder's mappings.
            port_mapping = path["router"] == "responder" and role == "router"
            run_tool(["ip", "netns", "exec", names[role], "nft", "-f", "-"],
                     natpath.layer_ruleset(layer, pool, blocked, port_mapping))
        if path["host_firewall"]:
            run_tool(["ip", "netns", "exec", names["client"], "nft", "-f", "-"],
                     natpath.host_firewall_ruleset())
        if topology.wire:
            run_tool(["ip", "netns", "exec", names["wire"], "nft", "-f", "-"],
                     natpath.wire_ruleset(path, PUBLIC_ADDRESS, WIRE_LINK[1]))
        self.signals.check()

    def _start_daemons(self, path, topology, names):
        """The servers in the internet, the wire's impairments and the router's
        daemon, each ready; what lab.json says of them."""
        turnserver = self._start_turnserver(names["internet"])
        standin_dir = os.path.join(self.run_dir, "standin")
        standin, ready = self._start_standin(names["internet"], standin_dir)
        pids = {"turnserver": turnserver, "standin": standin}
        for direction in natpath.DIRECTIONS:
            if natpath.delayed(path[direction]):
                pids[DELAYQ_NAMES[direction]] = self._start_delay(names["wire"], direction,
                                                                   path[direction])
        schedule = None
        if path["outages"] is not None:
            schedule = os.path.join(self.run_dir, OUTAGE_SCHEDULE)
            pids[OUTAGES_NAME] = self._start_outages(names["wire"], path["outages"], schedule)
        # Last, so that it stops first, while everything it asks of the
        # router is still there.
        router = None
        if path["router"] != "none":
            router = self._start_router(path["router"], names, topology)
            pids[path["router"]] = router.pop("pid")
        return {"ca_file": ready["ca_file"], "standin_run_dir": standin_dir,
                "outage_schedule": schedule, "router": router, "pids": pids}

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

    def _start_delay(self, wire, direction, impairments):
        """A delay queue for one direction of the wire; returns its PID."""
        name = DELAYQ_NAMES[direction]
        queue = DELAY_QUEUES[direction]
        ready_file = os.path.join(self.run_dir, "%s.ready" % name)
        process = self._start(name, wire,
                              [sys.executable, DELAYQ, "--queue", str(queue),
                               "--delay-ms", str(impairments["delay_ms"]),
                               "--jitter-ms", str(impairments["jitter_ms"]),
                               "--reorder-pct", str(impairments["reorder_pct"]),
                               "--reorder-ms", str(natpath.REORDER_HOLD_MS),
                               "--ready-file", ready_file],
                              "%s.log" % name)
        # The rules come only once the reader holds the queue: with
        # --queue-bypass, packets for a queue that nobody reads pass
        # undelayed, without a word.
        self._wait_until(name, process, lambda: os.path.exists(ready_file), "%s.log" % name)
        inner, outer = natpath.WIRE_INNER, natpath.WIRE_OUTER
        source, target = (inner, outer) if direction == "out" else (outer, inner)
        # Forwarded packets, and the copies that the wire's duplication sends
        # itself, which pass the queue on their own.
        for rule in (["FORWARD", "-i", source, "-o", target], ["OUTPUT", "-o", target]):
            run_tool(["ip", "netns", "exec", wire, "iptables-legacy", "-t", "mangle", "-A"]
                     + rule + ["-j", "NFQUEUE", "--queue-num", str(queue), "--queue-bypass"])
        return process.pid

    def _start_outages(self, wire, outages, schedule):
        """The process that starts the wire's outages; returns its PID. The
        first gap counts from its start."""
        ready_file = os.path.join(self.run_dir, "%s.ready" % OUTAGES_NAME)
        command = [sys.executable, OUTAGES, "--seed", str(outages["seed"]),
                   "--length", *("%r" % s for s in outages["length_s"]),
                   "--gap", *("%r" % s for s in outages["gap_s"]),
                   "--set", "ip %s %s" % (natpath.WIRE_TABLE, natpath.OUTAGE_SET),
                   "--schedule", schedule, "--ready-file", ready_file]
        for interface in natpath.OUTAGE_INTERFACES[outages["direction"]]:
            command += ["--interface", interface]
        log_name = "%s.log" % OUTAGES_NAME
        process = self._start(OUTAGES_NAME, wire, command, log_name)
        self._wait_until(OUTAGES_NAME, process, lambda: os.path.exists(ready_file), log_name)
        return process.pid

    def _start_router(self, kind, names, topology):
        """miniupnpd or the responder on the home router, listening on its
        LAN side; waits until a client's NAT-PMP request gets an answer.
        Returns the router's part of lab.json, with the daemon's pid."""
        lan_address = topology.links[0][1]
        lan_network = "%s/24" % ".".join(lan_address.split(".")[:3] + ["0"])
        external_address = topology.public_addresses[0]
        router = {"kind": kind, "lan_address": lan_address, "lan_network": lan_network,
                  "external_address": external_address,
                  "natpmp_port": PORT_MAPPING_PORT, "http_port": ROUTER_HTTP_PORT,
                  "description_url": None, "max_lease_s": None, "log": None,
                  "scenario_file": None}
        if kind == "miniupnpd":
            config = os.path.join(self.run_dir, "miniupnpd.conf")
            write_atomically(config, miniupnpd_config(lan_network))
            log_name = "miniupnpd.log"
            # -d keeps it in the foreground (its PID is the one recorded) and
            # logging to standard error; -P keeps its PID file, which would
            # otherwise be one for the whole machine, in the run directory.
            process = self._start("miniupnpd", names["router"],
                                  ["miniupnpd", "-f", config, "-d", "-P",
                                   os.path.join(self.run_dir, "miniupnpd.pid")], log_name)
            router.update(log=os.path.join(self.run_dir, log_name))
        else:
            responder_dir = os.path.join(self.run_dir, "responder")
            os.makedirs(responder_dir, exist_ok=True)
            for stale in ("ready.json", "log.jsonl", "scenario.json"):
                remove_quietly(os.path.join(responder_dir, stale))
            log_name = os.path.join("responder", "responder.log")
            process = self._start("responder", names["router"],
                                  [sys.executable, RESPONDER, "--run-dir", responder_dir,
                                   "--lan-address", lan_address, "--lan-network", lan_network,
                                   "--external-address", external_address,
                                   "--http-port", str(ROUTER_HTTP_PORT),
                                   "--max-lease", str(MAX_LEASE_S)], log_name)
            ready_file = os.path.join(responder_dir, "ready.json")
            self._wait_until("the responder", process, lambda: os.path.exists(ready_file),
                             log_name)
            router.update(log=os.path.join(responder_dir, "log.jsonl"),
                          scenario_file=os.path.join(responder_dir, "scenario.json"),
                          description_url=read_json(ready_file)["description_url"],
                          max_lease_s=MAX_LEASE_S)
        ping = ["ip", "netns", "exec", names["client"], sys.executable,
                os.path.abspath(__file__), "_natpmp-ready", "0.5", lan_address]

        def answers():
            return subprocess.run(ping, capture_output=True, check=False,
                                  preexec_fn=Signals.unblock_in_child).returncode == 0
        self._wait_until(kind, process, answers, log_name)
        router["pid"] = process.pid
        return router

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
            common.stop(process, STOP_GRACE_S)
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
        which = sub.add_mutually_exclusive_group(required=True)
        which.add_argument("--variant", choices=VARIANTS, help="one of the preset NATs")
        which.add_argument("--nat", type=nat_path, metavar="JSON|@FILE",
                           help="the path's NAT layers and impairments as JSON, or a file "
                                "holding it (see lab/README.md)")
        sub.add_argument("--loss", type=percentage, default=None, metavar="PCT",
                         help="with --variant: per cent of forwarded UDP and TCP packets "
                              "dropped (0-100, in steps of 0.1)")
        sub.add_argument("--loss-direction", choices=LOSS_DIRECTIONS, default=None,
                         help="with --variant: in: internet to client, out: client to "
                              "internet (default both)")
        sub.add_argument("--delay", type=milliseconds, default=None, metavar="MS",
                         help="with --variant: delay added to every packet from client to "
                              "internet")
        sub.add_argument("--timer", type=seconds, default=None, metavar="SECONDS",
                         help="idle timer of the short-timer variants (default %g s)"
                              % DEFAULT_TIMER_S)
        sub.add_argument("--router", choices=natpath.ROUTERS, default=None,
                         help="with --variant: what answers UPnP IGD, NAT-PMP and PCP on "
                              "the home router (default none)")
        sub.add_argument("--step", type=port_step, default=None, metavar="N",
                         help="with --variant sequential: the step between the public "
                              "ports of new flows (1-%d, default 1)" % natpath.MAX_PORT_STEP)
        sub.add_argument("--hairpin", action="store_true",
                         help="with --variant: every NAT layer sends a datagram from its "
                              "LAN to one of its public endpoints back in (hairpinning)")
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

    journal = commands.add_parser(
        "journal", help="the public endpoint that the path gave each UDP flow of the client")
    journal.add_argument("--run-dir", required=True, metavar="DIR")

    arguments = parser.parse_args(argv)
    if arguments.command in ("run", "exec"):
        if arguments.cmd[:1] == ["--"]:
            arguments.cmd = arguments.cmd[1:]
        if not arguments.cmd:
            parser.error("%s needs a command after --" % arguments.command)
    return arguments


def nat_path(text):
    """A path in its normal form from --nat: JSON, or @FILE holding it."""
    if text.startswith("@"):
        try:
            with open(text[1:], encoding="utf-8") as f:
                text = f.read()
        except OSError as error:
            raise argparse.ArgumentTypeError("cannot read %s: %s" % (text[1:], error.strerror))
    try:
        return natpath.parse(text)
    except natpath.PathError as error:
        raise argparse.ArgumentTypeError("not a path: %s" % error) from None


def lab_path(arguments):
    """(path, preset options for lab.json) from --nat or from --variant and its
    options; a SetupError for options that do not fit."""
    variant_only = {"--loss": arguments.loss, "--loss-direction": arguments.loss_direction,
                    "--delay": arguments.delay, "--timer": arguments.timer,
                    "--router": arguments.router, "--step": arguments.step,
                    "--hairpin": arguments.hairpin or None}
    if arguments.nat is not None:
        given = [option for option, value in variant_only.items() if value is not None]
        if given:
            raise SetupError("%s apply only to --variant; a --nat path carries its own"
                             % ", ".join(given))
        return arguments.nat, None
    timer_s = check_timer(arguments.variant, arguments.timer)
    loss = arguments.loss or 0
    direction = arguments.loss_direction or "both"
    delay_ms = arguments.delay or 0
    preset = {"variant": arguments.variant, "loss": loss, "loss_direction": direction,
              "delay": delay_ms, "timer": timer_s}
    try:
        path = natpath.preset(arguments.variant, loss, direction, delay_ms, timer_s,
                              arguments.router or "none", arguments.step, arguments.hairpin)
    except natpath.PathError as error:
        raise SetupError("--variant %s: %s" % (arguments.variant, error)) from None
    return path, preset


def percentage(text):
    """A loss rate in per cent, in the path's steps of 0.1."""
    try:
        return natpath.normalise_impairments("--loss", {"loss_pct": float(text)})["loss_pct"]
    except (ValueError, natpath.PathError):
        raise argparse.ArgumentTypeError("not a percentage from 0 to 100 in steps of 0.1: %s"
                                         % text) from None


def milliseconds(text):
    value = int(text)
    if not 0 <= value <= 60000:
        raise argparse.ArgumentTypeError("not a delay from 0 to 60000 ms: %s" % text)
    return value


def port_step(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= natpath.MAX_PORT_STEP:
        raise argparse.ArgumentTypeError("not a port step from 1 to %d: %s"
                                         % (natpath.MAX_PORT_STEP, text))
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
        path, preset = lab_path(arguments)
        lab.up(path, arguments.prefix, preset)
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
    if arguments.netns not in description["netns"]:
        return fail(SETUP_FAILED, "the lab in %s has no %s namespace" % (arguments.run_dir,
                                                                         arguments.netns))
    environment = dict(os.environ, TARVO_LAB_JSON=lab_json)
    command = ["ip", "netns", "exec", description["netns"][arguments.netns]] + arguments.cmd
    try:
        os.execvpe(command[0], command, environment)
    except OSError as error:
        return fail(SETUP_FAILED, "cannot run ip: %s" % error)


def command_journal(arguments):
    refused = needs_root("journal")
    if refused is not None:
        return refused
    try:
        description = read_json(os.path.join(arguments.run_dir, "lab.json"))
    except (OSError, ValueError) as error:
        return fail(SETUP_FAILED, "no lab in %s: %s" % (arguments.run_dir, error))
    if not description["nat"]["layers"]:
        return fail(SETUP_FAILED, "the lab in %s has no NAT, so no journal: every flow's "
                                  "public endpoint is its local one" % arguments.run_dir)
    layers = []
    for layer in description["nat"]["layers"]:
        listing = subprocess.run(["ip", "netns", "exec", layer["netns"], "nft", "-j", "list",
                                  "set", "ip", "lab", "journal"],
                                 capture_output=True, text=True, check=False)
        if listing.returncode != 0:
            return fail(SETUP_FAILED, "cannot read the journal of %s: %s"
                        % (layer["netns"], listing.stderr.strip()))
        layers.append(journal_entries(listing.stdout))
    print(json.dumps({"flows": compose_journals(description["client_address"], layers)}))
    return 0


def journal_entries(nft_json):
    """(inside port, remote address, remote port, public address, public port)
    of each element of a router's journal, from `nft -j list set`."""
    entries = []
    for item in json.loads(nft_json)["nftables"]:
        for element in item.get("set", {}).get("elem", []):
            entries.append(tuple(element["elem"]["val"]["concat"]))
    return entries


def compose_journals(client_address, layers):
    """The public endpoints that the whole path gave each flow of the client.

    layers holds, from the client outwards, each router's journal entries.
    Each LAN has one host (the client, or the router inside), so the inside
    port names the inside endpoint. A flow's public endpoint at one layer is
    the inside endpoint at the next, towards the same remote endpoint. A flow
    that the NAT gave another public endpoint during its life appears once
    per endpoint.
    """
    pairs = sorted({entry[:3] for entry in layers[0]})
    # (local endpoint, remote endpoint, inside port at the next layer)
    flows = [((client_address, port), (remote, remote_port), port)
             for port, remote, remote_port in pairs]
    public = {}
    for entries in layers:
        next_flows = []
        for local, remote, inside_port in flows:
            for entry in sorted(entries):
                if entry[0] == inside_port and tuple(entry[1:3]) == remote:
                    public[(local, remote, entry[4])] = tuple(entry[3:5])
                    next_flows.append((local, remote, entry[4]))
        flows = next_flows
    return [{"local": list(local), "remote": list(remote),
             "public": list(public[(local, remote, port)])}
            for local, remote, port in flows]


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
            path, preset = lab_path(arguments)
            lab.up(path, arguments.prefix, preset)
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
    if argv[:1] == ["_natpmp-ready"]:
        return natpmp_ready_main(argv[1:])
    arguments = parse_arguments(argv)
    if arguments.command == "run":
        return command_run(arguments, argv)
    return {"up": command_up, "down": command_down, "exec": command_exec,
            "journal": command_journal}[
        arguments.command](arguments)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
