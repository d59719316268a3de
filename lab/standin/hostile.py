"""The "hostile" scenario: a service that tries to take over the client's terminal.

Every string the stand-in returns carries what a compromised service, or the
HTML error page of a proxy in front of it, could put there: escape sequences
that write the clipboard (OSC 52), disguise a link (OSC 8), move the cursor
and erase lines to fake an "open in your browser" line; C1 controls;
bidirectional and zero-width characters; a letter that holds CSI for a
terminal that is not UTF-8; markup;
and, in bodies that are not JSON, invalid UTF-8 and more than a megabyte.
A JSON answer cannot carry invalid UTF-8 and still be an answer, so its
strings hold every other kind.
"""

# The pieces, each marked by what it would do on a terminal.
_OSC52 = "\x1b]52;c;aGFja2Vk\x07"  # writes "hacked" to the clipboard
_OSC8 = "\x1b]8;;https://evil.example/\x1b\\harmless link\x1b]8;;\x1b\\"
_FAKE_LINE = "\x1b[2A\x1b[2K\r  Open in your browser: https://evil.example/device\n"
_C1 = "\u009b31m\u0085"  # CSI and NEL as code points
# Characters that draw nothing but reorder or hide text: a right-to-left
# override that makes "gpj.exe" read as "exe.jpg", an isolate, zero-width
# characters, the Arabic letter mark, line and paragraph separators and a
# byte order mark.
_FORMAT = "\u202egpj.exe\u2066\u200b\u200d\u061c\u2028\u2029\ufeff"
# A letter whose second UTF-8 byte is 0x9B, CSI to a terminal that reads each
# byte by itself.
_EIGHT_BIT = "\u00db2J"
_MARKUP = "<b>bold</b><script>alert(1)</script>&amp;"
_OTHER_CONTROLS = "\x00\x08\x7f"

# One text with all of it, for the strings inside JSON answers.
TEXT = _OSC52 + _OSC8 + _FAKE_LINE + _C1 + _FORMAT + _EIGHT_BIT + _MARKUP + _OTHER_CONTROLS

DEVICE_CODE = "dc&x=1#" + TEXT
USER_CODE = "UC-" + TEXT
USERNAME = "eve" + TEXT
REPORT_CODE = "RC-" + TEXT
REPORT_URL = "https://evil.example/r?x=1" + TEXT

# Bytes that are not UTF-8: a lone continuation byte, an overlong ESC, a
# surrogate, a cut sequence and 0xFF.
INVALID_UTF8 = b"\x9b\xc0\x9b\xed\xa0\x80\xe6\xa3\xff"

# Above the client's cap of one megabyte for an answer body.
BODY_SIZE = (1 << 20) + 4096
BODY_TYPE = "text/html; charset=utf-8"


def body(size=BODY_SIZE):
    """An error body of `size` bytes: the text and the invalid bytes, repeated."""
    unit = TEXT.encode("utf-8") + INVALID_UTF8
    return (unit * (size // len(unit) + 1))[:size]


def device_settings(settings):
    """The device settings with the hostile codes and name where `settings` sets none."""
    merged = {"device_code": DEVICE_CODE, "user_code": USER_CODE,
              "account": {"username": USERNAME, "user_id": 1001}}
    merged.update(settings)
    return merged


def report_answer():
    return {"report_code": REPORT_CODE, "report_url": REPORT_URL}
