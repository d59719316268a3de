"""The script interface: ctl.sh start, scenario and stop, as a lab script uses it."""

import json
import os
import subprocess
import tempfile
import unittest

CTL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ctl.sh")


def ctl(*arguments):
    return subprocess.run([CTL, *arguments], capture_output=True, text=True, timeout=60)


class CtlScriptTest(unittest.TestCase):
    def test_start_steer_and_stop(self):
        with tempfile.TemporaryDirectory() as run_dir:
            started = ctl("start", run_dir)
            self.assertEqual(started.returncode, 0, started.stderr)
            ready = json.loads(started.stdout)
            self.addCleanup(ctl, "stop", run_dir)

            scenario = {"endpoints": {"/api/cli/check-limit.php": [{"status": 500, "body": "busy"}]}}
            self.assertEqual(ctl("scenario", run_dir, json.dumps(scenario)).returncode, 0)
            answer = subprocess.run(
                ["curl", "--silent", "--noproxy", "*", "--cacert", ready["ca_file"],
                 "--write-out", " %{http_code}", ready["api_base_url"] + "/api/cli/check-limit.php"],
                capture_output=True, text=True, timeout=30)
            self.assertEqual(answer.stdout, "busy 500")
            with open(os.path.join(run_dir, "requests.jsonl"), encoding="utf-8") as log:
                paths = [json.loads(line)["path"] for line in log]
            self.assertEqual(paths, ["/api/cli/check-limit.php"])

            self.assertEqual(ctl("stop", run_dir).returncode, 0)
            with self.assertRaises(ProcessLookupError):
                os.kill(ready["pid"], 0)
