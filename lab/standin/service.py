"""The service's state: device codes, accounts, access tokens, allowances, reports.

Pure logic without I/O. Times come from an injectable clock (seconds since
the epoch), so tests can let tokens and device codes expire without waiting.
Every setting that a scenario may change is passed in by the caller at the
moment it applies. All methods are safe to call from several threads.
"""

import datetime
import json
import secrets
import threading
import time
from dataclasses import dataclass, field

DEFAULT_ACCOUNT = {"username": "tester", "user_id": 1001}
DEFAULT_EXPIRES_IN_S = 600
DEFAULT_INTERVAL_S = 5
DEFAULT_TOKEN_TTL_S = 86400
DEFAULT_DAILY_ALLOWANCE = 20

# Codes that people read and type: no 0/O or 1/I to confuse.
USER_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
REPORT_CODE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

# The report upload's members and their JSON types. bool is excluded from
# the integers explicitly, since Python counts True as an int.
REPORT_FIELDS = (
    ("public_ip", str),
    ("mapping_behavior", str),
    ("filtering_behavior", str),
    ("nat_type", str),
    ("nat_level", int),
    ("raw_data", str),
    ("duration_ms", int),
    ("client_os", str),
)


class BadRequest(Exception):
    """A request the service cannot make sense of; the text is the short reason."""


@dataclass
class Account:
    user_id: int
    username: str
    # Tests used per UTC day: {"2025-01-31": 3}.
    used: dict = field(default_factory=dict)


@dataclass
class DeviceCode:
    device_code: str
    user_code: str
    expires_at: float
    interval: int
    account: dict
    approved: bool = False
    access_token: str = ""
    # Anti-forgery values of the device pages shown for this code.
    page_nonces: set = field(default_factory=set)


@dataclass
class Report:
    code: str
    user_id: int
    created_at: float
    fields: dict


@dataclass
class TokenGrant:
    access_token: str
    user_id: int
    username: str


class Service:
    def __init__(self, clock=time.time):
        self._clock = clock
        self._lock = threading.Lock()
        self._device_codes = {}
        self._accounts = {}
        self._tokens = {}  # token -> (user_id, expires_at)
        self._reports = {}

    # --- device authorization ---

    def create_device_code(self, settings, auto_approve):
        """Starts a sign-in. settings: the scenario's "device" object (may be empty)."""
        expires_in = _int_setting(settings, "expires_in", DEFAULT_EXPIRES_IN_S)
        interval = _int_setting(settings, "interval", DEFAULT_INTERVAL_S)
        account = dict(DEFAULT_ACCOUNT)
        if isinstance(settings.get("account"), dict):
            account.update(settings["account"])
        with self._lock:
            record = DeviceCode(
                device_code=str(settings.get("device_code") or secrets.token_urlsafe(24)),
                user_code=str(settings.get("user_code") or _user_code()),
                expires_at=self._clock() + expires_in,
                interval=interval,
                account=account,
            )
            self._device_codes[record.device_code] = record
            if settings.get("auto_approve", auto_approve):
                self._approve_locked(record)
            return {
                "device_code": record.device_code,
                "user_code": record.user_code,
                "expires_in": expires_in,
                "interval": interval,
            }

    def device_state(self, device_code):
        """"unknown", "expired", "approved" or "pending"."""
        with self._lock:
            return self._state_locked(self._device_codes.get(device_code))

    def user_code_of(self, device_code):
        with self._lock:
            record = self._device_codes.get(device_code)
            return record.user_code if record else None

    def new_page_nonce(self, device_code):
        with self._lock:
            record = self._device_codes.get(device_code)
            if record is None:
                return None
            nonce = secrets.token_urlsafe(18)
            record.page_nonces.add(nonce)
            return nonce

    def approve(self, device_code, nonce):
        """Approves from the device page's form. Returns the state before approval,
        or "forged" when the form's anti-forgery value is not one this code issued."""
        with self._lock:
            record = self._device_codes.get(device_code)
            state = self._state_locked(record)
            if state != "pending":
                return state
            if nonce not in record.page_nonces:
                return "forged"
            record.page_nonces.discard(nonce)
            self._approve_locked(record)
            return state

    def poll(self, device_code, token_ttl_s):
        """The device-token answer by the real state. BadRequest for an unknown code."""
        with self._lock:
            record = self._device_codes.get(device_code)
            state = self._state_locked(record)
            if state == "unknown":
                raise BadRequest("unknown device code")
            if state == "expired":
                return {"status": "expired"}
            if state == "pending":
                return {"status": "pending"}
            return self._grant_answer_locked(record, token_ttl_s)

    def grant_now(self, device_code, token_ttl_s):
        """A scripted "ok": approves the code if need be and answers as approved."""
        with self._lock:
            record = self._device_codes.get(device_code)
            if record is None:
                raise BadRequest("unknown device code")
            self._approve_locked(record)
            return self._grant_answer_locked(record, token_ttl_s)

    def _state_locked(self, record):
        if record is None:
            return "unknown"
        if record.approved:
            return "approved"
        if self._clock() >= record.expires_at:
            return "expired"
        return "pending"

    def _approve_locked(self, record):
        record.approved = True
        record.page_nonces.clear()
        user_id = int(record.account.get("user_id", DEFAULT_ACCOUNT["user_id"]))
        username = str(record.account.get("username", DEFAULT_ACCOUNT["username"]))
        account = self._accounts.setdefault(user_id, Account(user_id, username))
        account.username = username

    def _grant_answer_locked(self, record, token_ttl_s):
        # One token per approved code: a poll repeated after a lost answer gets
        # the same token instead of a second one.
        user_id = int(record.account.get("user_id", DEFAULT_ACCOUNT["user_id"]))
        if not record.access_token:
            record.access_token = secrets.token_urlsafe(32)
            self._tokens[record.access_token] = (user_id, self._clock() + token_ttl_s)
        account = self._accounts[user_id]
        return {
            "status": "ok",
            "access_token": record.access_token,
            "user_id": account.user_id,
            "username": account.username,
        }

    # --- tokens, allowance, reports ---

    def account_for_token(self, token):
        """The token's Account, or None when it is unknown or has expired."""
        with self._lock:
            grant = self._tokens.get(token)
            if grant is None:
                return None
            user_id, expires_at = grant
            if self._clock() >= expires_at:
                return None
            return self._accounts[user_id]

    def remaining_tests(self, account, daily_allowance):
        with self._lock:
            return max(0, daily_allowance - account.used.get(self._today(), 0))

    def submit_report(self, account, fields, daily_allowance):
        """Stores a validated report and counts one test. Returns the Report, or
        None when the day's allowance is used up (nothing is stored then)."""
        with self._lock:
            today = self._today()
            used = account.used.get(today, 0)
            if used >= daily_allowance:
                return None
            account.used[today] = used + 1
            code = _report_code()
            while code in self._reports:
                code = _report_code()
            report = Report(code=code, user_id=account.user_id, created_at=self._clock(),
                            fields=dict(fields))
            self._reports[code] = report
            return report

    def report(self, code):
        with self._lock:
            return self._reports.get(code)

    def _today(self):
        return datetime.datetime.fromtimestamp(self._clock(), datetime.timezone.utc).date().isoformat()


def validate_report(body):
    """Checks a decoded report upload; returns its eight fields or raises BadRequest."""
    if not isinstance(body, dict):
        raise BadRequest("the report must be a JSON object")
    fields = {}
    for key, kind in REPORT_FIELDS:
        if key not in body:
            raise BadRequest("missing %s" % key)
        value = body[key]
        if not isinstance(value, kind) or isinstance(value, bool):
            raise BadRequest("%s must be a JSON %s" % (key, "string" if kind is str else "integer"))
        fields[key] = value
    try:
        raw = json.loads(fields["raw_data"])
    except ValueError:
        raise BadRequest("raw_data must hold JSON text") from None
    if not isinstance(raw, dict):
        raise BadRequest("raw_data must hold a JSON object")
    return fields


def _int_setting(settings, key, default):
    value = settings.get(key, default)
    return value if isinstance(value, int) and not isinstance(value, bool) else default


def _random_text(alphabet, length):
    return "".join(secrets.choice(alphabet) for _ in range(length))


def _user_code():
    return _random_text(USER_CODE_ALPHABET, 4) + "-" + _random_text(USER_CODE_ALPHABET, 4)


def _report_code():
    return _random_text(REPORT_CODE_ALPHABET, 4) + "-" + _random_text(REPORT_CODE_ALPHABET, 4)
