"""Fixtures for the stand-in's tests: its HTTPS side in-process, or the whole process.

Both talk to the stand-in over real loopback sockets and real TLS, verified
against the CA that it generated.
"""

import http.client
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time

from . import STANDIN_DIR

import api
import common
import eventlog
import pki
import scenario
import service

STANDIN_SCRIPT = os.path.join(STANDIN_DIR, "standin.py")
# How long the tests wait for something that is due: an answer, a datagram,
# the stand-in getting ready or ending. It ends early when that comes, so it
# is long enough for a busy machine and is only reached on a fault.
WAIT_S = 30


class FakeClock:
    """The service's clock, moved on by the test instead of by waiting."""

    def __init__(self):
        self.now = time.time()

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


class FakeProbeSender:
    """Stands for udp.UdpService.order_probe and records every order."""

    def __init__(self, answer=(200, "")):
        self.answer = answer
        self.orders = []  # (order, requester_ip, answer_written, set_while_ordering)
        self.probe_settings = []  # each order's own probe settings, or None

    def order_probe(self, order, requester_ip, answer_written, probe_settings=None):
        self.orders.append((order, requester_ip, answer_written, answer_written.is_set()))
        self.probe_settings.append(probe_settings)
        return self.answer


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def text(self):
        return self.body.decode("utf-8")


def tls_context(ca_file):
    return ssl.create_default_context(cafile=ca_file)


class HttpsClient:
    """Requests over one kept-alive connection (a new one after it breaks)."""

    def __init__(self, host, port, ca_file):
        self._host = host
        self._port = port
        self._context = tls_context(ca_file)
        self.connection = None

    def new_connection(self):
        self.close()
        self.connection = http.client.HTTPSConnection(
            self._host, self._port, context=self._context, timeout=WAIT_S)
        return self.connection

    def send(self, method, path, body=None, headers=None, token=None):
        """Sends a request and returns the raw http.client response, unread."""
        if self.connection is None:
            self.new_connection()
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        self.connection.request(method, path, body=body, headers=headers)
        return self.connection.getresponse()

    def call(self, method, path, body=None, headers=None, token=None):
        response = self.send(method, path, body, headers, token)
        return Response(response.status, response.headers, response.read())

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def write_scenario(run_dir, value):
    """As a test or the lab does it: a complete file renamed over the old one."""
    common.write_atomically(os.path.join(run_dir, "scenario.json"), json.dumps(value))


class InProcessApi:
    """The HTTPS side (service, pages, API) on a free loopback port, with a fake
    probe sender and a clock the test moves."""

    def __init__(self, pki_paths, auto_approve=False):
        self._temp = tempfile.TemporaryDirectory()
        self.run_dir = self._temp.name
        self.clock = FakeClock()
        self.probe_sender = FakeProbeSender()
        self.pki = pki_paths
        self.app = api.ApiApp(
            service.Service(clock=self.clock),
            scenario.Scenario(os.path.join(self.run_dir, "scenario.json")),
            self.probe_sender,
            eventlog.EventLog(os.path.join(self.run_dir, "requests.jsonl")),
            auto_approve=auto_approve)
        self.server = api.ApiServer("127.0.0.1", 0, pki_paths, self.app)
        self.server.start()
        self.client = self.new_client()

    def new_client(self):
        return HttpsClient("127.0.0.1", self.server.port, self.pki.ca_file)

    def set_scenario(self, value):
        write_scenario(self.run_dir, value)

    def requests(self):
        return common.read_json_lines(os.path.join(self.run_dir, "requests.jsonl"))

    def close(self):
        self.client.close()
        self.server.stop()
        self._temp.cleanup()


def shared_pki(directory):
    return pki.ensure_pki(directory, ["127.0.0.1", "standin.test"])


class StandInProcess:
    """standin.py run as the tests of the client run it."""

    def __init__(self, *extra_arguments):
        self._temp = tempfile.TemporaryDirectory()
        self.run_dir = self._temp.name
        self.process = subprocess.Popen(
            [sys.executable, STANDIN_SCRIPT, "--run-dir", self.run_dir, *extra_arguments],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.ready = None

    def wait_ready(self, timeout_s=WAIT_S):
        """The ready file's content, or None when the process ended first."""
        ready_file = os.path.join(self.run_dir, "ready.json")
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if os.path.exists(ready_file):
                with open(ready_file, encoding="utf-8") as f:
                    self.ready = json.load(f)
                return self.ready
            if self.process.poll() is not None:
                return None
            time.sleep(0.05)
        raise TimeoutError("the stand-in did not get ready")

    def client(self):
        return HttpsClient("127.0.0.1", self.ready["api_port"], self.ready["ca_file"])

    def stop(self, timeout_s=2 * WAIT_S):
        """Sends SIGTERM and returns (exit status, standard error)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        _, stderr = self.process.communicate(timeout=timeout_s)
        return self.process.returncode, stderr

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
        self._temp.cleanup()
