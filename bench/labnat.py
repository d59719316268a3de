#!/usr/bin/env python3
"""Whole detections of the program behind the network lab's real NATs.

    labnat.py loss       --program P [--loss 30] [--direction in|out|both] [--runs 20]
                         [--jobs 4] [--variants V,...] [--timer S] [--no-peer] [--out DIR]
    labnat.py loss-table --program P [--rates 0,0.5,1,2,5,10,20] [--outages in,both]
                         [--runs 50] [--seed S] [--jobs 6] [--variants V,...] [--out DIR]
    labnat.py crosscheck --program P [--variants V,...] [--out DIR]
    labnat.py timing     --program P [--delays 0,20] [--reps 5] [--gap S]
                         [--variants V,...] [--out DIR]

Each lab is brought up with lab/net/lab.py and runs this script again in its
client namespace ("inside", below), which signs in at the lab's stand-in,
gives the program a HOME of its own, and runs `tarvo-nat-test --json` and,
where asked, coturn's turnutils_natdiscovery as a peer, one after the other.
Every run is written as one JSON line to DIR/records.jsonl as soon as it
ends; the tables printed at the end are made from those lines only.

- loss: every run in a lab of its own (a fresh stand-in, router and
  conntrack table), labs side by side; counts right verdicts, wrong ones and
  failures per variant.
- loss-table: the same for a table of settings, the program alone: each
  independent loss rate both ways, and each direction of outages (the lab's
  default lengths and gaps, with no independent loss, each run's outages
  from a seed of its own drawn from --seed); per setting and variant the
  right, wrong and failed runs, the median time of the right runs and its
  ratio to the same variant's at 0 % in the same command, and their probe
  orders.
- crosscheck: one lab per variant, the program and the peer tool in turn.
- timing: one lab per variant and delay, the program and the peer tool in
  turn for several repetitions, one lab at a time so that labs do not share
  the two cores; wall time, the program's own duration_ms, the floor that the
  detection procedure mandates, the peak memory.

This is a benchmark, not a test: nothing here is part of the test command.
"""

import argparse
import concurrent.futures
import datetime
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LAB = os.path.join(ROOT, "lab", "net", "lab.py")
sys.path.insert(0, os.path.join(ROOT, "lab", "sandbox"))
sys.path.insert(0, os.path.join(ROOT, "lab", "net"))
import sandbox  # noqa: E402  (sign-in, credentials file and fake xdg-open, as the sandbox does them)
import natpath  # noqa: E402  (the lab's paths)

TIME = "/usr/bin/time"  # GNU time (Debian package time)
PEER = ["turnutils_natdiscovery", "-m", "-f", "198.51.100.10", "-p", "20000"]

# What each NAT variant of the lab must be judged as: level, mapping, filtering.
EXPECTED = {
    "full-cone": (1, "EIM", "EIF"),
    "restricted-cone": (2, "EIM", "ADF"),
    "port-restricted": (3, "EIM", "APDF"),
    "symmetric": (4, "APDM", "N/A"),
    "address-dependent": (4, "ADM", "N/A"),
    # NATs that forget idle state after a short timer (lab.py --timer).
    "eim-short-timer": (3, "EIM", "APDF"),
    "restricted-cone-short-timer": (2, "EIM", "ADF"),
}
VARIANTS = tuple(EXPECTED)
SHORT_TIMER_VARIANTS = ("eim-short-timer", "restricted-cone-short-timer")

# The waits that the detection procedure mandates for each verdict in the lab:
# listening windows of 3 s that run out without a marker, pauses of 200 ms
# between two probe attempts, and probe orders (one HTTPS round trip each).
# Under EIF the first marker arrives at once; under ADF both attempts of the
# different-IP probe run out and the first different-port attempt receives;
# under APDF all four run out; a symmetric mapping runs only the different-IP
# probe, which the lab's symmetric variants (both APDF) never let through.
MANDATED = {
    "full-cone": {"windows": 0, "pauses": 0, "orders": 1},
    "restricted-cone": {"windows": 2, "pauses": 1, "orders": 3},
    "port-restricted": {"windows": 4, "pauses": 2, "orders": 4},
    "symmetric": {"windows": 2, "pauses": 1, "orders": 2},
    "address-dependent": {"windows": 2, "pauses": 1, "orders": 2},
    "eim-short-timer": {"windows": 4, "pauses": 2, "orders": 4},
    "restricted-cone-short-timer": {"windows": 2, "pauses": 1, "orders": 3},
}
WINDOW_MS = 3000
PAUSE_MS = 200
BINDINGS = 3
# The probe API needs at least one TCP and TLS 1.3 handshake of its own (the
# probe client is not the service client), one round trip each.
HANDSHAKE_ROUND_TRIPS = 2

PROGRAM_TIMEOUT_S = 150  # well above the procedure's worst case (3 x 6 s + 2 x 22 s + HTTPS)
PEER_TIMEOUT_S = 60
SIGN_IN_ATTEMPTS = 8
PEER_NAMES = {"Endpoint Independent": "EI", "Address Dependent": "AD",
              "Address and Port Dependent": "APD"}


# ------------------------------------------------------------------ inside

def run_measured(command, environment, timeout_s, cwd=None):
    """Runs command to its end; wall time, exit status, peak RSS and output.

    The peak memory comes from GNU time, not from this script's own wait4: a
    child forked from Python inherits the interpreter's resident size as its
    high-water mark, which exec does not reset, so it would hide the
    program's own peak. GNU time forks from a process of about 1 MiB.
    """
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr, \
            tempfile.NamedTemporaryFile("r") as usage:
        started = time.monotonic()
        process = subprocess.Popen([TIME, "-q", "-f", "%M", "-o", usage.name] + command,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   env=environment, cwd=cwd, start_new_session=True)
        try:
            status = process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            status = process.wait()
        wall_ms = (time.monotonic() - started) * 1000.0
        stdout.seek(0)
        stderr.seek(0)
        lines = usage.read().split()
        return {"wall_ms": round(wall_ms, 1), "status": status,
                "maxrss_kb": int(lines[-1]) if lines and lines[-1].isdigit() else None,
                "stdout": stdout.read().decode("utf-8", "replace"),
                "stderr": stderr.read().decode("utf-8", "replace")}


def run_program(program, environment, home, timeout_s=PROGRAM_TIMEOUT_S, extra_arguments=()):
    arguments = ["--json", "--lang", "en"] + list(extra_arguments)
    outcome = run_measured([program] + arguments, environment, timeout_s, cwd=home)
    record = {"tool": "program", "arguments": arguments, "wall_ms": outcome["wall_ms"],
              "status": outcome["status"], "maxrss_kb": outcome["maxrss_kb"]}
    try:
        document = json.loads(outcome["stdout"])
    except ValueError:
        record.update(stdout=outcome["stdout"][-2000:], stderr=outcome["stderr"][-2000:])
        return record
    record["document"] = document
    return record


def run_peer():
    outcome = run_measured(PEER, dict(os.environ), PEER_TIMEOUT_S)
    text = outcome["stdout"] + outcome["stderr"]
    mapping = re.findall(r"NAT with (.+?) Mapping!", text)
    filtering = re.findall(r"NAT with (.+?) Filtering!", text)
    return {"tool": "peer", "wall_ms": outcome["wall_ms"], "status": outcome["status"],
            "maxrss_kb": outcome["maxrss_kb"],
            "mapping": PEER_NAMES.get(mapping[-1], mapping[-1]) + "M" if mapping else None,
            "filtering": PEER_NAMES.get(filtering[-1], filtering[-1]) + "F" if filtering else None,
            "timeouts": text.count("STUN receive timeout"),
            "output": text[-6000:]}


def sign_in_with_retries(api_base_url, ca_file):
    """Signs in at the stand-in; under loss a request may time out, so retry."""
    failures = []
    for _ in range(SIGN_IN_ATTEMPTS):
        try:
            return sandbox.sign_in(api_base_url, ca_file), failures
        except sandbox.SetupError as error:
            failures.append(str(error))
    raise sandbox.SetupError("no sign-in in %d attempts: %s" % (SIGN_IN_ATTEMPTS, failures[-1]))


def sign_in_from_internet(lab_json, description):
    """Credentials from a sign-in made from the internet's side of the lab,
    where no impairment of the path reaches it, so that it is no part of what
    is measured; a sandbox.SetupError when it fails."""
    sign_in = subprocess.run(["ip", "netns", "exec", description["netns"]["internet"],
                              sys.executable, os.path.abspath(__file__), "sign-in",
                              "--lab-json", lab_json], capture_output=True, check=False)
    if sign_in.returncode != 0:
        raise sandbox.SetupError("sign-in: %s" % sign_in.stderr.decode("utf-8", "replace")
                                 .strip())
    return sign_in.stdout


def command_sign_in(arguments):
    with open(arguments.lab_json, encoding="utf-8") as f:
        description = json.load(f)
    try:
        credentials = sandbox.sign_in(description["api_base_url"], description["ca_file"])
    except sandbox.SetupError as error:
        print(error, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(credentials)
    return 0


def outages_between(schedule, started, ended):
    """The outages of a lab's schedule that overlapped a span of monotonic time."""
    return [outage for outage in sandbox.read_json_lines(schedule)
            if outage["start_monotonic"] < ended and outage["end_monotonic"] > started]


def refused_orders(standin_dir):
    """Probe orders that the stand-in refused (its per-address rate limit, say)."""
    return [event for event in sandbox.read_json_lines(os.path.join(standin_dir, "udp.jsonl"))
            if event.get("kind") == "order" and event.get("status") != 200]


def probe_api_use(requests):
    """Probe orders of one program run, and the TLS connections they came on."""
    orders = [r for r in requests if r["path"] == "/api/cli/probe-send.php"]
    return {"orders": len(orders), "connections": len({r["connection"] for r in orders})}


def prepare_client(description, credentials):
    """A HOME holding the credentials file, a PATH with a fake xdg-open, and the
    environment of a program run in the lab: (environment, HOME, the file
    where xdg-open records its calls)."""
    work = tempfile.mkdtemp(prefix="labnat-")
    home = os.path.join(work, "home")
    os.makedirs(home, mode=0o700)
    sandbox.write_credentials(os.path.join(home, ".tarvo", "credentials.json"), credentials)
    # The program opens the device page with xdg-open only when it signs in,
    # which a JSON run never does; should it try, nothing starts but a record.
    xdg_record = os.path.join(work, "xdg-open.jsonl")
    bin_dir = sandbox.make_fake_xdg_open(work, xdg_record,
                                         os.path.join(work, "xdg-open-descriptors.jsonl"))
    environment = sandbox.program_environment(home, [bin_dir] + sandbox.SYSTEM_PATH,
                                              description["ca_file"], [])
    return environment, home, xdg_record


def command_inside(arguments):
    """In the lab's client namespace: sign in, then the planned runs in turn."""
    with open(os.environ["TARVO_LAB_JSON"], encoding="utf-8") as f:
        description = json.load(f)
    context = {"variant": description["variant"], "loss": description["loss"],
               "loss_direction": description["loss_direction"], "delay": description["delay"],
               "timer": description.get("timer"), "lab": arguments.label}
    if arguments.setting is not None:
        # A path given with --nat: the variant it was made from, and the
        # setting of the table it belongs to.
        context.update(variant=arguments.variant, setting=arguments.setting)

    def emit(record):
        record.update(context)
        with open(arguments.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")

    # Many detections in one lab would run into the daily allowance of 20.
    sandbox.write_atomically(os.path.join(description["standin_run_dir"], "scenario.json"),
                             json.dumps({"daily_allowance": 100000}))
    try:
        if arguments.sign_in_from_internet:
            credentials, failures = sign_in_from_internet(os.environ["TARVO_LAB_JSON"],
                                                          description), []
        else:
            credentials, failures = sign_in_with_retries(description["api_base_url"],
                                                         description["ca_file"])
    except sandbox.SetupError as error:
        emit({"tool": "sign-in", "error": str(error)})
        return 1
    environment, home, xdg_record = prepare_client(description, credentials)

    plan = [step for step in arguments.plan.split(",") if step]
    requests_log = os.path.join(description["standin_run_dir"], "requests.jsonl")
    for repetition in range(arguments.reps):
        if repetition and arguments.gap:
            time.sleep(arguments.gap)
        for step in plan:
            if step == "program":
                seen = len(sandbox.read_json_lines(requests_log))
                started = time.monotonic()
                record = run_program(arguments.program, environment, home)
                record["probe_api"] = probe_api_use(
                    sandbox.read_json_lines(requests_log)[seen:])
                if description.get("outage_schedule"):
                    record["outages_met"] = len(outages_between(
                        description["outage_schedule"], started, time.monotonic()))
            else:
                record = run_peer()
            record.update(rep=repetition, sign_in_retries=len(failures))
            emit(record)
    refused = refused_orders(description["standin_run_dir"])
    xdg_calls = sandbox.read_json_lines(xdg_record)
    if refused or xdg_calls:
        emit({"tool": "lab-check", "refused_orders": refused, "xdg_open": xdg_calls})
    return 0


# ------------------------------------------------------------ orchestration

def run_lab(arguments, variant, label, plan, reps=1, loss=0, direction="both", delay=0, gap=0.0,
            setting=None):
    """One lab with the given plan inside it; returns lab.py's exit status.

    With a setting of the loss table (see table_path), the lab is that
    setting's path on the variant.
    """
    prefix = "bn%d-%s" % (os.getpid() % 100000, label)
    if setting is None:
        timer = getattr(arguments, "timer", None)
        timer_option = (["--timer", "%g" % timer]
                        if timer is not None and variant in SHORT_TIMER_VARIANTS else [])
        lab_options = ["--variant", variant, "--loss", "%g" % loss, "--loss-direction",
                       direction, "--delay", str(delay), *timer_option]
        table_options = []
    else:
        lab_options = ["--nat", json.dumps(table_path(variant, setting, arguments.seed, label))]
        # Signed in through the path, a detection would start right after an
        # outage that held the sign-in up, never inside one.
        table_options = ["--variant", variant, "--setting", setting, "--sign-in-from-internet"]
    command = [sys.executable, LAB, "run", *lab_options, "--prefix", prefix,
               "--", sys.executable, os.path.abspath(__file__), "inside",
               "--program", arguments.program, "--record", arguments.records,
               "--plan", ",".join(plan), "--reps", str(reps), "--gap", str(gap),
               "--label", label, *table_options]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        with open(arguments.records, "a", encoding="utf-8") as f:
            f.write(json.dumps({"tool": "lab", "lab": label, "variant": variant,
                                "status": result.returncode,
                                "stderr": result.stderr[-2000:]}) + "\n")
    return result.returncode


CHANGED_ENDPOINTS = re.compile(r"\d+\.\d+\.\d+\.\d+:\d+ → \d+\.\d+\.\d+\.\d+:\d+")
NUMBERS = re.compile(r"\d+")
# Failure reasons, from the program's English error text; the cause after the
# colon may be in Chinese by design.
FAILURE_CLASSES = (
    ("binding", re.compile(r"STUN binding failed \((Server [AB]:P\d)\)")),
    ("too much loss", re.compile(r"too much packet loss|lost too many|packet loss", re.I)),
    ("mapping changed", re.compile(r"changed the mapping", re.I)),
    ("probe API", re.compile(r"unable to verify return traffic from a different (IP|port)")),
    ("allowance check", re.compile(r"check quota|quota", re.I)),
)


def failure_reason(program):
    """(class, text) of a failed program run; class None for an unknown reason."""
    document = program.get("document")
    if document is None:
        return None, "no JSON document (status %s): %s" % (
            program.get("status"), (program.get("stderr") or "").strip()[-200:])
    text = "%s: %s" % (document.get("error_code"), document.get("error") or "")
    for name, pattern in FAILURE_CLASSES:
        found = pattern.search(text)
        if found:
            detail = found.group(1) if pattern.groups else None
            return name, "%s%s" % (name, " %s" % detail if detail else "")
    return None, NUMBERS.sub("N", CHANGED_ENDPOINTS.sub("E1 → E", text))


def short_name(variant):
    """A short label that tells the variants apart in namespace names."""
    return "".join(word[0] for word in variant.split("-"))


def read_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def program_verdict(record):
    """("right" | "wrong" | "failed", detail) for one program run."""
    document = record.get("document")
    if document is None:
        return "failed", "no JSON document (status %s): %s" % (
            record["status"], (record.get("stderr") or "").strip()[-200:])
    if not document.get("success"):
        # A changed mapping names its endpoints, which differ in every run.
        error = CHANGED_ENDPOINTS.sub("E1 → E", document.get("error") or "")
        return "failed", "%s: %s" % (document.get("error_code"), error)
    result = document["result"]
    got = (result["nat_level"], result["mapping_behavior"], result["filtering_behavior"])
    if got == EXPECTED[record["variant"]]:
        return "right", None
    return "wrong", "level %d, %s, %s" % got


def peer_verdict(record):
    expected = EXPECTED[record["variant"]]
    if record["mapping"] is None or record["filtering"] is None:
        return "failed", "incomplete (mapping %s, filtering %s)" % (record["mapping"],
                                                                    record["filtering"])
    # The program judges no filtering under a symmetric mapping; compare the
    # peer there with the lab's true filtering (APDF in both symmetric variants).
    true_filtering = expected[2] if expected[2] != "N/A" else "APDF"
    if (record["mapping"], record["filtering"]) == (expected[1], true_filtering):
        return "right", None
    return "wrong", "%s, %s" % (record["mapping"], record["filtering"])


def header(title, arguments, extra):
    print("# %s" % title)
    print()
    print("- date: %s" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"))
    print("- commit: %s" % AT_START["commit"])
    print("- machine: %s; load average before: %s" % (machine_description(), AT_START["load"]))
    print("- program: %s" % arguments.program)
    for line in extra:
        print("- %s" % line)
    print("- raw records: %s" % arguments.records)
    print()


# The commit and the load average when the command started, before any lab
# was set up: the header comes after the runs.
AT_START = {"commit": "unknown", "load": "unknown"}


def load_average():
    try:
        with open("/proc/loadavg", encoding="utf-8") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def commit_text():
    """The commit measured, with "-dirty" when src/, lab/ or bench/ hold changes."""
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True, check=False).stdout.strip()
    changes = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src", "lab",
                              "bench"], capture_output=True, text=True, check=False).stdout
    return (head or "unknown") + ("-dirty" if changes.strip() else "")


def machine_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory_kib = 0
    try:
        with open("/proc/meminfo", encoding="utf-8") as f:
            memory_kib = int(f.readline().split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return "%s, %d cores, %.0f GiB, Linux %s" % (model, os.cpu_count() or 0,
                                                 memory_kib / 1024 / 1024, platform.release())


def lab_failures(records):
    failed = [r for r in records if r["tool"] in ("lab", "sign-in")]
    checks = [r for r in records if r["tool"] == "lab-check"]
    for record in failed:
        print("- lab %s (%s) did not run: %s" % (record["lab"], record["variant"],
                                                 record.get("error") or record.get("stderr")))
    for record in checks:
        if record["refused_orders"]:
            print("- lab %s: %d probe orders refused by the stand-in: %s" % (
                record["lab"], len(record["refused_orders"]),
                sorted({e.get("reason") for e in record["refused_orders"]})))
        if record["xdg_open"]:
            print("- lab %s: the program called xdg-open: %s" % (record["lab"], record["xdg_open"]))
    if failed or checks:
        print()


def tally(records, tool, judge):
    """variant -> {"right": n, "wrong": {detail: n}, "failed": {detail: n}, "runs": n}"""
    table = {}
    for record in records:
        if record["tool"] != tool:
            continue
        row = table.setdefault(record["variant"], {"runs": 0, "right": 0, "wrong": {},
                                                   "failed": {}})
        row["runs"] += 1
        kind, detail = judge(record)
        if kind == "right":
            row["right"] += 1
        else:
            row[kind][detail] = row[kind].get(detail, 0) + 1
    return table


def describe(counts):
    return "; ".join("%d× %s" % (n, detail) for detail, n in
                     sorted(counts.items(), key=lambda item: -item[1])) or "—"


def print_tally(title, table, variants):
    print("## %s" % title)
    print()
    print("| variant | runs | right | wrong | failed | wrong verdicts | failures |")
    print("|---|---|---|---|---|---|---|")
    for variant in variants:
        row = table.get(variant)
        if row is None:
            print("| %s | 0 | | | | | |" % variant)
            continue
        print("| %s | %d | %d | %d | %d | %s | %s |" % (
            variant, row["runs"], row["right"], sum(row["wrong"].values()),
            sum(row["failed"].values()), describe(row["wrong"]), describe(row["failed"])))
    print()


def print_right_runs(records, variants):
    """The program's right runs: how long they took and how many probe orders."""
    print("## tarvo-nat-test --json, right runs")
    print()
    print("| variant | right runs | duration_ms, median (min–max) | probe orders, median (max) |")
    print("|---|---|---|---|")
    for variant in variants:
        right = [r for r in records if r["tool"] == "program" and r["variant"] == variant
                 and program_verdict(r)[0] == "right"]
        orders = [r["probe_api"]["orders"] for r in right if r.get("probe_api")]
        print("| %s | %d | %s | %s |" % (
            variant, len(right), spread([r["document"]["result"]["duration_ms"] for r in right]),
            "%g (%d)" % (statistics.median(orders), max(orders)) if orders else "—"))
    print()


def command_loss(arguments):
    labs = []
    for variant in arguments.variants:
        for run in range(arguments.runs):
            labs.append((variant, "%s%d" % (short_name(variant), run)))
    plan = ["program"] + ([] if arguments.no_peer else ["peer"])
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        futures = [pool.submit(run_lab, arguments, variant, label, plan, 1, arguments.loss,
                               arguments.direction) for variant, label in labs]
        for future in concurrent.futures.as_completed(futures):
            future.result()
    records = read_records(arguments.records)
    timers = sorted({r["timer"] for r in records if r.get("timer") is not None})
    header("Detections under %g %% loss, direction %s" % (arguments.loss, arguments.direction),
           arguments, ["%d runs per variant, each in a lab of its own, %d labs side by side"
                       % (arguments.runs, arguments.jobs)]
           + (["idle timer of the short-timer variants: %s s" % ", ".join("%g" % t for t in timers)]
              if timers else [])
           + ["command: %s" % " ".join(sys.argv)])
    lab_failures(records)
    print_tally("tarvo-nat-test --json", tally(records, "program", program_verdict),
                arguments.variants)
    print_right_runs(records, arguments.variants)
    if not arguments.no_peer:
        print_tally("turnutils_natdiscovery -m -f (same lab, after the program)",
                    tally(records, "peer", peer_verdict), arguments.variants)
    return 0


# A setting of the loss table: an independent loss rate both ways ("1" is
# 1 %), or outages in a direction with no independent loss ("outages in").
OUTAGE_SETTING = "outages "


def table_path(variant, setting, seed, label):
    """The lab's path for a setting of the loss table on a variant; a run's
    outages get a seed of their own, drawn from the command's seed and the
    run's label, so that the same command draws the same outages."""
    path = {"layers": [{key: layer[key] for key in ("mapping", "filtering", "mapping_lifetime_s",
                                                    "filtering_lifetime_s")}
                       for layer in natpath.preset(variant)["layers"]]}
    if setting.startswith(OUTAGE_SETTING):
        path["outages"] = {"direction": setting[len(OUTAGE_SETTING):],
                           "seed": random.Random("tarvo-loss-table:%d:%s" % (seed, label))
                           .randrange(2 ** 32)}
    else:
        path["out"] = path["in"] = {"loss_pct": float(setting)}
    return path


def setting_label(setting):
    if setting.startswith(OUTAGE_SETTING):
        return "outages %s" % {"in": "inwards", "out": "outwards",
                               "both": "both ways"}[setting[len(OUTAGE_SETTING):]]
    return "%s %% both ways" % setting


def command_loss_table(arguments):
    settings = ["%g" % rate for rate in arguments.rates] + [
        OUTAGE_SETTING + direction for direction in arguments.outages]
    labs = []
    # Run by run, so that a table cut short has as many runs in every cell.
    for run in range(arguments.runs):
        for index, setting in enumerate(settings):
            for variant in arguments.variants:
                labs.append((variant, setting, "t%d%s%d" % (index, short_name(variant), run)))
    with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        futures = [pool.submit(run_lab, arguments, variant, label, ["program"],
                               setting=setting) for variant, setting, label in labs]
        for future in concurrent.futures.as_completed(futures):
            future.result()
    records = read_records(arguments.records)
    header("Detections per loss rate and outages", arguments, [
        "%d runs per cell, each in a lab of its own, %d labs side by side, the program alone"
        % (arguments.runs, arguments.jobs),
        "independent loss both ways at each rate; outages of %g–%g s, %g–%g s apart, one seed "
        "per run drawn from seed %d, without independent loss" % (
            *natpath.OUTAGE_DEFAULTS["length_s"], *natpath.OUTAGE_DEFAULTS["gap_s"],
            arguments.seed),
        "time: the program's duration_ms of its right runs, median (min–max); ratio: that "
        "median over the same variant's at 0 % in this command; wall: the median wall time "
        "of the same runs, which also holds the HTTPS exchanges before the detection (the "
        "allowance check); orders: the probe orders "
        "the stand-in took in a right run, median (max); met an outage: the runs (right or "
        "not) during which at least one outage began or lasted",
        "the sign-in is made from the internet's side of the lab, out of the outages' and "
        "the loss's way, so that a run starts at any phase of the outages",
        "command: %s" % " ".join(sys.argv)])
    lab_failures(records)
    print_loss_table(records, settings, arguments.variants)
    return 0


def print_loss_table(records, settings, variants):
    program = [r for r in records if r["tool"] == "program" and "setting" in r]
    sound = {}
    print("| setting | variant | runs | right | **wrong** | failed | time (ms) | ratio | "
          "wall (ms) | orders | met an outage | wrong verdicts and failures |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for setting in settings:
        for variant in variants:
            runs = [r for r in program if r["setting"] == setting and r["variant"] == variant]
            judged = [(r, program_verdict(r)) for r in runs]
            right = [r for r, (kind, _) in judged if kind == "right"]
            wrong = sum(kind == "wrong" for _, (kind, _) in judged)
            failures = {}
            for record, (kind, detail) in judged:
                if kind != "right":
                    reason = detail if kind == "wrong" else failure_reason(record)[1]
                    failures[reason] = failures.get(reason, 0) + 1
            durations = [r["document"]["result"]["duration_ms"] for r in right]
            orders = [r["probe_api"]["orders"] for r in right if r.get("probe_api")]
            median = statistics.median(durations) if durations else None
            if setting == "0" and median is not None:
                sound[variant] = median
            ratio = "%.2f×" % (median / sound[variant]) if median is not None \
                and sound.get(variant) else "—"
            met = [r["outages_met"] for r in runs if "outages_met" in r]
            walls = [r["wall_ms"] for r in right]
            print("| %s | %s | %d | %d | **%d** | %d | %s | %s | %s | %s | %s | %s |" % (
                setting_label(setting), variant, len(runs), len(right), wrong,
                len(runs) - len(right) - wrong, spread(durations), ratio,
                "%.0f" % statistics.median(walls) if walls else "—",
                "%g (%d)" % (statistics.median(orders), max(orders)) if orders else "—",
                "%d runs" % sum(n > 0 for n in met) if met else "—", describe(failures)))
    print()


def command_crosscheck(arguments):
    for variant in arguments.variants:
        run_lab(arguments, variant, "x%s" % short_name(variant), ["program", "peer"])
    records = read_records(arguments.records)
    header("Cross-check against turnutils_natdiscovery", arguments,
           ["one lab per variant, no loss, no delay; the program first, then the peer",
            "command: %s" % " ".join(sys.argv)])
    lab_failures(records)
    print("| variant | lab's NAT | program: level, mapping, filtering | peer: mapping, filtering "
          "| agree |")
    print("|---|---|---|---|---|")
    for variant in arguments.variants:
        program = [r for r in records if r["tool"] == "program" and r["variant"] == variant]
        peer = [r for r in records if r["tool"] == "peer" and r["variant"] == variant]
        if not program or not peer:
            print("| %s | | (no run) | | |" % variant)
            continue
        program_text, program_pair = describe_program(program[0])
        peer_pair = (peer[0]["mapping"], peer[0]["filtering"])
        agree = program_pair[0] == peer_pair[0] and (
            program_pair[1] == peer_pair[1] or program_pair[1] == "N/A")
        note = "yes" if program_pair == peer_pair else (
            "mapping yes; filtering not judged by the program" if agree else "**no**")
        expected = EXPECTED[variant]
        print("| %s | %s, %s | %s | %s, %s | %s |" % (
            variant, expected[1], expected[2] if expected[2] != "N/A" else "APDF",
            program_text, peer_pair[0], peer_pair[1], note))
    print()
    return 0


def describe_program(record):
    document = record.get("document") or {}
    if not document.get("success"):
        return "failed: %s" % (document.get("error") or record.get("stderr")), (None, None)
    result = document["result"]
    return ("%d, %s, %s" % (result["nat_level"], result["mapping_behavior"],
                            result["filtering_behavior"]),
            (result["mapping_behavior"], result["filtering_behavior"]))


def floor_ms(variant, delay_ms):
    mandated = MANDATED[variant]
    round_trips = BINDINGS + mandated["orders"] + HANDSHAKE_ROUND_TRIPS
    return mandated["windows"] * WINDOW_MS + mandated["pauses"] * PAUSE_MS + round_trips * delay_ms


def spread(values):
    if not values:
        return "—"
    return "%.0f (%.0f–%.0f)" % (statistics.median(values), min(values), max(values))


def command_timing(arguments):
    for delay in arguments.delays:
        for variant in arguments.variants:
            run_lab(arguments, variant, "t%s%d" % (short_name(variant), delay), ["program", "peer"],
                    arguments.reps, delay=delay, gap=arguments.gap)
    records = read_records(arguments.records)
    header("Detection time and memory", arguments,
           ["%d repetitions per variant and delay, the program and the peer in turn in one lab, "
            "%.0f s apart" % (arguments.reps, arguments.gap),
            "times in ms: median (min–max); floor = mandated windows and pauses + "
            "(3 bindings + probe orders + %d handshake round trips) × delay" %
            HANDSHAKE_ROUND_TRIPS,
            "command: %s" % " ".join(sys.argv)])
    lab_failures(records)
    print("| delay | variant | right | floor | duration_ms | duration − floor | program wall "
          "| peer wall | peer verdicts right | program max RSS (KiB) | probe orders / TLS "
          "connections |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for delay in arguments.delays:
        for variant in arguments.variants:
            rows = [r for r in records if r.get("delay") == delay and r["variant"] == variant]
            program = [r for r in rows if r["tool"] == "program"]
            peer = [r for r in rows if r["tool"] == "peer"]
            right = sum(program_verdict(r)[0] == "right" for r in program)
            durations = [r["document"]["result"]["duration_ms"] for r in program
                         if (r.get("document") or {}).get("success")]
            floor = floor_ms(variant, delay)
            use = sorted({(r["probe_api"]["orders"], r["probe_api"]["connections"])
                          for r in program if "probe_api" in r})
            print("| %d | %s | %d/%d | %d | %s | %s | %s | %s | %d/%d | %s | %s |" % (
                delay, variant, right, len(program), floor, spread(durations),
                spread([d - floor for d in durations]),
                spread([r["wall_ms"] for r in program]), spread([r["wall_ms"] for r in peer]),
                sum(peer_verdict(r)[0] == "right" for r in peer), len(peer),
                spread([r["maxrss_kb"] for r in program if r["maxrss_kb"]]),
                ", ".join("%d / %d" % pair for pair in use) or "—"))
    print()
    return 0


# ----------------------------------------------------------------- command

def variant_list(text):
    variants = [v for v in text.split(",") if v]
    unknown = [v for v in variants if v not in EXPECTED]
    if unknown:
        raise argparse.ArgumentTypeError("unknown variants: %s" % ", ".join(unknown))
    return variants


def delay_list(text):
    return [int(v) for v in text.split(",") if v]


def rate_list(text):
    rates = []
    for word in (v for v in text.split(",") if v):
        try:
            rates.append(natpath.normalise_impairments("--rates", {"loss_pct": float(word)})
                         ["loss_pct"])
        except (ValueError, natpath.PathError):
            raise argparse.ArgumentTypeError("not a loss rate from 0 to 100 in steps of 0.1: %s"
                                             % word) from None
    if 0 not in rates:
        raise argparse.ArgumentTypeError("the rates need 0, the sound path that the others "
                                         "are compared with")
    return rates


def outage_list(text):
    directions = [v for v in text.split(",") if v]
    unknown = [v for v in directions if v not in natpath.OUTAGE_DIRECTIONS]
    if unknown:
        raise argparse.ArgumentTypeError("outages are in, out or both, not %s"
                                         % ", ".join(unknown))
    return directions


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="labnat.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    def common(sub):
        sub.add_argument("--program", default=os.path.join(ROOT, "build-lab", "tarvo-nat-test"))
        sub.add_argument("--variants", type=variant_list, default=list(VARIANTS))
        sub.add_argument("--out", help="directory for records.jsonl (default: a new one under "
                                       "build-lab/bench/)")

    loss = commands.add_parser("loss", help="right, wrong and failed verdicts under loss")
    common(loss)
    loss.add_argument("--loss", type=float, default=30, help="per cent, in steps of 0.1")
    loss.add_argument("--direction", choices=("in", "out", "both"), default="in")
    loss.add_argument("--runs", type=int, default=20)
    loss.add_argument("--jobs", type=int, default=4, help="labs side by side")
    loss.add_argument("--timer", type=float, default=None, metavar="S",
                      help="idle timer of the short-timer variants (lab.py's default if not "
                           "given)")
    loss.add_argument("--no-peer", action="store_true",
                      help="run only the program, not turnutils_natdiscovery after it")

    table = commands.add_parser("loss-table", help="verdicts, time and probe orders per loss "
                                                  "rate and outages, against the sound path")
    common(table)
    table.set_defaults(variants=["full-cone", "restricted-cone", "port-restricted"])
    table.add_argument("--rates", type=rate_list, default=[0, 0.5, 1, 2, 5, 10, 20],
                       help="independent loss both ways, per cent (0 among them)")
    table.add_argument("--outages", type=outage_list, default=["in", "both"],
                       help="directions of outages, each a setting of its own")
    table.add_argument("--runs", type=int, default=50, help="runs per cell")
    table.add_argument("--seed", type=int, default=1, help="draws each run's outages")
    table.add_argument("--jobs", type=int, default=6, help="labs side by side")

    crosscheck = commands.add_parser("crosscheck", help="the program against the peer tool")
    common(crosscheck)

    timing = commands.add_parser("timing", help="wall time, duration_ms, floor and memory")
    common(timing)
    timing.add_argument("--delays", type=delay_list, default=[0, 20])
    timing.add_argument("--reps", type=int, default=5)
    timing.add_argument("--gap", type=float, default=3.0,
                        help="seconds between repetitions; keeps the probe orders of one lab "
                             "below the stand-in's 20 per minute")

    inside = commands.add_parser("inside", help=argparse.SUPPRESS)
    inside.add_argument("--program", required=True)
    inside.add_argument("--record", required=True)
    inside.add_argument("--plan", required=True)
    inside.add_argument("--reps", type=int, default=1)
    inside.add_argument("--gap", type=float, default=0.0)
    inside.add_argument("--label", required=True)
    inside.add_argument("--variant")
    inside.add_argument("--setting")
    inside.add_argument("--sign-in-from-internet", action="store_true")
    sign_in = commands.add_parser("sign-in", help=argparse.SUPPRESS)
    sign_in.add_argument("--lab-json", required=True)
    return parser.parse_args(argv)


def main(argv):
    arguments = parse_arguments(argv)
    if arguments.command == "inside":
        return command_inside(arguments)
    if arguments.command == "sign-in":
        return command_sign_in(arguments)
    AT_START.update(commit=commit_text(), load=load_average())
    arguments.program = os.path.abspath(arguments.program)
    if not os.access(arguments.program, os.X_OK):
        print("labnat.py: no program at %s; build it: cmake --preset lab && "
              "cmake --build --preset lab" % arguments.program, file=sys.stderr)
        return 1
    missing = [tool for tool in (TIME, PEER[0]) if shutil.which(tool) is None]
    if missing:
        print("labnat.py: missing %s (Debian packages time and coturn)" % ", ".join(missing),
              file=sys.stderr)
        return 1
    out = arguments.out or os.path.join(
        ROOT, "build-lab", "bench", "%s-%s" % (arguments.command,
                                               time.strftime("%Y%m%d-%H%M%S")))
    os.makedirs(out, exist_ok=True)
    arguments.records = os.path.abspath(os.path.join(out, "records.jsonl"))
    open(arguments.records, "w").close()
    return {"loss": command_loss, "loss-table": command_loss_table,
            "crosscheck": command_crosscheck,
            "timing": command_timing}[arguments.command](arguments)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
