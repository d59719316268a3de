"""delayq.py on a real router: client -- router -- server network namespaces.

The router queues every UDP datagram it forwards towards the server with the
iptables-legacy NFQUEUE rule the lab uses, and delayq.py holds the verdicts.
The test's own sockets live in the client and server namespaces.

Needs root, `ip netns` and iptables-legacy. Without them the tests are skipped,
except with CI=true, where that is a failure.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

DELAYQ = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "delayq.py")

CLIENT_ADDRESS = "100.64.0.2"
SERVER_ADDRESS = "203.0.113.1"
QUEUE = 0
CLONE_NEWNET = 0x40000000
NOBODY = 65534
RECEIVE_BUFFER = 4 * 1024 * 1024
# How long the test waits for a datagram, a queue state or a process that is
# due: far above what it takes on a busy machine, and only reached on a fault.
WAIT_S = 30

libc = ctypes.CDLL(None, use_errno=True)


def unavailable(reason):
    if os.environ.get("CI") == "true":
        raise AssertionError(f"network namespace lab unavailable under CI: {reason}")
    raise unittest.SkipTest(reason)


def run(*command):
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {completed.stderr.strip()}")
    return completed.stdout


def udp_socket_in(namespace, address):
    """A UDP socket bound to address inside namespace.

    A socket keeps the namespace it was created in, so a short-lived thread
    enters the namespace to create it and the test's own thread never moves.
    """
    result = {}

    def create():
        try:
            with open(f"/run/netns/{namespace}", "rb") as handle:
                if libc.setns(handle.fileno(), CLONE_NEWNET) != 0:
                    error = ctypes.get_errno()
                    raise OSError(error, os.strerror(error))
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # A burst released at once must fit, or the socket drops its tail.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
            sock.bind((address, 0))
            sock.settimeout(WAIT_S)
            result["socket"] = sock
        except OSError as error:
            result["error"] = error

    thread = threading.Thread(target=create)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["socket"]


class DelayQueueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            unavailable("needs root to create network namespaces")
        for tool in ("ip", "iptables-legacy"):
            if shutil.which(tool) is None:
                unavailable(f"{tool} is not installed")
        prefix = f"dq{uuid.uuid4().hex[:8]}"
        cls.client, cls.router, cls.server = (f"{prefix}-{role}" for role in ("client", "router", "server"))
        for namespace in (cls.client, cls.router, cls.server):
            try:
                run("ip", "netns", "add", namespace)
            except RuntimeError as error:
                unavailable(f"cannot create a network namespace: {error}")
            cls.addClassCleanup(subprocess.run, ["ip", "netns", "delete", namespace], capture_output=True)
        cls.build_topology()

    @classmethod
    def build_topology(cls):
        client, router, server = cls.client, cls.router, cls.server
        run("ip", "-n", router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", client)
        run("ip", "-n", router, "link", "add", "wan", "type", "veth", "peer", "name", "eth0", "netns", server)
        for namespace, device, address in (
            (client, "eth0", f"{CLIENT_ADDRESS}/24"),
            (router, "lan", "100.64.0.1/24"),
            (router, "wan", "203.0.113.2/24"),
            (server, "eth0", f"{SERVER_ADDRESS}/24"),
        ):
            run("ip", "-n", namespace, "addr", "add", address, "dev", device)
            run("ip", "-n", namespace, "link", "set", device, "up")
        for namespace in (client, router, server):
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", client, "route", "add", "default", "via", "100.64.0.1")
        run("ip", "-n", server, "route", "add", "100.64.0.0/24", "via", "203.0.113.2")
        run("ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        run(
            "ip", "netns", "exec", router, "iptables-legacy", "-t", "mangle", "-A", "FORWARD",
            "-o", "wan", "-p", "udp", "-j", "NFQUEUE", "--queue-num", str(QUEUE), "--queue-bypass",
        )

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="delayq-test-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.client_socket = udp_socket_in(self.client, CLIENT_ADDRESS)
        self.addCleanup(self.client_socket.close)
        self.server_socket = udp_socket_in(self.server, SERVER_ADDRESS)
        self.addCleanup(self.server_socket.close)
        self.server_endpoint = self.server_socket.getsockname()

    def launch(self, delay_ms, name="ready.json", wrapper=()):
        ready_file = os.path.join(self.directory, name)
        process = subprocess.Popen(
            ["ip", "netns", "exec", self.router, *wrapper, sys.executable, DELAYQ,
             "--queue", str(QUEUE), "--delay-ms", str(delay_ms), "--ready-file", ready_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        )
        self.addCleanup(self.stop_if_running, process)
        return process, ready_file

    def start(self, delay_ms):
        """Starts delayq.py and returns once it holds the queue."""
        process, ready_file = self.launch(delay_ms)
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(ready_file):
            if process.poll() is not None:
                self.fail(f"delayq.py exited with {process.returncode}: {process.stderr.read()}")
            if time.monotonic() > deadline:
                self.fail(f"delayq.py wrote no ready file within {WAIT_S} s")
            time.sleep(0.01)
        with open(ready_file, encoding="utf-8") as handle:
            self.assertIn(f'"pid": {process.pid}', handle.read())
        return process, ready_file

    @staticmethod
    def stop_if_running(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stderr.close()

    def queue_listing(self):
        """This queue's line of the router's nfnetlink_queue list, split, or None."""
        listing = run("ip", "netns", "exec", self.router, "cat", "/proc/net/netfilter/nfnetlink_queue")
        for line in listing.splitlines():
            fields = line.split()
            if fields and fields[0] == str(QUEUE):
                return fields
        return None

    def send_numbered(self, count):
        for number in range(count):
            self.client_socket.sendto(number.to_bytes(4, "big"), self.server_endpoint)

    def receive_numbers(self, count):
        return [int.from_bytes(self.server_socket.recv(64), "big") for _ in range(count)]

    def test_round_trip_takes_at_least_the_delay(self):
        for delay_ms, stop_signal in ((20, signal.SIGTERM), (100, signal.SIGINT)):
            with self.subTest(delay_ms=delay_ms):
                process, _ = self.start(delay_ms)
                for _ in range(5):
                    begin = time.monotonic()
                    self.client_socket.sendto(b"ping", self.server_endpoint)
                    data, source = self.server_socket.recvfrom(64)
                    self.server_socket.sendto(data, source)
                    self.assertEqual(self.client_socket.recv(64), b"ping")
                    self.assertGreaterEqual(time.monotonic() - begin, delay_ms / 1000)
                process.send_signal(stop_signal)
                self.assertEqual(process.wait(timeout=WAIT_S), 0)

    def test_burst_arrives_complete_and_in_order(self):
        delay_ms, count = 100, 200
        self.start(delay_ms)
        begin = time.monotonic()
        self.send_numbered(count)
        first = self.receive_numbers(1)
        first_arrival = time.monotonic()
        numbers = first + self.receive_numbers(count - 1)
        last_arrival = time.monotonic()
        self.assertEqual(numbers, list(range(count)))
        self.assertGreaterEqual(first_arrival - begin, delay_ms / 1000)
        # Held one after another, the burst would take count times the delay;
        # held together, it takes little more than one delay.
        self.assertLess(last_arrival - begin, count * delay_ms / 1000 / 2)
        self.assertEqual(self.queue_listing()[5:7], ["0", "0"], "queue or user drops")

    def test_stop_releases_held_packets_unbinds_and_removes_ready_file(self):
        count = 20
        process, ready_file = self.start(120_000)
        self.send_numbered(count)
        deadline = time.monotonic() + WAIT_S
        while self.queue_listing()[2] != str(count):
            self.assertLess(time.monotonic(), deadline, f"queue never held {count} packets")
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=WAIT_S), 0)
        self.assertEqual(process.stderr.read(), "")
        self.assertFalse(os.path.exists(ready_file))
        self.assertIsNone(self.queue_listing())
        # Released at the stop rather than dropped by the unbind; the
        # socket's time-out of WAIT_S is far below the two minutes they were
        # held for.
        self.assertEqual(self.receive_numbers(count), list(range(count)))

    def assert_start_fails(self, message, wrapper=()):
        # The ready directory is open to everyone so that a tool that wrote
        # its file before holding the queue would be seen doing it.
        os.chmod(self.directory, 0o777)
        process, ready_file = self.launch(0, name="failed.json", wrapper=wrapper)
        self.assertEqual(process.wait(timeout=WAIT_S), 1)
        self.assertEqual(process.stderr.read(), message + "\n")
        self.assertFalse(os.path.exists(ready_file))

    def test_start_fails_on_a_queue_held_by_another_reader(self):
        self.start(0)
        port = self.queue_listing()[1]
        self.assert_start_fails(
            f"delayq: cannot bind queue 0: already bound by another process (netlink port {port})"
        )

    def test_start_fails_without_cap_net_admin(self):
        self.assert_start_fails(
            "delayq: cannot bind queue 0: permission denied (needs CAP_NET_ADMIN in this network namespace)",
            wrapper=("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"),
        )


if __name__ == "__main__":
    unittest.main()
