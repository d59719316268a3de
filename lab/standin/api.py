"""The HTTPS side of the stand-in: the API, the device page and the report pages.

ApiApp turns one request into a Reply (what to send, and how badly: the
scenario's scripted faults); ApiServer is the HTTP/1.1 server over TLS that
reads requests and writes replies, one thread per connection, with
keep-alive so that a client can reuse its connection.
"""

import datetime
import hashlib
import http.server
import itertools
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Optional

import hostile
import pages
import service as service_module

DEVICE_CODE_PATH = "/api/cli/device-code.php"
DEVICE_TOKEN_PATH = "/api/cli/device-token.php"
CHECK_LIMIT_PATH = "/api/cli/check-limit.php"
NAT_TEST_PATH = "/api/cli/nat-test.php"
PROBE_SEND_PATH = "/api/cli/probe-send.php"
DEVICE_PAGE_PATH = "/device"
APPROVE_PATH = "/device/approve"
REPORT_PAGE_PREFIX = "/nat-report/"
REPORT_CODE_PATTERN = re.compile(r"[A-Za-z0-9]{4}-[A-Za-z0-9]{4}")

JSON_TYPE = "application/json"
HTML_TYPE = "text/html; charset=utf-8"

# A request body larger than this is refused: nothing the client sends comes near.
MAX_REQUEST_BODY = 4 * 1024 * 1024
HANDSHAKE_TIMEOUT_S = 10
# An idle keep-alive connection is closed after this long.
IDLE_TIMEOUT_S = 60
# A scripted answer waits at most this long for its "wait_for_file".
WAIT_FOR_FILE_S = 30


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: list  # [(name, value)] in the order and spelling sent
    body: bytes
    client_ip: str
    client_port: int
    connection_id: int
    # Probe settings of a scripted answer for this one order (probe endpoint).
    probe_settings: Optional[dict] = None

    def header(self, name):
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None


@dataclass
class Answer:
    status: int
    body: bytes = b""
    content_type: str = JSON_TYPE
    headers: list = field(default_factory=list)
    # Called once the answer has been written (or the attempt has failed).
    after_written: Optional[Callable[[], None]] = None


@dataclass
class Reply:
    answer: Optional[Answer]  # None: close the connection without answering
    stall_s: float = 0.0
    cut: bool = False


def json_answer(value, status=200):
    return Answer(status, _compact_json(value))


def error_answer(status, reason):
    return json_answer({"error": reason}, status)


def html_answer(body, status=200):
    return Answer(status, body, HTML_TYPE)


def _compact_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def make_base_url(host, port):
    if ":" in host:
        host = "[%s]" % host
    return "https://%s" % host if port == 443 else "https://%s:%d" % (host, port)


def redact_authorization(value):
    """Hides the credential of an Authorization value but keeps its form.

    "Bearer abc" becomes "Bearer <redacted sha256=…>" with the first 16 hex
    digits of the credential's SHA-256, so a test that knows the token can
    still tell exactly what was sent.
    """
    _, space, credential = value.partition(" ")
    if not space:
        credential = value
    if not credential:
        return value
    prefix = value[:len(value) - len(credential)]
    digest = hashlib.sha256(credential.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return "%s<redacted sha256=%s>" % (prefix, digest)


class ApiApp:
    """Answers requests from the service's state and the scenario."""

    def __init__(self, service, scenario, udp, requests_log, auto_approve=False):
        self.service = service
        self.scenario = scenario
        self.udp = udp
        self.requests_log = requests_log
        self.auto_approve = auto_approve
        self.base_url = ""  # set by ApiServer once the port is known
        self.stopping = threading.Event()
        self._routes = {
            DEVICE_CODE_PATH: ("POST", self._device_code),
            DEVICE_TOKEN_PATH: ("POST", self._device_token),
            CHECK_LIMIT_PATH: ("GET", self._check_limit),
            NAT_TEST_PATH: ("POST", self._nat_test),
            PROBE_SEND_PATH: ("POST", self._probe_send),
            DEVICE_PAGE_PATH: ("GET", self._device_page),
            APPROVE_PATH: ("POST", self._approve),
        }

    def reply(self, request):
        self._log(request)
        try:
            scripted = self.scenario.next_answer(
                "endpoint " + request.path, self._endpoint_answers(request.path))
            if scripted is None:
                return self._hostile_errors(request, Reply(self._normal_answer(request)))
            script = scripted if isinstance(scripted, dict) else {}
            reply = self._scripted_reply(request, script)
            # A body that the script names is sent as it is.
            if _scripted_body(script) is not None:
                return reply
            return self._hostile_errors(request, reply)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            return Reply(error_answer(500, "internal error"))

    # --- logging ---

    def _log(self, request):
        headers = [[name, redact_authorization(value) if name.lower() == "authorization" else value]
                   for name, value in request.headers]
        self.requests_log.write({
            "connection": request.connection_id,
            "client_ip": request.client_ip,
            "client_port": request.client_port,
            "method": request.method,
            "path": request.path,
            "query": request.query,
            "headers": headers,
            "body": request.body.decode("utf-8", "backslashreplace"),
        })

    # --- the hostile scenario ---

    def _hostile(self):
        return bool(self.scenario.get("hostile"))

    def _hostile_errors(self, request, reply):
        """Under the hostile scenario, every error answer of the API has the hostile body."""
        answer = reply.answer
        if (self._hostile() and answer is not None and answer.status >= 400
                and request.path.startswith("/api/")):
            answer.body = hostile.body()
            answer.content_type = hostile.BODY_TYPE
        return reply

    # --- scripted answers ---

    def _endpoint_answers(self, path):
        endpoints = self.scenario.get("endpoints")
        answers = endpoints.get(path) if isinstance(endpoints, dict) else None
        return answers if isinstance(answers, list) else []

    def _scripted_reply(self, request, script):
        delay_ms = _number(script.get("delay_ms"))
        if delay_ms and self.stopping.wait(delay_ms / 1000):
            return Reply(None)
        wait_for = script.get("wait_for_file")
        if isinstance(wait_for, str) and not self._wait_for_file(wait_for):
            return Reply(None)
        if script.get("close"):
            return Reply(None)
        if "redirect" in script:
            answer = Answer(302, headers=[("Location", str(script["redirect"]))])
        else:
            answer = self._scripted_answer(request, script)
        if "content_type" in script:
            answer.content_type = str(script["content_type"])
        return Reply(answer, stall_s=_number(script.get("stall_ms")) / 1000, cut=bool(script.get("cut")))

    def _wait_for_file(self, path):
        """Waits until `path` exists (at most WAIT_FOR_FILE_S); False on stop."""
        deadline = time.monotonic() + WAIT_FOR_FILE_S
        while not os.path.exists(path) and time.monotonic() < deadline:
            if self.stopping.wait(0.01):
                return False
        return True

    def _scripted_answer(self, request, script):
        if request.path == PROBE_SEND_PATH and isinstance(script.get("probe"), dict):
            # Probe settings for this order alone.
            request.probe_settings = script["probe"]
        status = script.get("status")
        body = _scripted_body(script)
        if body is None and status in (None, 200):
            return self._normal_answer(request)
        status = status if isinstance(status, int) else 200
        answer = Answer(status, body or b"")
        if request.path == PROBE_SEND_PATH and status == 200:
            # The client counts any 200 as an accepted order, so the order is
            # still carried out; only the body is replaced.
            answer.after_written = self._normal_answer(request).after_written
        return answer

    # --- normal answers ---

    def _normal_answer(self, request):
        if request.path.startswith(REPORT_PAGE_PREFIX):
            route = ("GET", self._report_page)
        else:
            route = self._routes.get(request.path)
        if route is None:
            return self._not_found(request)
        method, handler = route
        if request.method != method:
            answer = error_answer(405, "use %s" % method)
            answer.headers.append(("Allow", method))
            return answer
        try:
            return handler(request)
        except service_module.BadRequest as bad:
            return error_answer(400, str(bad))

    def _not_found(self, request):
        if request.path.startswith("/api/"):
            return error_answer(404, "not found")
        return html_answer(pages.message_page(self._page_language(request), "not_found"), 404)

    def _device_code(self, request):
        body = _json_object(request.body)
        if not isinstance(body.get("client_info"), str):
            raise service_module.BadRequest("client_info must be a JSON string")
        answer = self.service.create_device_code(self._device_settings(), self.auto_approve)
        return json_answer(answer)

    def _device_token(self, request):
        body = _json_object(request.body)
        device_code = body.get("device_code")
        if not isinstance(device_code, str):
            raise service_module.BadRequest("device_code must be a JSON string")
        if self.service.device_state(device_code) == "unknown":
            raise service_module.BadRequest("unknown device code")
        step = self.scenario.next_answer("device sequence", self._device_settings().get("sequence"))
        if step is None:
            return json_answer(self.service.poll(device_code, self._token_ttl()))
        return json_answer(self._scripted_poll(device_code, step))

    def _scripted_poll(self, device_code, step):
        status = step.get("status") if isinstance(step, dict) else step
        if status != "ok":
            return {"status": status}
        answer = self.service.grant_now(device_code, self._token_ttl())
        omitted = step.get("omit") if isinstance(step, dict) else None
        omitted = omitted if isinstance(omitted, list) else []
        return {key: value for key, value in answer.items() if key not in omitted}

    def _check_limit(self, request):
        account = self._authorized_account(request)
        if account is None:
            return error_answer(401, "invalid or expired token")
        remaining = self.service.remaining_tests(account, self._daily_allowance())
        answer = {"can_test": remaining > 0, "remaining_tests": remaining}
        override = self.scenario.get("limit")
        if isinstance(override, dict):
            answer.update(override)
        return json_answer(answer)

    def _nat_test(self, request):
        account = self._authorized_account(request)
        if account is None:
            return error_answer(401, "invalid or expired token")
        fields = service_module.validate_report(_json_value(request.body))
        report = self.service.submit_report(account, fields, self._daily_allowance())
        if report is None:
            return error_answer(403, "daily test allowance used up")
        answer = {"report_code": report.code,
                  "report_url": self.base_url + REPORT_PAGE_PREFIX + report.code}
        if self._hostile():
            answer.update(hostile.report_answer())
        override = self.scenario.get("report")
        if isinstance(override, dict):
            answer.update(override)
        return json_answer(answer)

    def _probe_send(self, request):
        order = _json_value(request.body)
        answer_written = threading.Event()
        try:
            status, reason = self.udp.order_probe(order, request.client_ip, answer_written,
                                                  request.probe_settings)
        except Exception:
            answer_written.set()
            raise
        answer = json_answer({"status": "ok"}) if status == 200 else error_answer(status, reason)
        answer.after_written = answer_written.set
        return answer

    def _device_page(self, request):
        params = urllib.parse.parse_qs(request.query)
        device_code = _first(params, "code")
        lang = pages.language(_first(params, "lang"))
        state = self.service.device_state(device_code)
        if state == "pending":
            nonce = self.service.new_page_nonce(device_code)
            user_code = self.service.user_code_of(device_code)
            if nonce is not None and user_code is not None:
                return html_answer(pages.device_page(lang, user_code, device_code, nonce))
            state = "unknown"
        return self._device_state_page(lang, state)

    def _approve(self, request):
        form = urllib.parse.parse_qs(request.body.decode("utf-8", "replace"))
        lang = pages.language(_first(form, "lang"))
        before = self.service.approve(_first(form, "code"), _first(form, "form_token"))
        return self._device_state_page(lang, "approved" if before == "pending" else before)

    def _device_state_page(self, lang, state):
        status = {"approved": 200, "unknown": 404, "expired": 410, "forged": 403}[state]
        return html_answer(pages.message_page(lang, state), status)

    def _report_page(self, request):
        code = request.path[len(REPORT_PAGE_PREFIX):]
        params = urllib.parse.parse_qs(request.query)
        lang = pages.language(_first(params, "lang"))
        # "format=json" gives the stored report as data rather than as a page,
        # so that tests can compare it with what the client sent. The client
        # itself never asks for it.
        as_data = _first(params, "format") == "json"
        report = self.service.report(code) if REPORT_CODE_PATTERN.fullmatch(code) else None
        if report is None:
            if as_data:
                return error_answer(404, "no such report")
            return html_answer(pages.message_page(lang, "report_missing"), 404)
        created = datetime.datetime.fromtimestamp(
            report.created_at, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
        if as_data:
            return json_answer(dict(report.fields, report_code=report.code, created_at=created))
        return html_answer(pages.report_page(lang, report.code, created, report.fields))

    # --- helpers ---

    def _authorized_account(self, request):
        value = request.header("Authorization") or ""
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer" or not token:
            return None
        return self.service.account_for_token(token)

    def _page_language(self, request):
        return pages.language(_first(urllib.parse.parse_qs(request.query), "lang"))

    def _device_settings(self):
        settings = self.scenario.get("device")
        settings = settings if isinstance(settings, dict) else {}
        return hostile.device_settings(settings) if self._hostile() else settings

    def _token_ttl(self):
        return _int_or(self.scenario.get("token_ttl_s"), service_module.DEFAULT_TOKEN_TTL_S)

    def _daily_allowance(self):
        return _int_or(self.scenario.get("daily_allowance"), service_module.DEFAULT_DAILY_ALLOWANCE)


def _scripted_body(script):
    """The body an answer script names (bytes), or None when it names none."""
    if "json" in script:
        body = _compact_json(script["json"])
    elif "body" in script:
        body = str(script["body"]).encode("utf-8")
    else:
        body = None
    size = script.get("body_size")
    if not isinstance(size, int) or isinstance(size, bool):
        return body
    if body is not None:
        # A given body is padded with spaces, which keeps JSON valid.
        return body + b" " * max(0, size - len(body))
    if size < 2:
        return b" " * max(0, size)
    return b'"' + b"x" * (size - 2) + b'"'


def _json_value(body):
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise service_module.BadRequest("the body is not JSON") from None


def _json_object(body):
    value = _json_value(body)
    if not isinstance(value, dict):
        raise service_module.BadRequest("the body must be a JSON object")
    return value


def _first(params, key):
    values = params.get(key)
    return values[0] if values else ""


def _number(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0 else 0


def _int_or(value, default):
    return value if isinstance(value, int) and not isinstance(value, bool) else default


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""
    timeout = IDLE_TIMEOUT_S

    def __init__(self, connection, client_address, server, connection_id):
        self.connection_id = connection_id
        super().__init__(connection, client_address, server)

    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def log_message(self, format, *args):
        # Every request goes to requests.jsonl instead.
        pass

    def _serve(self):
        body = self._read_body()
        if body is None:
            return
        path, _, query = self.path.partition("?")
        request = Request(self.command, path, query, list(self.headers.items()), body,
                          self.client_address[0], self.client_address[1], self.connection_id)
        reply = self.server.app.reply(request)
        try:
            self._write(reply)
        finally:
            if reply.answer is not None and reply.answer.after_written is not None:
                reply.answer.after_written()

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            return self._refuse(411, "send the body with a Content-Length")
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        try:
            length = int(length_text)
        except ValueError:
            length = -1
        if length < 0:
            return self._refuse(400, "bad Content-Length")
        if length > MAX_REQUEST_BODY:
            return self._refuse(413, "body too large")
        body = self.rfile.read(length)
        if len(body) < length:
            self.close_connection = True
            return None
        return body

    def _refuse(self, status, reason):
        # The rest of the stream cannot be framed any more: answer and close.
        self.close_connection = True
        answer = error_answer(status, reason)
        answer.headers.append(("Connection", "close"))
        self._write(Reply(answer))
        return None

    def _write(self, reply):
        answer = reply.answer
        if answer is None:
            self.close_connection = True
            return
        try:
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(answer.body)))
            for name, value in answer.headers:
                self.send_header(name, value)
            self.end_headers()
            self._write_body(answer.body, reply)
        except OSError:
            self.close_connection = True

    def _write_body(self, body, reply):
        if not (reply.cut or reply.stall_s):
            self.wfile.write(body)
            return
        half = len(body) // 2
        self.wfile.write(body[:half])
        if reply.cut or self.server.app.stopping.wait(reply.stall_s):
            self.close_connection = True
            return
        self.wfile.write(body[half:])


class _TlsHttpServer(http.server.ThreadingHTTPServer):
    # Handler threads are joined on close; the connections are shut down
    # first, so that none of them is left waiting on a client.
    daemon_threads = False
    block_on_close = True
    # Never two listeners on one port: a second stand-in must fail to start.
    allow_reuse_port = False

    def __init__(self, address, tls_context, app):
        self.tls_context = tls_context
        self.app = app
        self._lock = threading.Lock()
        self._connections = set()
        self._connection_ids = itertools.count(1)
        self._closing = False
        super().__init__(address, _Handler)

    def server_bind(self):
        # HTTPServer's own version also looks up the host's name, which can
        # hang where no resolver is reachable (the lab's namespaces).
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # slow or broken client cannot hold up the accepting loop.
        request.settimeout(HANDSHAKE_TIMEOUT_S)
        # Headers and body go out in separate writes; without this, the body
        # waits for the client's delayed acknowledgement of the headers.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            connection = self.tls_context.wrap_socket(
                request, server_side=True, do_handshake_on_connect=False)
        except OSError:
            request.close()
            return
        # Tracked before the handshake, so that stopping wakes that too.
        if not self._track(connection):
            connection.close()
            return
        try:
            try:
                connection.do_handshake()
            except (OSError, ValueError):
                return
            _Handler(connection, client_address, self, next(self._connection_ids))
        finally:
            with self._lock:
                self._connections.discard(connection)
            connection.close()

    def _track(self, connection):
        """False once the server is closing: the connection is not served then."""
        with self._lock:
            if self._closing:
                return False
            self._connections.add(connection)
            return True

    def handle_error(self, request, client_address):
        # A client that goes away mid-request is routine, not worth a traceback.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def shut_down_connections(self):
        with self._lock:
            self._closing = True
            connections = list(self._connections)
        for connection in connections:
            try:
                # The plain socket's shutdown: it wakes a thread blocked in a
                # read on this connection without touching the TLS state.
                socket.socket.shutdown(connection, socket.SHUT_RDWR)
            except OSError:
                pass


class ApiServer:
    """The HTTPS listener on one address and port."""

    def __init__(self, host, port, pki, app):
        self._host = host
        self._port = port
        self._pki = pki
        self._app = app
        self._httpd = None
        self._thread = None
        self.base_url = ""

    def start(self):
        """Binds (OSError on failure) and starts serving on a thread of its own."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self._pki.cert_file, self._pki.key_file)
        context.set_alpn_protocols(["http/1.1"])
        self._httpd = _TlsHttpServer((self._host, self._port), context, self._app)
        self.base_url = make_base_url(self._host, self.port)
        self._app.base_url = self.base_url
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.2}, name="https")
        self._thread.start()

    @property
    def port(self):
        return self._httpd.server_address[1]

    def stop(self):
        if self._httpd is None:
            return
        self._app.stopping.set()
        self._httpd.shutdown()
        self._thread.join()
        self._httpd.shut_down_connections()
        self._httpd.server_close()
        self._httpd = None
