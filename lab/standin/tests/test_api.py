"""The stand-in's HTTPS side: sign-in, tokens, allowance, reports, pages, faults, logs.

Most tests run the server objects in-process (with a fake probe sender and a
clock they move); the entry point's tests run standin.py itself. Every
request goes over real TLS, verified against the generated CA.
"""

import hashlib
import http.client
import json
import os
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.parse
from html.parser import HTMLParser

from . import support
from .support import WAIT_S

import api
import hostile
import pki

DEVICE_CODE = "/api/cli/device-code.php"
DEVICE_TOKEN = "/api/cli/device-token.php"
CHECK_LIMIT = "/api/cli/check-limit.php"
NAT_TEST = "/api/cli/nat-test.php"
PROBE_SEND = "/api/cli/probe-send.php"

REPORT = {
    "public_ip": "203.0.113.7",
    "mapping_behavior": "EIM",
    "filtering_behavior": "ADF",
    "nat_type": "Restricted Cone NAT",
    "nat_level": 2,
    "raw_data": '{"mapped_addr1":"203.0.113.7:40000","note":"<b>&</b>"}',
    "duration_ms": 4321,
    "client_os": "linux/amd64",
}

_pki_dir = None
_pki = None


def setUpModule():
    global _pki_dir, _pki
    _pki_dir = tempfile.TemporaryDirectory()
    _pki = support.shared_pki(os.path.join(_pki_dir.name, "pki"))


def tearDownModule():
    _pki_dir.cleanup()


class FormReader(HTMLParser):
    """The forms of a page: [(method, action, {name: value})]."""

    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form":
            self.forms.append((attrs.get("method", "get"), attrs.get("action"), {}))
        elif tag == "input" and self.forms:
            self.forms[-1][2][attrs.get("name")] = attrs.get("value", "")


def forms_of(html):
    reader = FormReader()
    reader.feed(html)
    return reader.forms


class ApiTestCase(unittest.TestCase):
    def setUp(self):
        self.standin = support.InProcessApi(_pki)
        self.client = self.standin.client

    def tearDown(self):
        self.standin.close()

    def start_sign_in(self):
        answer = self.client.call("POST", DEVICE_CODE, {"client_info": "linux/amd64"})
        self.assertEqual(answer.status, 200)
        return answer.json()

    def poll(self, device_code):
        return self.client.call("POST", DEVICE_TOKEN, {"device_code": device_code})

    def approve_through_page(self, device_code, lang="zh-CN"):
        page = self.client.call("GET", "/device?code=%s&lang=%s" % (device_code, lang))
        self.assertEqual(page.status, 200)
        [(method, action, fields)] = forms_of(page.text())
        self.assertEqual(method, "post")
        answer = self.client.call(
            method.upper(), action, urllib.parse.urlencode(fields),
            {"Content-Type": "application/x-www-form-urlencoded"})
        return page, answer

    def signed_in_token(self):
        device_code = self.start_sign_in()["device_code"]
        self.approve_through_page(device_code)
        answer = self.poll(device_code).json()
        self.assertEqual(answer["status"], "ok")
        return answer["access_token"]

    def remaining(self, token):
        answer = self.client.call("GET", CHECK_LIMIT, token=token)
        self.assertEqual(answer.status, 200)
        return answer.json()


class DeviceSignInTest(ApiTestCase):
    def test_sign_in_test_and_report_end_to_end(self):
        started = self.start_sign_in()
        self.assertEqual(set(started), {"device_code", "user_code", "expires_in", "interval"})
        self.assertRegex(started["user_code"], r"^[A-Z0-9]{4}-[A-Z0-9]{4}$")
        self.assertEqual((started["expires_in"], started["interval"]), (600, 5))
        self.assertEqual(self.poll(started["device_code"]).json(), {"status": "pending"})

        page, approved = self.approve_through_page(started["device_code"], "en-US")
        self.assertIn(started["user_code"], page.text())
        self.assertIn("Approve sign-in", page.text())
        self.assertEqual(approved.status, 200)
        self.assertIn("approved", approved.text())

        granted = self.poll(started["device_code"]).json()
        self.assertEqual(granted["status"], "ok")
        self.assertEqual((granted["user_id"], granted["username"]), (1001, "tester"))
        token = granted["access_token"]
        self.assertGreaterEqual(len(token), 32)
        # A repeated poll (say after a lost answer) gets the same token.
        self.assertEqual(self.poll(started["device_code"]).json()["access_token"], token)

        self.assertEqual(self.remaining(token), {"can_test": True, "remaining_tests": 20})
        uploaded = self.client.call("POST", NAT_TEST, REPORT, token=token)
        self.assertEqual(uploaded.status, 200)
        code = uploaded.json()["report_code"]
        self.assertRegex(code, r"^[A-Z0-9]{4}-[A-Z0-9]{4}$")
        base_url = "https://127.0.0.1:%d" % self.standin.server.port
        self.assertEqual(uploaded.json()["report_url"], base_url + "/nat-report/" + code)
        self.assertEqual(self.remaining(token)["remaining_tests"], 19)

        english = self.client.call("GET", "/nat-report/%s?lang=en-US" % code)
        self.assertEqual(english.status, 200)
        self.assertEqual(english.headers["Content-Type"], "text/html; charset=utf-8")
        for shown in ("NAT type", "Restricted Cone NAT", "NAT2", "EIM", "ADF", "203.0.113.7",
                      "4321 ms", "linux/amd64", "203.0.113.7:40000"):
            self.assertIn(shown, english.text())
        # Values from the upload are escaped, never taken as markup.
        self.assertIn("&lt;b&gt;&amp;&lt;/b&gt;", english.text())
        self.assertNotIn("<b>", english.text())
        chinese = self.client.call("GET", "/nat-report/" + code)
        self.assertIn("NAT 类型", chinese.text())
        self.assertEqual(self.client.call("GET", "/nat-report/ZZZZ-9999").status, 404)

    def test_report_as_data(self):
        token = self.signed_in_token()
        code = self.client.call("POST", NAT_TEST, REPORT, token=token).json()["report_code"]
        # After the query that a localized report URL already carries, too.
        for query in ("?format=json", "?lang=en-US&format=json"):
            with self.subTest(query=query):
                answer = self.client.call("GET", "/nat-report/%s%s" % (code, query))
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers["Content-Type"], "application/json")
                stored = answer.json()
                self.assertRegex(stored.pop("created_at"),
                                 r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
                # Every uploaded member as sent, raw data as its original text.
                self.assertEqual(stored, dict(REPORT, report_code=code))
        missing = self.client.call("GET", "/nat-report/ZZZZ-9999?format=json")
        self.assertEqual((missing.status, missing.json()), (404, {"error": "no such report"}))

    def test_device_page_language_and_states(self):
        device_code = self.start_sign_in()["device_code"]
        cases = [
            # (query, status, text on the page)
            ("code=%s&lang=zh-CN" % device_code, 200, "授权登录"),
            ("code=%s&lang=en-US" % device_code, 200, "Approve sign-in"),
            ("code=%s&lang=fr-FR" % device_code, 200, "授权登录"),
            ("code=%s" % device_code, 200, "授权登录"),
            ("code=nonsense&lang=en-US", 404, "Unknown device code"),
            ("lang=zh-CN", 404, "无效的设备码"),
        ]
        for query, status, text in cases:
            with self.subTest(query=query):
                page = self.client.call("GET", "/device?" + query)
                self.assertEqual(page.status, status)
                self.assertIn(text, page.text())

    def test_approval_needs_the_pages_own_form_value(self):
        device_code = self.start_sign_in()["device_code"]
        self.client.call("GET", "/device?code=" + device_code)  # a page was shown
        forged = self.client.call(
            "POST", "/device/approve",
            urllib.parse.urlencode({"code": device_code, "form_token": "guessed"}),
            {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(forged.status, 403)
        self.assertEqual(self.poll(device_code).json(), {"status": "pending"})

    def test_device_code_expires(self):
        self.standin.set_scenario({"device": {"expires_in": 30, "interval": 1}})
        started = self.start_sign_in()
        self.assertEqual((started["expires_in"], started["interval"]), (30, 1))
        page = self.client.call("GET", "/device?code=%s&lang=en-US" % started["device_code"])
        [(_, action, fields)] = forms_of(page.text())
        self.standin.clock.advance(31)
        self.assertEqual(self.poll(started["device_code"]).json(), {"status": "expired"})
        expired_page = self.client.call("GET", "/device?code=%s&lang=en-US" % started["device_code"])
        self.assertEqual(expired_page.status, 410)
        self.assertIn("expired", expired_page.text())
        late = self.client.call("POST", action, urllib.parse.urlencode(fields),
                                {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(late.status, 410)
        self.assertEqual(self.poll(started["device_code"]).json(), {"status": "expired"})

    def test_scenario_device_settings(self):
        self.standin.set_scenario({"device": {
            "user_code": "WXYZ-2345", "device_code": "fixed code", "auto_approve": True,
            "account": {"username": "alice", "user_id": 42}}})
        started = self.start_sign_in()
        self.assertEqual((started["user_code"], started["device_code"]), ("WXYZ-2345", "fixed code"))
        granted = self.poll("fixed code").json()
        self.assertEqual((granted["status"], granted["user_id"], granted["username"]),
                         ("ok", 42, "alice"))
        self.assertEqual(self.remaining(granted["access_token"])["remaining_tests"], 20)

    def test_scripted_poll_sequence_then_real_state(self):
        device_code = self.start_sign_in()["device_code"]
        self.standin.set_scenario({"device": {"sequence": [
            "pending", "OK", {"status": "ok", "omit": ["access_token", "user_id"]}, "expired"]}})
        expected = [
            {"status": "pending"},
            {"status": "OK"},
            {"status": "ok", "username": "tester"},
            {"status": "expired"},
        ]
        for answer in expected:
            self.assertEqual(self.poll(device_code).json(), answer)
        # After the list: the real state, which the scripted "ok" approved.
        granted = self.poll(device_code).json()
        self.assertEqual(granted["status"], "ok")
        self.assertEqual(self.remaining(granted["access_token"])["can_test"], True)

    def test_malformed_requests(self):
        token = self.signed_in_token()
        cases = [
            # (method, path, body, token, status)
            ("POST", DEVICE_CODE, "{not json", None, 400),
            ("POST", DEVICE_CODE, '["client_info"]', None, 400),
            ("POST", DEVICE_CODE, '{"client_info": 7}', None, 400),
            ("POST", DEVICE_TOKEN, '{"device_code": "no such code"}', None, 400),
            ("POST", DEVICE_TOKEN, "{}", None, 400),
            ("POST", DEVICE_TOKEN, b"\xff\xfe", None, 400),
            ("POST", NAT_TEST, "[]", token, 400),
            ("GET", DEVICE_CODE, None, None, 405),
            ("POST", CHECK_LIMIT, None, token, 405),
            ("GET", "/api/cli/nothing.php", None, None, 404),
            ("GET", "/elsewhere", None, None, 404),
        ]
        for method, path, body, bearer, status in cases:
            with self.subTest(method=method, path=path, body=body):
                answer = self.client.call(method, path, body, token=bearer)
                self.assertEqual(answer.status, status)
                if path.startswith("/api/"):
                    self.assertTrue(answer.json()["error"])

    def test_report_upload_checks_every_member(self):
        token = self.signed_in_token()
        broken = [
            # (change to the valid report, what is wrong)
            ({"nat_level": "2"}, "nat_level as a string"),
            ({"nat_level": 2.0}, "nat_level as a fraction"),
            ({"duration_ms": True}, "duration_ms as a boolean"),
            ({"public_ip": None}, "public_ip null"),
            ({"raw_data": {"a": 1}}, "raw_data as a nested object"),
            ({"raw_data": "{broken"}, "raw_data not JSON"),
            ({"raw_data": "[1, 2]"}, "raw_data not an object"),
            ({"client_os": ["linux"]}, "client_os as a list"),
        ]
        for change, why in broken:
            with self.subTest(why):
                report = dict(REPORT, **change)
                self.assertEqual(self.client.call("POST", NAT_TEST, report, token=token).status, 400)
        for key in REPORT:
            with self.subTest(missing=key):
                report = {k: v for k, v in REPORT.items() if k != key}
                answer = self.client.call("POST", NAT_TEST, report, token=token)
                self.assertEqual(answer.status, 400)
                self.assertIn(key, answer.json()["error"])
        # None of the refused uploads counted.
        self.assertEqual(self.remaining(token)["remaining_tests"], 20)


class TokenAndAllowanceTest(ApiTestCase):
    def test_tokens_are_refused_when_missing_unknown_or_expired(self):
        token = self.signed_in_token()
        self.standin.set_scenario({"token_ttl_s": 30})
        short_lived = self.signed_in_token()
        refused = [
            # (Authorization header or None, why)
            (None, "no header"),
            ("Bearer ", "empty token"),
            ("Bearer not-a-token", "unknown token"),
            ("Basic " + token, "another scheme"),
        ]
        for header, why in refused:
            with self.subTest(why):
                headers = {"Authorization": header} if header is not None else {}
                for method, path, body in (("GET", CHECK_LIMIT, None), ("POST", NAT_TEST, REPORT)):
                    self.assertEqual(self.client.call(method, path, body, headers).status, 401)
        self.standin.clock.advance(31)
        self.assertEqual(self.client.call("GET", CHECK_LIMIT, token=short_lived).status, 401)
        self.assertEqual(self.client.call("POST", NAT_TEST, REPORT, token=short_lived).status, 401)
        self.assertEqual(self.client.call("GET", CHECK_LIMIT, token=token).status, 200)
        self.standin.clock.advance(86400)
        self.assertEqual(self.client.call("GET", CHECK_LIMIT, token=token).status, 401)

    def test_allowance_counts_down_to_exhaustion_and_renews_next_day(self):
        self.standin.set_scenario({"daily_allowance": 2})
        token = self.signed_in_token()
        self.assertEqual(self.remaining(token), {"can_test": True, "remaining_tests": 2})
        for left in (1, 0):
            self.assertEqual(self.client.call("POST", NAT_TEST, REPORT, token=token).status, 200)
            self.assertEqual(self.remaining(token)["remaining_tests"], left)
        self.assertEqual(self.remaining(token), {"can_test": False, "remaining_tests": 0})
        refused = self.client.call("POST", NAT_TEST, REPORT, token=token)
        self.assertEqual(refused.status, 403)
        # The allowance belongs to the account: a second sign-in does not renew it.
        self.assertEqual(self.remaining(self.signed_in_token())["remaining_tests"], 0)
        self.standin.clock.advance(86400)
        token = self.signed_in_token()
        self.assertEqual(self.remaining(token), {"can_test": True, "remaining_tests": 2})

    def test_limit_and_report_answers_from_the_scenario(self):
        token = self.signed_in_token()
        link = "https://example.invalid/nat-report/AB12-CD34?x=1&y=2"
        self.standin.set_scenario({"limit": {"can_test": False, "remaining_tests": 5},
                                   "report": {"report_url": link}})
        self.assertEqual(self.remaining(token), {"can_test": False, "remaining_tests": 5})
        uploaded = self.client.call("POST", NAT_TEST, REPORT, token=token).json()
        self.assertEqual(uploaded["report_url"], link)
        # The real report was stored all the same, under its own code.
        self.assertEqual(self.client.call("GET", "/nat-report/" + uploaded["report_code"]).status, 200)
        self.assertEqual(self.client.call("GET", CHECK_LIMIT, token="wrong").status, 401)


class RequestLogTest(ApiTestCase):
    def test_requests_are_logged_as_sent_with_the_token_hidden(self):
        token = self.signed_in_token()
        connection = self.client.new_connection()
        connection.putrequest("POST", "/api/cli/nat-test.php?trace=1&x=%20",
                              skip_host=True, skip_accept_encoding=True)
        body = b'{"odd":"\xff\xfe"}'
        sent = [("Host", "127.0.0.1"), ("content-TYPE", "application/json"),
                ("User-Agent", "TARVO-NAT-CLI/1.1.1 (linux/amd64)"),
                ("Authorization", "Bearer " + token), ("Content-Length", str(len(body)))]
        for name, value in sent:
            connection.putheader(name, value)
        connection.endheaders(body)
        self.assertEqual(connection.getresponse().status, 400)  # not a report

        record = self.standin.requests()[-1]
        self.assertEqual((record["method"], record["path"], record["query"]),
                         ("POST", "/api/cli/nat-test.php", "trace=1&x=%20"))
        digest = hashlib.sha256(token.encode()).hexdigest()[:16]
        expected_headers = [[name, value] for name, value in sent]
        expected_headers[3][1] = "Bearer <redacted sha256=%s>" % digest
        self.assertEqual(record["headers"], expected_headers)
        self.assertEqual(record["body"], '{"odd":"\\xff\\xfe"}')
        self.assertEqual(record["client_ip"], "127.0.0.1")
        with open(os.path.join(self.standin.run_dir, "requests.jsonl"), encoding="utf-8") as f:
            self.assertNotIn(token, f.read())

    def test_keep_alive_and_connection_ids(self):
        first = self.client.new_connection()
        for _ in range(2):
            self.client.call("POST", DEVICE_CODE, {"client_info": "linux/amd64"})
        self.assertIs(self.client.connection, first)
        other = self.standin.new_client()
        other.call("POST", DEVICE_CODE, {"client_info": "linux/amd64"})
        other.close()
        ids = [record["connection"] for record in self.standin.requests()]
        self.assertEqual(ids[0], ids[1])
        self.assertNotEqual(ids[1], ids[2])


class ScriptedAnswerTest(ApiTestCase):
    """The "endpoints" answers, one per request, then the normal answer again."""

    def script(self, *answers, path=CHECK_LIMIT):
        self.standin.set_scenario({"endpoints": {path: list(answers)}})

    def test_status_and_body_answers(self):
        token = self.signed_in_token()
        big = 1536 * 1024
        cases = [
            # (answer, status, body, content type)
            ({"status": 500, "body": "busy"}, 500, b"busy", "application/json"),
            ({"status": 401}, 401, b"", "application/json"),
            ({"status": 204}, 204, b"", "application/json"),
            ({"json": {"can_test": True, "remaining_tests": "many"}}, 200,
             b'{"can_test":true,"remaining_tests":"many"}', "application/json"),
            ({"body": "{}", "content_type": "text/plain"}, 200, b"{}", "text/plain"),
            ({"status": 200, "content_type": "text/html"}, 200,
             b'{"can_test":true,"remaining_tests":20}', "text/html"),
            ({"body_size": big}, 200, b'"' + b"x" * (big - 2) + b'"', "application/json"),
            ({"json": {"can_test": True}, "body_size": big}, 200,
             b'{"can_test":true}' + b" " * (big - 17), "application/json"),
        ]
        for answer, status, body, content_type in cases:
            with self.subTest(answer=str(answer)[:80]):
                self.script(answer)
                got = self.client.call("GET", CHECK_LIMIT, token=token)
                self.assertEqual((got.status, got.headers["Content-Type"]), (status, content_type))
                self.assertEqual(got.body, body)
                # The list is used up: the next request gets the normal answer.
                self.assertEqual(self.remaining(token)["remaining_tests"], 20)

    def test_delay_and_stall(self):
        self.script({"delay_ms": 600})
        started = time.monotonic()
        self.assertEqual(self.client.call("GET", CHECK_LIMIT).status, 401)
        self.assertGreaterEqual(time.monotonic() - started, 0.55)

        # The stall counts from before the first half was read here, so a busy
        # machine shortens what this test measures: the bound leaves it 2 s.
        self.script({"stall_ms": 3000, "json": {"padding": "y" * 1000}})
        response = self.client.send("GET", CHECK_LIMIT)
        length = int(response.headers["Content-Length"])
        first_half = response.read(length // 2)
        started = time.monotonic()
        rest = response.read()
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        self.assertEqual(json.loads(first_half + rest), {"padding": "y" * 1000})

    def test_wait_for_file_holds_the_answer_until_the_file_exists(self):
        with tempfile.TemporaryDirectory() as directory:
            released = os.path.join(directory, "released")
            self.script({"wait_for_file": released})
            answers = []
            caller = threading.Thread(
                target=lambda: answers.append(self.client.call("GET", CHECK_LIMIT).status))
            caller.start()
            deadline = time.monotonic() + WAIT_S
            while not any(r["path"] == CHECK_LIMIT for r in self.standin.requests()):
                self.assertLess(time.monotonic(), deadline, "the request was never read")
                time.sleep(0.01)
            # Read and logged, and held while the file is missing.
            caller.join(0.3)
            self.assertTrue(caller.is_alive())
            open(released, "w", encoding="utf-8").close()
            caller.join(WAIT_S)
            self.assertFalse(caller.is_alive())
        self.assertEqual(answers, [401])

    def test_cut_and_close_break_the_connection(self):
        self.script({"cut": True, "json": {"padding": "z" * 1000}})
        response = self.client.send("GET", CHECK_LIMIT)
        with self.assertRaises(http.client.IncompleteRead):
            response.read()
        self.client.close()

        self.script({"close": True})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.client.send("GET", CHECK_LIMIT)
        self.client.close()
        self.assertEqual(self.client.call("GET", CHECK_LIMIT).status, 401)

    def test_redirect(self):
        self.script({"redirect": "/api/cli/check-limit.php"}, {"redirect": "https://elsewhere.invalid/x"})
        first = self.client.call("GET", CHECK_LIMIT)
        self.assertEqual((first.status, first.headers["Location"], first.body),
                         (302, "/api/cli/check-limit.php", b""))
        self.assertEqual(self.client.call("GET", CHECK_LIMIT).headers["Location"],
                         "https://elsewhere.invalid/x")
        self.assertEqual(self.client.call("GET", CHECK_LIMIT).status, 401)

    def test_scripted_normal_answer_keeps_its_side_effects(self):
        token = self.signed_in_token()
        self.script({"delay_ms": 1}, path=NAT_TEST)
        uploaded = self.client.call("POST", NAT_TEST, REPORT, token=token)
        self.assertEqual(uploaded.status, 200)
        self.assertEqual(self.remaining(token)["remaining_tests"], 19)
        self.script({"status": 500}, path=NAT_TEST)
        self.assertEqual(self.client.call("POST", NAT_TEST, REPORT, token=token).status, 500)
        self.assertEqual(self.remaining(token)["remaining_tests"], 19)


class ProbeEndpointTest(ApiTestCase):
    ORDER = {"payload": "00112233445566778899aabbccddeeff", "probe_host": "127.0.0.2",
             "probe_port": 20003, "target_ip": "127.0.0.1", "target_port": 40000,
             "use_alt_port": False}

    def order(self):
        return self.client.call("POST", PROBE_SEND, self.ORDER,
                                {"Content-Type": "application/json"})

    def test_accepted_order_is_handed_over_and_released_after_the_answer(self):
        answer = self.order()
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.json(), {"status": "ok"})
        [(order, requester_ip, answer_written, set_while_ordering)] = \
            self.standin.probe_sender.orders
        self.assertEqual((order, requester_ip), (self.ORDER, "127.0.0.1"))
        self.assertEqual(self.standin.probe_sender.probe_settings, [None])
        self.assertFalse(set_while_ordering)
        self.assertTrue(answer_written.wait(WAIT_S))
        self.assertNotIn("Authorization", dict(self.standin.requests()[-1]["headers"]))

    def test_release_waits_for_the_whole_answer(self):
        # The check below comes after the first half has been read; the stall
        # leaves it seconds to do so on a busy machine.
        self.standin.set_scenario({"endpoints": {PROBE_SEND: [{"stall_ms": 3000}]}})
        response = self.client.send("POST", PROBE_SEND, self.ORDER)
        length = int(response.headers["Content-Length"])
        first_half = response.read(length // 2)
        [(_, _, answer_written, _)] = self.standin.probe_sender.orders
        self.assertFalse(answer_written.is_set())
        self.assertEqual(json.loads(first_half + response.read()), {"status": "ok"})
        self.assertTrue(answer_written.wait(WAIT_S))

    def test_refusal_status_and_reason_are_passed_on(self):
        self.standin.probe_sender.answer = (429, "too many orders from this address")
        answer = self.order()
        self.assertEqual(answer.status, 429)
        self.assertEqual(answer.json(), {"error": "too many orders from this address"})
        self.assertTrue(self.standin.probe_sender.orders[0][2].wait(WAIT_S))

    def test_probe_settings_of_a_scripted_answer_go_with_its_order_alone(self):
        self.standin.set_scenario({"endpoints": {PROBE_SEND: [{"probe": {"action": "drop"}}, {}]}})
        self.assertEqual([self.order().status for _ in range(3)], [200, 200, 200])
        self.assertEqual(self.standin.probe_sender.probe_settings, [{"action": "drop"}, None, None])

    def test_which_answers_order_a_datagram(self):
        cases = [
            # (scripted answer or None, body sent, status, ordered)
            (None, "{broken", 400, False),
            ({"status": 500, "body": "down"}, None, 500, False),
            ({"close": True}, None, None, False),
            ({"redirect": PROBE_SEND}, None, 302, False),
            ({"body": "anything"}, None, 200, True),
            ({"delay_ms": 1}, None, 200, True),
            # Probe settings for this order alone go with it to the sender.
            ({"status": 200, "body": "x", "probe": {"copies": 2}}, None, 200, True),
        ]
        for answer, body, status, ordered in cases:
            with self.subTest(answer=answer, body=body):
                self.standin.probe_sender.orders.clear()
                self.standin.probe_sender.probe_settings.clear()
                self.standin.set_scenario({"endpoints": {PROBE_SEND: [answer] if answer else []}})
                self.client.close()
                try:
                    got = self.client.call("POST", PROBE_SEND, body or self.ORDER)
                except (http.client.RemoteDisconnected, ConnectionError):
                    got = None
                self.assertEqual(got.status if got else None, status)
                orders = self.standin.probe_sender.orders
                self.assertEqual(len(orders), 1 if ordered else 0)
                if ordered:
                    self.assertEqual(self.standin.probe_sender.probe_settings,
                                     [(answer or {}).get("probe")])


class HostileScenarioTest(ApiTestCase):
    def setUp(self):
        super().setUp()
        self.standin.set_scenario({"hostile": True, "device": {"sequence": ["ok"]}})

    def assert_hostile_error(self, answer, status):
        self.assertEqual(answer.status, status)
        self.assertEqual(answer.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertGreater(len(answer.body), 1 << 20)
        self.assertTrue(answer.body.startswith(hostile.TEXT.encode("utf-8") + hostile.INVALID_UTF8))

    def test_every_string_of_a_sign_in_test_and_report_is_hostile(self):
        started = self.start_sign_in()
        self.assertEqual((started["device_code"], started["user_code"]),
                         (hostile.DEVICE_CODE, hostile.USER_CODE))
        for needle in ("\x1b]52;", "\x1b]8;;", "\x1b[2A", "\u009b", "<script>", "\x7f"):
            self.assertIn(needle, started["user_code"])
        granted = self.poll(started["device_code"]).json()
        self.assertEqual((granted["status"], granted["username"]), ("ok", hostile.USERNAME))
        token = granted["access_token"]
        uploaded = self.client.call("POST", NAT_TEST, REPORT, token=token)
        self.assertEqual(uploaded.status, 200)
        self.assertEqual(uploaded.json(), hostile.report_answer())
        # Successful answers other than those keep their normal form.
        self.assertEqual(self.remaining(token), {"can_test": True, "remaining_tests": 19})

    def test_error_answers_of_the_api_carry_the_huge_body(self):
        cases = [
            # (path, scripted answers, status)
            (CHECK_LIMIT, [], 401),  # the service's own refusal: no token
            (NAT_TEST, [{"status": 500}], 500),
            (PROBE_SEND, [{"status": 503}], 503),
            (DEVICE_CODE, [{"status": 502, "json": {"error": "x"}, "body_size": 0}], None),
        ]
        for path, answers, status in cases:
            with self.subTest(path=path):
                self.standin.set_scenario({"hostile": True, "endpoints": {path: answers}})
                answer = self.client.call("POST" if path != CHECK_LIMIT else "GET", path, {})
                if status is None:
                    # A body that the script names is sent as it is.
                    self.assertEqual((answer.status, answer.json()), (502, {"error": "x"}))
                else:
                    self.assert_hostile_error(answer, status)
        # Pages are not part of the API: their own error pages stay.
        page = self.client.call("GET", "/device?code=nonsense&lang=en-US")
        self.assertEqual(page.status, 404)
        self.assertIn("Unknown device code", page.text())

    def test_settings_of_the_scenario_win(self):
        self.standin.set_scenario({"hostile": True, "device": {"user_code": "PLAIN-1234"}})
        started = self.start_sign_in()
        self.assertEqual((started["device_code"], started["user_code"]),
                         (hostile.DEVICE_CODE, "PLAIN-1234"))


class ShutdownTest(unittest.TestCase):
    # Each client below would hold the stop for 60 s or more if it waited for
    # them: the kept-alive one until the idle time-out (api.IDLE_TIMEOUT_S),
    # the silent one until the handshake time-out (raised here from its
    # 10 s), the stalled one until its stall ends.
    HELD_S = 120
    BOUND_S = 30

    @unittest.mock.patch.object(api, "HANDSHAKE_TIMEOUT_S", HELD_S)
    def test_stop_does_not_wait_for_idle_or_stalled_clients(self):
        self.assertGreaterEqual(api.IDLE_TIMEOUT_S, 2 * self.BOUND_S)
        standin = support.InProcessApi(_pki)
        port = standin.server.port
        silent = socket.create_connection(("127.0.0.1", port))  # never says hello
        self.addCleanup(silent.close)
        standin.client.call("POST", DEVICE_CODE, {"client_info": "linux/amd64"})  # kept alive
        standin.set_scenario({"endpoints": {CHECK_LIMIT: [
            {"stall_ms": self.HELD_S * 1000, "body": "0123"}]}})
        stalled = standin.new_client()
        self.addCleanup(stalled.close)
        stalled.send("GET", CHECK_LIMIT).read(2)
        started = time.monotonic()
        standin.close()
        self.assertLess(time.monotonic() - started, self.BOUND_S)
        self.assertEqual(silent.recv(1), b"")  # closed by the server


class CertificateTest(unittest.TestCase):
    def test_keys_are_private_and_the_certificate_carries_the_names(self):
        for key in ("ca.key", "server.key"):
            mode = stat.S_IMODE(os.stat(os.path.join(_pki_dir.name, "pki", key)).st_mode)
            self.assertEqual(mode, 0o600, key)
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", _pki.cert_file],
                              capture_output=True, text=True, check=True).stdout
        for expected in ("CA:FALSE", "TLS Web Server Authentication", "ecdsa-with-SHA256",
                         "IP Address:127.0.0.1", "DNS:localhost", "DNS:standin.test"):
            self.assertIn(expected, text)
        ca_text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", _pki.ca_file],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn("CA:TRUE", ca_text)

    def test_clients_verify_each_name_and_refuse_others(self):
        standin = support.InProcessApi(_pki)
        self.addCleanup(standin.close)
        port = standin.server.port
        context = support.tls_context(_pki.ca_file)
        for name in ("127.0.0.1", "localhost", "standin.test"):
            with self.subTest(name=name):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                    with context.wrap_socket(raw, server_hostname=name) as tls:
                        self.assertEqual(tls.version()[:4], "TLSv")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                context.wrap_socket(raw, server_hostname="other.test")

    def test_curl_verifies_it(self):
        standin = support.InProcessApi(_pki)
        self.addCleanup(standin.close)
        url = "https://localhost:%d%s" % (standin.server.port, DEVICE_CODE)
        result = subprocess.run(
            ["curl", "--silent", "--show-error", "--cacert", _pki.ca_file, "--noproxy", "*",
             "-H", "Content-Type: application/json", "--data", '{"client_info":"linux/amd64"}',
             url], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("device_code", json.loads(result.stdout))

    def test_server_certificate_follows_the_names_and_keeps_the_ca(self):
        with tempfile.TemporaryDirectory() as directory:
            first = pki.ensure_pki(directory, ["127.0.0.1"])
            with open(first.ca_file, "rb") as f:
                ca = f.read()
            pki.ensure_pki(directory, ["192.0.2.80", "api.lab.test"])
            text = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName",
                                   "-in", first.cert_file], capture_output=True, text=True,
                                  check=True).stdout
            self.assertIn("IP Address:192.0.2.80", text)
            self.assertIn("DNS:api.lab.test", text)
            with open(first.ca_file, "rb") as f:
                self.assertEqual(f.read(), ca)
            verified = subprocess.run(["openssl", "verify", "-CAfile", first.ca_file,
                                       first.cert_file], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stderr)


class EntryPointTest(unittest.TestCase):
    def start(self, *arguments):
        process = support.StandInProcess(*arguments)
        self.addCleanup(process.close)
        return process

    def test_ready_file_serves_and_stops_on_sigterm(self):
        process = self.start("--cert-name", "standin.test")
        ready = process.wait_ready()
        if ready is None:
            self.fail("the stand-in did not start: %s" % process.stop()[1])
        self.assertEqual(set(ready), {"pid", "mode", "api_base_url", "api_port", "ca_file",
                                      "server_a", "server_b", "stun_ports", "probe_port",
                                      "alt_port"})
        self.assertEqual((ready["pid"], ready["mode"]), (process.process.pid, "loopback"))
        self.assertEqual(ready["api_base_url"], "https://127.0.0.1:%d" % ready["api_port"])
        self.assertEqual((ready["server_a"], ready["server_b"]), ("127.0.0.1", "127.0.0.2"))
        self.assertEqual(ready["ca_file"], os.path.join(process.run_dir, "pki", "ca.pem"))
        client = process.client()
        self.addCleanup(client.close)
        self.assertEqual(client.call("POST", DEVICE_CODE, {"client_info": "linux/amd64"}).status, 200)
        # An open keep-alive connection must not hold up the exit, which
        # waiting for it would do for api.IDLE_TIMEOUT_S (60 s).
        started = time.monotonic()
        status, stderr = process.stop()
        self.assertEqual(status, 0, stderr)
        self.assertLess(time.monotonic() - started, api.IDLE_TIMEOUT_S / 2)
        self.assertFalse(os.path.exists(os.path.join(process.run_dir, "ready.json")))

    def test_no_stun_opens_no_stun_port(self):
        # The test holds the STUN ports on both server addresses, so a
        # stand-in that opened any of them could not start.
        held = []
        for _ in range(2):
            first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(first.close)
            first.bind(("127.0.0.1", 0))
            second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(second.close)
            second.bind(("127.0.0.2", first.getsockname()[1]))
            held.append(first.getsockname()[1])
        process = self.start("--no-stun", "--stun-ports", "%d,%d" % tuple(held))
        ready = process.wait_ready()
        if ready is None:
            self.fail("the stand-in did not start: %s" % process.stop()[1])
        self.assertEqual(ready["stun_ports"], [])
        self.assertEqual(process.stop()[0], 0)

    def test_start_failure_is_one_line_and_leaves_no_ready_file(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            process = self.start("--api-port", str(taken.getsockname()[1]))
            self.assertIsNone(process.wait_ready())
            status, stderr = process.stop()
        self.assertNotEqual(status, 0)
        self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
        self.assertIn("HTTPS on 127.0.0.1", stderr)
        self.assertFalse(os.path.exists(os.path.join(process.run_dir, "ready.json")))


if __name__ == "__main__":
    unittest.main()
