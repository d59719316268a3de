"""The network lab, checked from inside its namespaces with real traffic.

For every NAT variant: one UDP socket in the client namespace binds to
A:20000, A:20001 and B:20000 at coturn; then datagrams go to its first mapping
from the stand-in's probe sender (B's probe port, A's alternative port) and
from the never-contacted host, and the test sees which arrive. Loss, delay,
`run`, tear-down and the rootless path are checked on labs of their own.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import labfixture
from labfixture import LAB_PY, NETPROBE

sys.path.insert(0, labfixture.STANDIN_DIR)
from udp import DEFAULT_COPIES  # noqa: E402  (how many datagrams the stand-in sends per order)

PUBLIC_ADDRESS = "203.0.113.2"
SOURCES = ("A alternative port", "B probe port", "never-contacted host")
# The idle timer of the short-timer labs here. Each check on them needs some
# steps to happen within the timer (a datagram arriving after the socket sent,
# the next keep-alive, the end of a short silence) and the margin is the timer
# less what those steps take on an idle machine (a second at most): room for
# several seconds of a busy machine keeping the test's processes waiting. The
# lab's default of 2 s left one second, which a loaded machine took.
SHORT_TIMER_S = 8.0
# Longer than conntrack's own 1 s for a quiet flow in eim-short-timer, and
# far shorter than SHORT_TIMER_S.
SHORT_SILENCE_S = 2.0

# variant: (mapping, whether a datagram from each of SOURCES gets through).
# The mapping is told by the three bindings: EIM gives one endpoint for all,
# ADM one for both ports of A and another for B, APDM a new one each time.
EXPECTED = {
    "full-cone": ("EIM", (True, True, True)),
    "restricted-cone": ("EIM", (True, True, False)),
    "port-restricted": ("EIM", (False, False, False)),
    "symmetric": ("APDM", (False, False, False)),
    "address-dependent": ("ADM", (False, False, False)),
    # With their timer of SHORT_TIMER_S; nat-check's probes come well within it.
    "eim-short-timer": ("EIM", (False, False, False)),
    "restricted-cone-short-timer": ("EIM", (True, True, False)),
}
SHORT_TIMER_VARIANTS = ("eim-short-timer", "restricted-cone-short-timer")
# The ports that the address-dependent and the short-timer mappings allocate.
ALLOCATED_PORTS = range(40000, 44096)


class VariantTestCase(unittest.TestCase):
    """One lab per variant, shared by its checks."""

    VARIANT = None

    @classmethod
    def setUpClass(cls):
        timer = ("--timer", str(SHORT_TIMER_S)) if cls.VARIANT in SHORT_TIMER_VARIANTS else ()
        cls.lab = labfixture.Lab(cls.VARIANT, *timer)
        cls.addClassCleanup(cls.lab.close)

    def nat_check(self, *options):
        """Mappings, probe orders and arrivals as the client namespace saw them."""
        lab = self.lab.description
        client = self.lab.start_probe("client", "nat-check", *options)
        try:
            first = labfixture.read_json_line(client.stdout)
            outcome = labfixture.read_json_line(client.stdout)
            marker = os.urandom(16).hex()
            if first["mappings"][0] is not None:
                ip, port = first["mappings"][0]
                self.lab.probe("internet", "send", "--from", lab["uncontacted_host"],
                               "--to", "%s:%d" % (ip, port), "--payload", marker)
            # The socket listens only once the stand-in has sent every probe
            # datagram, whenever a busy machine lets it.
            self.wait_until_sent([order["order"]["payload"] for order in outcome["orders"]
                                  if order["status"] == 200])
            client.stdin.write("sent\n")
            client.stdin.flush()
            outcome.update(labfixture.read_json_line(client.stdout))
            outcome["local_port"] = first["local_port"]
        finally:
            client.stdin.close()
            client.stdout.close()
            client.wait(30)
        return first["mappings"], outcome, marker

    def wait_until_sent(self, markers):
        """Returns once the stand-in has sent every datagram of these probe
        orders."""
        if not labfixture.wait_until_probes_sent(self.lab.description, markers, DEFAULT_COPIES):
            self.fail("the stand-in did not send the probes for %s" % (markers,))

    def arrivals(self, outcome, marker):
        """For each of SOURCES, whether its marker arrived from it."""
        lab = self.lab.description
        markers = {(lab["server_b"], lab["probe_port"]): outcome["orders"][0]["order"]["payload"],
                   (lab["server_a"], lab["alt_port"]): outcome["orders"][1]["order"]["payload"]}
        arrived = set()
        for datagram in outcome["received"]:
            source = tuple(datagram["source"])
            if source[0] == lab["uncontacted_host"]:
                expected_marker, name = marker, SOURCES[2]
            elif source in markers:
                expected_marker = markers[source]
                name = SOURCES[1] if source[0] == lab["server_b"] else SOURCES[0]
            else:
                self.fail("a datagram from an unexpected source: %s" % datagram)
            self.assertIn(expected_marker, datagram["payload"])
            arrived.add(name)
        return tuple(name in arrived for name in SOURCES)


    def test_no_link_leads_out_of_the_lab(self):
        names = self.lab.description["netns"]
        for role, namespace in names.items():
            for link, peer in labfixture.link_peers(namespace).items():
                with self.subTest(netns=role, link=link):
                    self.assertIn(peer, names.values())


class NatVariantTest(VariantTestCase):
    def test_mapping_and_filtering(self):
        mapping, filtering = EXPECTED[self.VARIANT]
        mappings, outcome, marker = self.nat_check()
        self.assertNotIn(None, mappings, "a STUN binding got no answer")
        self.assertEqual({ip for ip, _ in mappings}, {PUBLIC_ADDRESS})
        kind = labfixture.mapping_kind(*mappings)
        self.assertEqual(kind, mapping, mappings)
        if kind == "APDM":
            # Every one of the three destinations has a public port of its own.
            self.assertEqual(len({tuple(m) for m in mappings}), 3, mappings)
        if self.VARIANT == "eim-short-timer":
            # A port of the NAT's own choosing, not the local one.
            self.assertIn(mappings[0][1], ALLOCATED_PORTS)
            self.assertNotEqual(mappings[0][1], outcome["local_port"])
        self.assertEqual([order["status"] for order in outcome["orders"]], [200, 200])
        self.assertEqual(self.arrivals(outcome, marker), filtering,
                         "arrivals from %s" % (SOURCES,))
        # HTTPS through the NAT, verified against the lab's CA; no token, so 401.
        self.assertEqual(outcome["https_status"], 401)


class Session(labfixture.Probe):
    """One socket in the client namespace; for arrives_from, also a sender in
    the internet namespace, started with the session so that each datagram
    goes out as soon as the test asks, without a process to start first."""

    # How long a datagram that was sent may take to arrive. It ends early when
    # the datagram comes; in full only when it must not come, once sent.
    ARRIVAL_WAIT_S = 5.0

    def __init__(self, lab, with_sender=False):
        super().__init__(lab, "client")
        self.internet = labfixture.Probe(lab, "internet") if with_sender else None

    def arrives_from(self, host, endpoint):
        """Whether a datagram that host sends (from a port of its own) to the
        public endpoint reaches this socket."""
        marker = os.urandom(16).hex()
        self.internet("send", host, *endpoint, marker)
        received = self("recv", self.ARRIVAL_WAIT_S, marker)["received"]
        return any(datagram["source"][0] == host and marker in datagram["payload"]
                   for datagram in received)

    def close(self):
        if self.internet is not None:
            self.internet.close()
        super().close()


class EimShortTimerLapseTest(VariantTestCase):
    def test_the_allocation_lives_while_the_endpoint_sends_and_lapses_after_the_timer(self):
        lab = self.lab.description
        timer = lab["timer"]
        self.assertEqual(timer, SHORT_TIMER_S)
        a, b, port = lab["server_a"], lab["server_b"], lab["stun_ports"][0]
        session = Session(self.lab)
        self.addCleanup(session.close)
        first = session("bind", a, port)["mapping"]
        self.assertIn(first[1], ALLOCATED_PORTS)
        # Datagrams to A alone, more often than the timer and for longer than
        # it: the allocation lives, and B sees the same endpoint.
        kept = session("keep", a, port, timer * 1.25, timer / 8)
        self.assertEqual({tuple(m or ()) for m in kept["mappings"]}, {tuple(first)}, kept)
        self.assertEqual(session("bind", b, port)["mapping"], first)
        # Silence shorter than the timer (but longer than conntrack's 1 s for
        # the flows themselves) keeps it too.
        session("sleep", SHORT_SILENCE_S)
        self.assertEqual(session("bind", b, port)["mapping"], first)
        # Silence longer than the timer: forgotten. The next datagram gets a
        # new allocation (the same port again by chance in 1 of 4096 labs),
        # which then holds for every remote endpoint.
        session("sleep", timer + 1)
        renewed = session("bind", b, port)["mapping"]
        self.assertNotEqual(renewed, first)
        self.assertIn(renewed[1], ALLOCATED_PORTS)
        self.assertEqual(session("bind", a, lab["stun_ports"][1])["mapping"], renewed)


class RestrictedConeShortTimerLapseTest(VariantTestCase):
    def test_a_permission_lives_while_the_endpoint_sends_there_and_lapses_after_the_timer(self):
        lab = self.lab.description
        timer = lab["timer"]
        self.assertEqual(timer, SHORT_TIMER_S)
        a, port = lab["server_a"], lab["stun_ports"][0]
        session = Session(self.lab, with_sender=True)
        self.addCleanup(session.close)
        mapping = session("bind", a, port)["mapping"]
        self.assertTrue(session.arrives_from(a, mapping))
        kept = session("keep", a, port, timer * 1.25, timer / 8)
        self.assertEqual({tuple(m or ()) for m in kept["mappings"]}, {tuple(mapping)}, kept)
        self.assertTrue(session.arrives_from(a, mapping))
        # Nothing sent to A for longer than the timer: its permission is gone,
        # while the mapping stays; one datagram to A gives it back.
        session("sleep", timer + 1)
        self.assertFalse(session.arrives_from(a, mapping))
        self.assertEqual(session("bind", a, port)["mapping"], mapping)
        self.assertTrue(session.arrives_from(a, mapping))


# One test class per variant, from the table; the short-timer variants share
# their lab with the check that their state lapses.
LAPSE_TESTS = {"eim-short-timer": EimShortTimerLapseTest,
               "restricted-cone-short-timer": RestrictedConeShortTimerLapseTest}
for _variant in EXPECTED:
    _name = "".join(part.capitalize() for part in _variant.split("-")) + "Test"
    _bases = (NatVariantTest,) + ((LAPSE_TESTS[_variant],) if _variant in LAPSE_TESTS else ())
    globals()[_name] = type(_name, _bases, {"VARIANT": _variant})
del NatVariantTest, EimShortTimerLapseTest, RestrictedConeShortTimerLapseTest, _bases


class UdpBlockedTest(VariantTestCase):
    VARIANT = "udp-blocked"

    def test_no_stun_answer_but_https_works(self):
        # No answer can come however long a request waits, so a short wait
        # each time shows it as well as a long one would.
        mappings, outcome, _ = self.nat_check("--bind-waits", "0.3,0.3,0.3")
        self.assertEqual(mappings, [None, None, None])
        self.assertEqual(outcome["received"], [])
        self.assertEqual(outcome["https_status"], 401)


class LossTest(unittest.TestCase):
    """Loss of 30 % over 500 datagrams each way; the band is wide (about four
    standard deviations), since the drops are random.

    Nothing here is lost to a slow reader: both sockets hold a whole flood,
    the sink counts until the flood has sent everything, and the flood counts
    echoes until the sink has echoed everything."""

    COUNT = 500

    def measure(self, *options):
        """(share lost on the way out, share lost on the way in) in per cent."""
        lab = labfixture.Lab("port-restricted", "--loss", "30", *options)
        self.addCleanup(lab.close)
        sink_at = "%s:40000" % lab.description["uncontacted_host"]
        sink = lab.start_probe("internet", "echo-sink", "--bind", sink_at)
        flood = None
        try:
            self.assertEqual(labfixture.read_json_line(sink.stdout), {"ready": True})
            flood = lab.start_probe("client", "flood", "--to", sink_at,
                                    "--count", str(self.COUNT))
            self.assertEqual(labfixture.read_json_line(flood.stdout), {"sent": self.COUNT})
            sink.stdin.write("flood sent\n")
            sink.stdin.flush()
            received = labfixture.read_json_line(sink.stdout)["received"]
            flood.stdin.write("sink echoed\n")
            flood.stdin.flush()
            echoed = labfixture.read_json_line(flood.stdout)["echoed"]
        finally:
            for process in (sink, flood):
                if process is not None:
                    process.stdin.close()
                    process.stdout.close()
                    process.wait(30)
        self.assertGreater(received, 0)
        return (100 * (self.COUNT - received) / self.COUNT,
                100 * (received - echoed) / received)

    def test_loss_in_both_directions_by_default(self):
        out_lost, in_lost = self.measure()
        self.assertAlmostEqual(out_lost, 30, delta=10)
        self.assertAlmostEqual(in_lost, 30, delta=10)

    def test_loss_inbound_only(self):
        out_lost, in_lost = self.measure("--loss-direction", "in")
        self.assertLess(out_lost, 2)
        self.assertAlmostEqual(in_lost, 30, delta=10)


class DelayTest(unittest.TestCase):
    DELAY_MS = 50

    def test_every_round_trip_is_delayed_from_the_start(self):
        if not os.path.exists(os.path.join(os.path.dirname(LAB_PY), "delayq.py")):
            self.skipTest("lab/net/delayq.py, the queue reader that --delay runs, is not "
                          "there yet")
        lab = labfixture.Lab("port-restricted", "--delay", str(self.DELAY_MS))
        self.addCleanup(lab.close)
        server = "%s:%d" % (lab.description["server_a"], lab.description["stun_ports"][0])
        # The very first exchange counts: a rule that took effect before the
        # reader held the queue would let early packets through undelayed.
        [result] = lab.probe("client", "rtt", "--to", server, "--count", "5")
        self.assertNotIn(None, result["rtt_ms"])
        for rtt_ms in result["rtt_ms"]:
            self.assertGreaterEqual(rtt_ms, self.DELAY_MS)
        pids = lab.description["pids"]
        self.assertIn("delayq", pids)
        status, stderr, _ = lab.down()
        self.assertEqual(status, 0, stderr)
        self.assertFalse(any(labfixture.process_alive(pid) for pid in pids.values()))
        self.assertEqual(labfixture.namespaces_with_prefix(lab.prefix), [])


class UpDownTest(unittest.TestCase):
    def lab_py(self, *arguments):
        return subprocess.run([sys.executable, LAB_PY, *arguments], capture_output=True,
                              text=True, timeout=labfixture.COMMAND_TIMEOUT_S, check=False)

    def test_down_leaves_nothing_and_a_second_up_in_the_same_dir_is_refused(self):
        lab = labfixture.Lab("port-restricted")
        self.addCleanup(lab.close)
        pids = list(lab.description["pids"].values())
        self.assertTrue(all(labfixture.process_alive(pid) for pid in pids))

        # A second lab in the same run directory would lose the first one's record.
        again = self.lab_py("up", "--run-dir", lab.run_dir, "--variant", "full-cone",
                            "--prefix", labfixture.unique_prefix())
        self.assertEqual(again.returncode, 3, again.stderr)
        self.assertIn("a lab is still up in", again.stderr)
        self.assertEqual(len(labfixture.namespaces_with_prefix(lab.prefix)), 3)

        status, stderr, _ = lab.down()
        self.assertEqual(status, 0, stderr)
        self.assertEqual([pid for pid in pids if labfixture.process_alive(pid)], [])
        self.assertEqual(labfixture.namespaces_with_prefix(lab.prefix), [])
        gone = self.lab_py("exec", "--run-dir", lab.run_dir, "--", "true")
        self.assertEqual((gone.returncode, gone.stderr.strip()),
                         (3, "lab.py: the lab in %s is down" % lab.run_dir))


    def test_a_timer_that_does_not_fit_the_variant_is_refused(self):
        for variant, timer, message in (
                ("port-restricted", "2", "--timer applies only to eim-short-timer and "
                                         "restricted-cone-short-timer"),
                ("eim-short-timer", "0.5", "the timer of eim-short-timer is at least 1 s")):
            with self.subTest(variant=variant, timer=timer):
                prefix = labfixture.unique_prefix()
                result = self.lab_py("run", "--variant", variant, "--timer", timer,
                                     "--prefix", prefix, "--", "true")
                if result.returncode == labfixture.NO_NAMESPACES:
                    labfixture.skip_or_fail(result.stderr.strip())
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(labfixture.namespaces_with_prefix(prefix), [])


class RunTest(unittest.TestCase):
    """`run`: up, CMD in the client namespace, down on every way out."""

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix="lab-run-test-")
        self.addCleanup(shutil.rmtree, self.run_dir, True)
        self.prefix = labfixture.unique_prefix()

    def start(self, *cmd, python=sys.executable, user=None, env=None):
        command = [python, LAB_PY, "run", "--variant", "port-restricted",
                   "--prefix", self.prefix, "--run-dir", self.run_dir, "--keep-run-dir",
                   "--", *cmd]
        if user is not None:
            os.chmod(self.run_dir, 0o777)
            command = ["runuser", "-u", user, "--"] + command
        return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)

    def finish(self, process, stdin_text=""):
        stdout, stderr = process.communicate(stdin_text, timeout=labfixture.COMMAND_TIMEOUT_S)
        if process.returncode == labfixture.NO_NAMESPACES:
            labfixture.skip_or_fail(stderr.strip())
        return stdout, stderr

    def file_in_run_dir(self, name):
        return os.path.join(self.run_dir, name)

    def wait_for_pid_file(self, path, process):
        deadline = time.monotonic() + labfixture.COMMAND_TIMEOUT_S
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path):
                with open(path, encoding="ascii") as f:
                    return int(f.read())
            if process.poll() is not None:
                self.finish(process)
                self.fail("lab.py ended with %d before CMD ran" % process.returncode)
            time.sleep(0.05)
        self.fail("CMD did not start")

    def assert_all_gone(self, *more_pids):
        with open(self.file_in_run_dir("lab.json"), encoding="utf-8") as f:
            pids = list(json.load(f)["pids"].values()) + list(more_pids)
        self.assertEqual([pid for pid in pids if labfixture.process_alive(pid)], [])
        self.assertEqual(labfixture.namespaces_with_prefix(self.prefix), [])

    def test_passes_streams_and_exit_status_and_leaves_nothing_behind(self):
        stray_file = self.file_in_run_dir("stray.pid")
        # CMD also leaves a child of its own running in the client namespace.
        process = self.start("sh", "-c", 'test -f "$TARVO_LAB_JSON" || exit 99; '
                                         'sleep 300 & echo $! > "$0"; '
                                         'read line; echo "got $line"; exit 7', stray_file)
        stdout, stderr = self.finish(process, "hello\n")
        self.assertEqual(process.returncode, 7, stderr)
        self.assertEqual(stdout, "got hello\n")
        with open(stray_file, encoding="ascii") as f:
            self.assert_all_gone(int(f.read()))

    def test_a_stop_signal_stops_cmd_and_takes_the_lab_down(self):
        # SIGHUP is what a closed terminal sends.
        for signum in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                cmd_file = self.file_in_run_dir("cmd-%s.pid" % signum.name)
                process = self.start("sh", "-c", 'echo $$ > "$0"; exec sleep 300', cmd_file)
                cmd_pid = self.wait_for_pid_file(cmd_file, process)
                process.send_signal(signum)
                _, stderr = self.finish(process)
                self.assertEqual(process.returncode, 128 + signum, stderr)
                self.assert_all_gone(cmd_pid)

    def test_set_up_failing_half_way_exits_3_and_removes_what_it_made(self):
        # A turnserver that cannot start: the namespaces and the firewall are
        # in place by then.
        fake_bin = self.file_in_run_dir("bin")
        os.mkdir(fake_bin)
        with open(os.path.join(fake_bin, "turnserver"), "w", encoding="ascii") as f:
            f.write("#!/bin/sh\necho 'cannot bind 198.51.100.10:20000' >&2\nexit 1\n")
        os.chmod(os.path.join(fake_bin, "turnserver"), 0o755)
        environment = dict(os.environ, PATH=fake_bin + os.pathsep + os.environ["PATH"])
        ran_file = self.file_in_run_dir("cmd-ran")
        process = self.start("touch", ran_file, env=environment)
        _, stderr = self.finish(process)
        self.assertEqual(process.returncode, 3, stderr)
        self.assertEqual(stderr.splitlines(), [
            "lab.py: cannot set up the lab: turnserver exited during start-up (status 1): "
            "cannot bind 198.51.100.10:20000"])
        self.assertFalse(os.path.exists(ran_file))
        self.assertEqual(labfixture.namespaces_with_prefix(self.prefix), [])
        self.assertFalse(os.path.exists(self.file_in_run_dir("lab.json")))

    def test_a_namespace_of_another_lab_is_left_alone(self):
        if os.geteuid() != 0:
            self.skipTest("making the other lab's namespace needs root")
        taken = self.prefix + "-router"
        subprocess.run(["ip", "netns", "add", taken], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", taken], check=False)
        process = self.start("true")
        _, stderr = self.finish(process)
        self.assertEqual(process.returncode, 3, stderr)
        self.assertIn("%s exists already" % taken, stderr)
        self.assertEqual(labfixture.namespaces_with_prefix(self.prefix), [taken])

    def test_without_root_in_a_user_namespace(self):
        if os.geteuid() != 0:
            user, python = None, sys.executable  # already unprivileged
        else:
            user, python = "nobody", "/usr/bin/python3"
            if not os.path.exists(python):
                self.skipTest("no %s for user nobody" % python)
            allowed = subprocess.run(["runuser", "-u", user, "--", "unshare", "--user",
                                      "--map-root-user", "--net", "--mount", "true"],
                                     capture_output=True, text=True, check=False)
            if allowed.returncode != 0:
                self.skipTest("unprivileged user namespaces are off here: "
                              + allowed.stderr.strip())
        process = self.start(python, NETPROBE, "nat-check", python=python, user=user)
        stdout, stderr = self.finish(process, "sent\n")
        self.assertEqual(process.returncode, 0, stderr)
        first, orders, last = [json.loads(line) for line in stdout.splitlines()]
        self.assertNotIn(None, first["mappings"], "a STUN binding got no answer")
        self.assertEqual(labfixture.mapping_kind(*first["mappings"]), "EIM")
        self.assertEqual([order["status"] for order in orders["orders"]], [200, 200])
        self.assertEqual(last["https_status"], 401)
        # The namespaces lived in the user namespace's own /run; its processes
        # are what could outlive it.
        with open(self.file_in_run_dir("lab.json"), encoding="utf-8") as f:
            pids = list(json.load(f)["pids"].values())
        self.assertEqual([pid for pid in pids if labfixture.process_alive(pid)], [])


# The shared base is not a test of its own.
del VariantTestCase


if __name__ == "__main__":
    unittest.main()
