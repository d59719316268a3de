"""The real program behind real NATs: whole runs of the lab build in the network lab.

Every run has a lab of its own (coturn as Server A and Server B, the stand-in
as the service, the router doing the variant's NAT), and all of them are
started together when the module is set up, so that the suite takes about as
long as its slowest run.

- A JSON run per variant (also behind the two NATs that forget idle state
  after SHORT_TIMER_S), with credentials stored by a sign-in at the stand-in
  beforehand: the verdict, the raw data behind it, and the report that the
  stand-in stored under the URL that the document names. Some variants run in
  Chinese, some in English.
- UDP blocked: the detection fails at the first binding, after its three
  attempts have run out.
- A terminal run without credentials: the program's own device sign-in,
  approved by the stand-in, and the lines of a whole run.
- A browser run: the status page's states followed from the client namespace
  through to the result, then the still-running program interrupted.
"""

import json
import unittest

import labruns
from labruns import LabRun, LabRunTestCase

PUBLIC_IP = "203.0.113.2"
SERVER_A = "198.51.100.10"
SERVICE = "https://192.0.2.80"
DOCUMENT_KEYS = ["success", "result", "report"]
RESULT_KEYS = ["public_ip", "mapping_behavior", "filtering_behavior", "nat_type", "nat_level",
               "connectivity", "duration_ms", "raw_data"]

# The rows of the detection's outcome table by level: the NAT type, the
# filtering code and the connectivity word in Chinese and in English.
OUTCOMES = {
    1: ("Full Cone NAT", "EIF", "优秀", "Excellent"),
    2: ("Restricted Cone NAT", "ADF", "良好", "Good"),
    3: ("Port Restricted Cone NAT", "APDF", "中等", "Moderate"),
    4: ("Symmetric NAT", "N/A", "差", "Poor"),
}
# variant: the language of its run, the level and the mapping of its verdict,
# and (filter_test_1, filter_test_2).
VERDICTS = {
    "full-cone": dict(lang="en", level=1, mapping="EIM", filter_tests=(True, False)),
    "restricted-cone": dict(lang="zh", level=2, mapping="EIM", filter_tests=(False, True)),
    "port-restricted": dict(lang="en", level=3, mapping="EIM", filter_tests=(False, False)),
    # The marker through Server B can never arrive: the NAT filters by
    # address and port, so only the mapping tells these two apart.
    "symmetric": dict(lang="zh", level=4, mapping="APDM", filter_tests=(False, False)),
    "address-dependent": dict(lang="en", level=4, mapping="ADM", filter_tests=(False, False)),
    # NATs that forget idle state after SHORT_TIMER_S: the detection keeps its
    # mapping and its permission at Server A alive while it waits, so they are
    # judged as the NATs they are.
    "eim-short-timer": dict(lang="zh", level=3, mapping="EIM", filter_tests=(False, False)),
    "restricted-cone-short-timer": dict(lang="en", level=2, mapping="EIM",
                                        filter_tests=(False, True)),
}


def verdict_of(row):
    """The members of the result that a row of VERDICTS expects."""
    nat_type, filtering, chinese, english = OUTCOMES[row["level"]]
    return {"nat_type": nat_type, "nat_level": row["level"], "mapping_behavior": row["mapping"],
            "filtering_behavior": filtering,
            "connectivity": english if row["lang"] == "en" else chinese}


# The slowest runs start first: every probe runs out behind these.
SLOWEST = ("port-restricted", "eim-short-timer")
# The idle timer of the short-timer NATs. Without its keep-alives a detection
# leaves Server A alone for at least 6.2 s (the two 3 s listening windows
# and the pause of the different-address probe), which lapses the state;
# with them it sends to Server A every second, except while a probe order is
# on its way over HTTPS. The lab's default of 2 s left one second for that
# order and for a busy machine; 4 s leaves three and still lapses without
# keep-alives.
SHORT_TIMER_S = 4
SHORT_TIMER_VARIANTS = ("eim-short-timer", "restricted-cone-short-timer")

RUNS = {}


def setUpModule():
    labruns.check_program()
    starts = {
        "terminal": ("port-restricted", ["--lang", "en"], []),
        "gui": ("restricted-cone", ["--gui"], ["--gui"]),
        "udp-blocked": ("udp-blocked", ["--json", "--lang", "en"], ["--sign-in"]),
    }
    for variant, row in VERDICTS.items():
        starts[variant] = (variant, ["--json", "--lang", row["lang"]], ["--sign-in"])
    for name in sorted(starts, key=lambda name: starts[name][0] not in SLOWEST):
        variant, program_args, harness_args = starts[name]
        lab_args = ("--timer", str(SHORT_TIMER_S)) if variant in SHORT_TIMER_VARIANTS else ()
        RUNS[name] = LabRun(variant, program_args, harness_args, lab_args)
        unittest.addModuleCleanup(RUNS[name].close)


class VerdictTest(LabRunTestCase):
    def check_variant(self, variant):
        row = VERDICTS[variant]
        lang, verdict, filter_tests = row["lang"], verdict_of(row), row["filter_tests"]
        run = RUNS[variant]
        summary = run.summary()
        stdout = run.text("stdout")
        self.assertEqual(summary["exit_status"], 0, stdout + run.text("stderr"))
        # One document on one line, nothing else.
        self.assertEqual(stdout.count("\n"), 1)
        self.assertTrue(stdout.endswith("\n"))
        document = json.loads(stdout)
        self.assertEqual(list(document), DOCUMENT_KEYS)
        self.assertIs(document["success"], True)

        result = document["result"]
        self.assertEqual(list(result), RESULT_KEYS)
        self.assertEqual({key: result[key] for key in verdict}, verdict)
        self.assertEqual(result["public_ip"], PUBLIC_IP)
        raw = result["raw_data"]
        self.assertEqual((raw["filter_test_1"], raw["filter_test_2"]), filter_tests)
        self.assertEqual(labruns.mapping_kind(raw["mapped_addr_1"], raw["mapped_addr_2"],
                                               raw["mapped_addr_3"]),
                         verdict["mapping_behavior"], raw)
        for key in ("mapped_addr_1", "mapped_addr_2", "mapped_addr_3"):
            self.assertRegex(raw[key], r"^%s:\d+$" % PUBLIC_IP.replace(".", r"\."))
        if variant == "eim-short-timer":
            # The NAT's own port (40000-44095), not the program's local one.
            self.assertIn(int(raw["mapped_addr_1"].rsplit(":", 1)[1]), range(40000, 44096))

        report = document["report"]
        url = "%s/nat-report/%s%s" % (SERVICE, report["report_code"],
                                      "?lang=en-US" if lang == "en" else "")
        self.assertEqual(report["report_url"], url)
        expected = {key: result[key] for key in ("public_ip", "mapping_behavior",
                                                 "filtering_behavior", "nat_type", "nat_level",
                                                 "duration_ms")}
        # The raw data goes up as compact JSON text, members in their order.
        expected["raw_data"] = json.dumps(raw, separators=(",", ":"), ensure_ascii=False)
        self.assertStoredReport(summary, url, expected)
        # A JSON run opens no browser.
        self.assertEqual(summary["xdg_open"], [])


for _variant in VERDICTS:
    setattr(VerdictTest, "test_" + _variant.replace("-", "_"),
            lambda self, variant=_variant: self.check_variant(variant))


class FailedDetectionTest(LabRunTestCase):
    def test_udp_blocked_fails_at_the_first_binding(self):
        run = RUNS["udp-blocked"]
        summary = run.summary()
        self.assertEqual(summary["exit_status"], 1)
        self.assertEqual(json.loads(run.text("stdout")), {
            "success": False,
            "error_code": "detection_failed",
            "error": "Detection failed: STUN binding failed (Server A:P1): "
                     "STUN 服务器无响应或响应无效: %s:20000" % SERVER_A,
        })
        # Not before the three 2-second attempts of the first binding could
        # have run out.
        self.assertGreaterEqual(summary["duration_s"], 6.0)
        # The allowance was asked for; no probe was ordered, no report sent.
        self.assertEqual(labruns.requested_paths(summary), ["/api/cli/check-limit.php"])
        self.assertEqual(summary["reports"], [])


class TerminalRunTest(LabRunTestCase):
    def test_sign_in_detection_and_report(self):
        run = RUNS["terminal"]
        summary = run.summary()
        lines = run.screen_lines()
        self.assertEqual(summary["exit_status"], 0, "\n".join(lines) + run.text("stderr"))

        # The device flow: the page opened (through the fake xdg-open) and
        # shown, the stand-in's approval, the credentials stored owner-only.
        self.assertIsNone(summary["credentials_before"])
        [[device_url]] = summary["xdg_open"]
        self.assertRegex(device_url, r"^%s/device\?code=[^&]+&lang=en-US$" % SERVICE)
        self.assertIn("  Open in your browser: " + device_url, lines)
        self.assertTrue(any(line.startswith("  Device code: ") for line in lines), lines)
        self.assertIn("  ✓ Signed in as: tester", lines)
        credentials = json.loads(summary["credentials_after"])
        self.assertEqual((credentials["user_id"], credentials["username"]), (1001, "tester"))
        self.assertTrue(credentials["access_token"])
        self.assertEqual(summary["credentials_mode"], "0600")

        [code] = [line[len("  Report code: "):] for line in lines
                  if line.startswith("  Report code: ")]
        url = "%s/nat-report/%s?lang=en-US" % (SERVICE, code)
        for line in ("  Tests remaining today: 20",
                     "  [1/4] Getting public IP...     %s ✓" % PUBLIC_IP,
                     "  [2/4] Testing mapping behavior... Endpoint Independent ✓",
                     "  [3/4] Testing filtering behavior... Port Dependent ✗",
                     "  [4/4] Verifying external reachability... restricted ✗",
                     "  NAT type: Port Restricted Cone NAT",
                     "  NAT level: NAT3",
                     "  Connectivity: Moderate",
                     "  Full report: " + url):
            self.assertIn(line, lines)
        self.assertStoredReport(summary, url, {
            "public_ip": PUBLIC_IP, "mapping_behavior": "EIM", "filtering_behavior": "APDF",
            "nat_type": "Port Restricted Cone NAT", "nat_level": 3})


class BrowserRunTest(LabRunTestCase):
    def test_phases_to_the_result_and_still_serving(self):
        run = RUNS["gui"]
        summary = run.summary()
        gui = summary["gui"]
        self.assertTrue(gui["final_reached"], gui)
        # The program was still serving its page at the end, and it was the
        # harness's SIGINT that ended it.
        self.assertTrue(gui["alive_after_final"])
        self.assertEqual(summary["signal"], 2)

        [stored] = summary["reports"]
        report_url = stored["url"]
        self.assertRegex(report_url, r"^%s/nat-report/[A-Z0-9]{4}-[A-Z0-9]{4}$" % SERVICE)
        result = {"connectivity": "良好", "filtering_behavior": "ADF", "level_name": "NAT2",
                  "mapping_behavior": "EIM", "nat_level": 2,
                  "nat_type": "Restricted Cone NAT", "public_ip": PUBLIC_IP,
                  "report_url": report_url}
        phases = [
            {"phase": "login", "message": "正在初始化..."},
            {"phase": "login", "message": "需要登录，正在获取设备码..."},
            {"phase": "detecting", "message": "已登录，正在检测...", "username": "tester"},
            {"phase": "detecting", "message": "正在进行 NAT 精准检测..."},
            {"phase": "result", "result": result},
        ]
        # Each state seen is one of these, in this order. The first and the
        # third can pass between two polls; the sign-in (at least one 3 s poll
        # delay), the detection (a probe that waits for its marker) and the
        # result cannot.
        states = gui["states"]
        self.assertEqual(states, [phase for phase in phases if phase in states])
        for held in (phases[1], phases[3], phases[4]):
            self.assertIn(held, states)

        # The page and the device page of the sign-in. Each xdg-open runs
        # detached, so the order of their records is not the program's.
        [[device_url]] = [call for call in summary["xdg_open"] if call != [gui["url"]]]
        self.assertEqual(len(summary["xdg_open"]), 2)
        # Neither xdg-open (nor a browser it would start) got any descriptor
        # of the program's but the three standard streams on /dev/null: not
        # the status server's connections, not the service's connection.
        only_standard = {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}
        self.assertEqual(summary["xdg_open_descriptors"], [only_standard] * 2)
        self.assertRegex(device_url, r"^%s/device\?code=[^&]+&lang=zh-CN$" % SERVICE)
        self.assertEqual(summary["credentials_mode"], "0600")
        self.assertIn("  GUI 已显示结果，关闭终端即可退出", run.screen_lines())
        self.assertStoredReport(summary, report_url, {
            key: result[key] for key in ("public_ip", "mapping_behavior", "filtering_behavior",
                                         "nat_type", "nat_level")})


if __name__ == "__main__":
    unittest.main()
