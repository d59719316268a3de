"""The manual pages and the bash completion against the program itself.

The options that the pages describe and that the completion offers must be
the options that the program accepts, as its own --help names them; the
steps of the detection and the members of the JSON document that the pages
describe must be the program's own, in its order; and the generated pages
must render without a warning from man, without a word hyphenated at a line
end, with the project's version in their footer.

    TARVO_PROGRAM=build/tarvo-nat-test TARVO_DOC_BUILD=build/doc \\
        python3 -m unittest discover -s tests/doc

CTest runs it in the default build (test "doc.options").
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = pathlib.Path(os.environ.get("TARVO_PROGRAM", REPO / "build" / "tarvo-nat-test"))
DOC_BUILD = pathlib.Path(os.environ.get("TARVO_DOC_BUILD", REPO / "build" / "doc"))

PAGES = ("tarvo-nat-test.1.scd", "tarvo-nat-test.zh_CN.1.scd")
COMPLETION = "tarvo-nat-test.bash-completion"
BASH_COMPLETION = pathlib.Path("/usr/share/bash-completion/bash_completion")

# The usage lines name --gui, --json, --lang and --version. These spellings
# are accepted as well without being named there; each maps to the option
# whose output it must reproduce, so that a wrong entry here fails too. "-gui"
# starts the browser run, which a test cannot start without reaching the
# service, so it is listed without a check.
UNNAMED_SPELLINGS = {"--help": "--help", "-h": "--help", "-version": "--version", "-gui": None}

# An option word: one or two dashes and a lower-case name.
OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*)")


def run_program(*args):
    # No locale variables, so that only --lang decides the language.
    env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG")}
    done = subprocess.run(
        [str(PROGRAM), *args], capture_output=True, text=True, env=env, timeout=30, check=False
    )
    if done.returncode != 0:
        raise AssertionError(f"{PROGRAM} {' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done.stdout


def help_options(language):
    """The options and the --lang values that the program's --help names."""
    text = run_program("--lang", language, "--help")
    values = re.search(r"--lang ([a-z|]+)", text)
    return set(OPTION.findall(text)), set(values.group(1).split("|")) if values else set()


def page_options(text):
    """The spellings of every option entry (a term line that starts with a
    bold option), the options of the synopsis and its --lang values."""
    lines = text.splitlines()
    spellings = set()
    for line, following in zip(lines, lines[1:]):
        # An entry's term stands on a line of its own, its text is indented.
        if line.startswith("*-") and following.startswith("\t"):
            spellings.update(re.findall(r"\*(--?[a-z][a-z-]*)=?\*", line))
    synopsis = next((x for x in lines if x.startswith("*tarvo-nat-test* [")), "")
    synopsis_options = set(re.findall(r"\*(--?[a-z][a-z-]*)\*", synopsis))
    values = re.search(r"\*--lang\* ((?:_[a-z]+_\|?)+)", synopsis)
    lang_values = set(re.findall(r"_([a-z]+)_", values.group(1))) if values else set()
    return spellings, synopsis_options, lang_values


def completions(completion_file, words, with_bash_completion):
    """What the completion offers for the last of `words` (the command line
    split as bash splits it; "=" is a word of its own), in its order. The
    package test asks the installed completion through this too."""
    script = """
        [[ -n $3 ]] && source "$3"
        source "$1"
        COMP_LINE=$2
        COMP_POINT=${#COMP_LINE}
        COMP_WORDS=("${@:4}")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        registered=$(complete -p tarvo-nat-test) || exit 1
        function=$(sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p' <<<"$registered")
        "$function" tarvo-nat-test "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\\n' "${COMPREPLY[@]}"
    """
    # The line as typed: no space around "=".
    line = "".join(
        w if i == 0 or w == "=" or words[i - 1] == "=" else " " + w for i, w in enumerate(words)
    )
    extra = str(BASH_COMPLETION) if with_bash_completion else ""
    done = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", script, "bash", str(completion_file), line, extra]
        + words,
        capture_output=True,
        text=True,
        timeout=30,
        check=False,
    )
    if done.returncode != 0:
        raise AssertionError(f"completion of {line!r} failed: {done.stderr}")
    return [w for w in done.stdout.split("\n") if w]


def find_drift(doc_dir):
    """Every disagreement between the program's --help, the two pages and the
    completion under `doc_dir`, as one message each; empty when they agree."""
    problems = []
    named = {}
    for language in ("en", "zh"):
        named[language] = help_options(language)
    if named["en"] != named["zh"]:
        problems.append(f"--help names {named['en']} in English but {named['zh']} in Chinese")
    options, lang_values = named["en"]
    if not options or not lang_values:
        problems.append(f"no options or --lang values found in --help: {options}, {lang_values}")
    accepted = options | set(UNNAMED_SPELLINGS)

    long_options = {o for o in accepted if o.startswith("--")}
    for page in PAGES:
        spellings, synopsis, values = page_options((doc_dir / page).read_text(encoding="utf-8"))
        for missing in sorted(accepted - spellings):
            problems.append(f"{page}: no entry for {missing}")
        for extra in sorted(spellings - accepted):
            problems.append(f"{page}: {extra} is not an option of the program")
        if synopsis != long_options:
            problems.append(
                f"{page}: the synopsis names {sorted(synopsis)}, not {sorted(long_options)}"
            )
        if values != lang_values:
            problems.append(
                f"{page}: --lang takes {sorted(values)}, the program {sorted(lang_values)}"
            )

    modes = [False] + ([True] if BASH_COMPLETION.exists() else [])
    for with_bash_completion in modes:
        label = "with bash-completion" if with_bash_completion else "without bash-completion"
        offered = set(
            completions(doc_dir / COMPLETION, ["tarvo-nat-test", "-"], with_bash_completion)
        )
        if offered != long_options:
            problems.append(
                f"completion ({label}) offers {sorted(offered)}, not {sorted(long_options)}"
            )
        for words in (["tarvo-nat-test", "--lang", ""], ["tarvo-nat-test", "--lang", "="]):
            offered = set(completions(doc_dir / COMPLETION, words, with_bash_completion))
            if offered != lang_values:
                problems.append(
                    f"completion ({label}) after {''.join(words[1:])!r} offers {sorted(offered)},"
                    f" not {sorted(lang_values)}"
                )
    return problems


# What the pages say about the detection and its JSON document, held to the
# sources that define them.
SOURCES = REPO / "src"

# The ordered list after this comment line in each page gives the steps.
STEPS_MARKER = "; The order below is held to the program's own by the documentation test."
# How each page names a step: a list item names exactly one of these.
STEP_WORDS = {
    PAGES[0]: {
        "A1": "Server A:P1", "A2": "Server A:P2", "B1": "Server B:P1",
        "probe-ip": "different-IP probe", "verdict": "mapping verdict",
        "probe-port": "different-port probe",
    },
    PAGES[1]: {
        "A1": "Server A:P1", "A2": "Server A:P2", "B1": "Server B:P1",
        "probe-ip": "不同 IP 探测", "verdict": "映射判定", "probe-port": "不同端口探测",
    },
}
# The JSON section of each page, and the subsection that lists each object's
# members (None: the document's own members, before the first subsection).
JSON_SECTIONS = {
    PAGES[0]: ("# JSON OUTPUT", {"Members of result": "result", "Members of raw_data": "raw_data",
                                 "Members of diagnosis": "diagnosis",
                                 "Members of report": "report", "Error codes": "error codes",
                                 "Example": "example"}),
    PAGES[1]: ("# JSON 输出", {"result 的成员": "result", "raw_data 的成员": "raw_data",
                             "diagnosis 的成员": "diagnosis",
                             "report 的成员": "report", "错误代码": "error codes",
                             "示例文档": "example"}),
}
CODE_STEPS = {
    "kServerAFirstPort": "A1", "kServerASecondPort": "A2", "kServerBFirstPort": "B1",
    "kDifferentIp": "probe-ip", "kDifferentPort": "probe-port",
}


def code_steps(sources):
    """The detection's operations in the order that its procedure makes them:
    the bindings and probes it calls and the mapping verdict."""
    text = (sources / "nat" / "procedure.cpp").read_text(encoding="utf-8")
    calls = re.finditer(
        r"(?:\.bind|mappingBinding)\(BindingTarget::(\w+)\)|probes_\.probe\(ProbeMode::(\w+)"
        r"|(classifyMapping)\(e1,",
        text,
    )
    steps = []
    for call in calls:
        name = call.group(1) or call.group(2)
        steps.append("verdict" if call.group(3) else CODE_STEPS.get(name, name))
    return steps


def code_step_labels(sources):
    """The labels of the four progress lines, in Chinese and in English."""
    text = (sources / "nat" / "procedure.cpp").read_text(encoding="utf-8")
    found = dict(
        (m.group(1), (m.group(2), m.group(3)))
        for m in re.finditer(
            r'const char\* (\w+)Label\(\) \{\s*return T\("([^"]*)",\s*"([^"]*)"\);', text
        )
    )
    order = ("publicIp", "mapping", "filtering", "reachability")
    return [found.get(name, ("?", "?")) for name in order]


def code_json_members(sources):
    """Each object of the JSON document with its members in the order that
    the program writes them, and the document's error codes."""
    def block(path, start):
        text = (sources / path).read_text(encoding="utf-8")
        begin = text.find(start)
        return text[begin:text.find("\n}", begin)] if begin >= 0 else ""

    return {
        None: re.findall(r'document\["(\w+)"\]',
                         block("driver/cli_output.cpp", "std::string cliJSONDocument(")),
        "result": re.findall(r'\{"(\w+)",', block("nat/result.cpp", "Result::toJson() const")),
        "raw_data": re.findall(r'\{"(\w+)",',
                               block("nat/result.cpp", "RawData::toJson() const")),
        "report": re.findall(r'json\["(\w+)"\]',
                             block("api/messages.cpp", "toJson(const ReportResponse&")),
        "diagnosis": re.findall(r'object\["(\w+)"\] =',
                                block("driver/diagnosis_view.cpp",
                                      "nlohmann::ordered_json diagnosisJson(")),
        "error codes": re.findall(
            r'inline constexpr const char\* k\w+ = "(\w+)";',
            (sources / "driver" / "cli_output.h").read_text(encoding="utf-8"),
        ),
    }


def page_steps(page, text):
    """The steps that the page's list after the marker names, in its order."""
    lines = text.splitlines()
    if STEPS_MARKER not in lines:
        return None
    items = []
    for line in lines[lines.index(STEPS_MARKER) + 1:]:
        if line.startswith(". "):
            items.append(line[2:])
        elif line.startswith("  ") and items:
            items[-1] += " " + line.strip()
        else:
            break
    steps = []
    for item in items:
        named = [step for step, words in STEP_WORDS[page].items() if words in item]
        steps.append(named[0] if len(named) == 1 else f"unclear: {item[:40]!r}")
    return steps


def page_json(page, text):
    """The members that each subsection of the page's JSON section lists (the
    names on their term lines, in order), and its example document."""
    heading, subsections = JSON_SECTIONS[page]
    lines = text.splitlines()
    if heading not in lines:
        return {}, None
    members = {None: []}
    current = None
    example = []
    in_code = False
    section = lines[lines.index(heading) + 1:]
    for line, following in zip(section, section[1:] + [""]):
        if line.startswith("# "):
            break
        if line.startswith("## "):
            current = subsections.get(line[3:], line[3:])
            members[current] = []
            continue
        if current == "example":
            if line == "```":
                in_code = not in_code
            elif in_code:
                example.append(line)
            continue
        if line.startswith("*") and following.startswith("\t"):
            members[current] += re.findall(r"\*([a-z][a-z0-9_]*)\*", line)
    return members, "".join(example)


def key_structure(document):
    """The members of a document and of its objects, keyed as code_json_members."""
    keys = {None: list(document)}
    for name in ("result", "report"):
        if isinstance(document.get(name), dict):
            keys[name] = list(document[name])
    result = document.get("result")
    if isinstance(result, dict) and isinstance(result.get("raw_data"), dict):
        keys["raw_data"] = list(result["raw_data"])
    return keys


def failure_document():
    """The document of a JSON run without a stored sign-in, from the program."""
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANG")}
        env["HOME"] = home
        done = subprocess.run(
            [str(PROGRAM), "--json"], capture_output=True, text=True, env=env, timeout=30,
            check=False,
        )
    return json.loads(done.stdout)


def find_content_drift(doc_dir, sources=SOURCES):
    """Every disagreement between the steps and JSON members that the pages
    under `doc_dir` describe and those of the program, as one message each."""
    problems = []
    steps = code_steps(sources)
    labels = code_step_labels(sources)
    members = code_json_members(sources)
    if len(steps) != 6 or any(not m for m in members.values()):
        problems.append(f"the sources no longer show the steps {steps} or members {members}")
    failure = failure_document()
    failure_keys = list(failure)
    if failure_keys != [k for k in members[None] if k in failure_keys]:
        problems.append(f"the program wrote {failure_keys}, the sources give {members[None]}")
    if failure.get("error_code") not in members["error codes"]:
        problems.append(f"the program's error code {failure.get('error_code')!r} is not in the"
                        " sources")

    for page, language in zip(PAGES, (1, 0)):
        text = (doc_dir / page).read_text(encoding="utf-8")
        described = page_steps(page, text)
        if described != steps:
            problems.append(f"{page}: the steps are {described}, the program's {steps}")
        shown = re.findall(r"^\*\[(\d)/4\]\* (.+)$", text, re.MULTILINE)
        expected = [(str(n), label[language]) for n, label in enumerate(labels, 1)]
        if shown != expected:
            problems.append(f"{page}: the progress lines are {shown}, the program's {expected}")
        listed, example = page_json(page, text)
        for name, written in members.items():
            if listed.get(name) != written:
                problems.append(
                    f"{page}: the members of {name or 'the document'} are {listed.get(name)},"
                    f" the program writes {written}"
                )
        try:
            example_keys = key_structure(json.loads(example or "null") or {})
        except json.JSONDecodeError as error:
            problems.append(f"{page}: the example is not JSON: {error}")
            continue
        for name in ("result", "raw_data", "report"):
            if example_keys.get(name) != members[name]:
                problems.append(
                    f"{page}: the example's {name} has {example_keys.get(name)},"
                    f" not {members[name]}"
                )
        if example_keys.get(None) != [k for k in members[None] if k in example_keys.get(None, [])]:
            problems.append(
                f"{page}: the example's members {example_keys.get(None)} are not the program's"
            )
    return problems


class OptionsTest(unittest.TestCase):
    def test_pages_and_completion_have_the_programs_options(self):
        self.assertEqual(find_drift(REPO / "doc"), [])

    def test_spellings_that_help_does_not_name_are_accepted(self):
        for spelling, same_as in UNNAMED_SPELLINGS.items():
            if same_as is None:
                continue
            with self.subTest(spelling=spelling):
                self.assertEqual(
                    run_program("--lang", "en", spelling), run_program("--lang", "en", same_as)
                )

    def test_a_fake_option_in_one_place_is_found(self):
        # Each row changes one file (replacing `old` by `new` once) and names
        # a message that must then be among the problems.
        en, zh = PAGES
        cases = [
            # an option the program does not have, in the English page
            (en, "# OPTIONS\n", "# OPTIONS\n\n*--frobnicate*\n\tFake.\n",
             f"{en}: --frobnicate is not an option"),
            # the same in the Chinese page, beside a short spelling
            (zh, "# 选项\n", "# 选项\n\n*-f*, *--frobnicate*\n\tFake.\n",
             f"{zh}: --frobnicate is not an option"),
            # an option of the program left out of a page
            (en, "\n*--json*\n", "\n", f"{en}: no entry for --json"),
            # a third --lang value in the synopsis
            (en, "_zh_|_en_]", "_zh_|_en_|_fr_]", f"{en}: --lang takes ['en', 'fr', 'zh']"),
            # an option left out of the synopsis
            (zh, "[*--json*] ", "", f"{zh}: the synopsis names"),
            # an option the program does not have, offered by the completion
            (COMPLETION, "--json --lang --version", "--json --frobnicate --lang --version",
             "completion (without bash-completion) offers"),
            # a third --lang value offered by the completion
            (COMPLETION, '"zh en"', '"zh en fr"', "after '--lang' offers ['en', 'fr', 'zh']"),
        ]
        for file, old, new, expected in cases:
            with self.subTest(file=file, new=new), tempfile.TemporaryDirectory() as scratch:
                doc_dir = pathlib.Path(scratch)
                for name in (*PAGES, COMPLETION):
                    shutil.copy(REPO / "doc" / name, doc_dir / name)
                text = (doc_dir / file).read_text(encoding="utf-8")
                self.assertIn(old, text)
                (doc_dir / file).write_text(text.replace(old, new, 1), encoding="utf-8")
                problems = find_drift(doc_dir)
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_pages_describe_the_programs_steps_and_json_members(self):
        self.assertEqual(find_content_drift(REPO / "doc"), [])

    def test_a_drift_of_steps_or_members_on_either_side_is_found(self):
        # Each row changes one file, a page or a source (replacing `old` by
        # `new` once), and names a message that must then be among the
        # problems.
        en, zh = PAGES
        procedure = "nat/procedure.cpp"
        cases = [
            # the pages put the binding to Server B before the different-IP probe
            (en, ". A binding request to Server B (Server B:P1).\n", "",
             f"{en}: the steps are"),
            (zh, "\n. 向服务器 B（Server B:P1）发送绑定请求。", "", f"{zh}: the steps are"),
            # the program makes the binding to Server B before the probe
            (procedure, "  auto differentIp = probes_.probe(ProbeMode::kDifferentIp,",
             "  auto e3x = mappingBinding(BindingTarget::kServerBFirstPort);\n"
             "  auto differentIp = probes_.probe(ProbeMode::kDifferentIp,",
             f"{en}: the steps are"),
            # a progress line's label changed in the program
            (procedure, '"Testing filtering behavior..."', '"Testing the filtering..."',
             f"{en}: the progress lines are"),
            # a member that the program does not write, in a page
            (zh, "*nat_level*\n", "*nat_grade*\n\t虚构。\n\n*nat_level*\n",
             f"{zh}: the members of result are"),
            # a member of the program left out of a page
            (en, "*report_error*\n\tOn success", "*report_failure*\n\tOn success",
             f"{en}: the members of the document are"),
            # a member that the program has come to write
            ("nat/result.cpp", '{"duration_ms", DurationMs},',
             '{"duration_ms", DurationMs}, {"attempts", Attempts},',
             f"{zh}: the members of result are"),
            # an error code that the pages do not list
            ("driver/cli_output.h", 'kDetectionFailed = "detection_failed";',
             'kDetectionFailed = "detection_failed";\n'
             'inline constexpr const char* kProbeRefused = "probe_refused";',
             "the members of error codes are"),
            # the example document with a member too few
            (en, '"filter_test_1":false,"filter_test_2":true}}', '"filter_test_1":false}}',
             f"{en}: the example's raw_data has"),
        ]
        for file, old, new, expected in cases:
            with self.subTest(file=file, new=new), tempfile.TemporaryDirectory() as scratch:
                doc_dir = pathlib.Path(scratch) / "doc"
                sources = pathlib.Path(scratch) / "src"
                shutil.copytree(REPO / "doc", doc_dir)
                shutil.copytree(SOURCES, sources)
                changed = (doc_dir / file) if file in PAGES else (sources / file)
                text = changed.read_text(encoding="utf-8")
                self.assertIn(old, text)
                changed.write_text(text.replace(old, new, 1), encoding="utf-8")
                problems = find_content_drift(doc_dir, sources)
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_pages_render_without_warnings(self):
        version = re.search(
            r"project\(tarvo-nat-test VERSION ([0-9.]+)",
            (REPO / "CMakeLists.txt").read_text(encoding="utf-8"),
        ).group(1)
        for page in ("tarvo-nat-test.1", "zh_CN/tarvo-nat-test.1"):
            with self.subTest(page=page):
                text = render(DOC_BUILD / page)
                self.assertIn("--lang", text)
                lines = text.rstrip("\n").splitlines()
                self.assertIn(f"tarvo-nat-test {version}", lines[-1])
                self.assertIn(f"TARVO-NAT-CLI/{version} (linux/amd64)", text)
                self.assertEqual(hyphenated_or_badly_broken(text), [])

    def test_bad_breaks_are_found(self):
        # The rendered lines that the check above must reject, and some that
        # it must let pass.
        bad = [
            "       the members of result are map\u2010",
            "       以“",
            "       程序（",
            "       ，这一行以逗号开始",
            "       」也不行",
        ]
        good = ["       a line that ends in a hyphen of its own: Peer-", "       结束。",
                "       “开始"]
        self.assertEqual(hyphenated_or_badly_broken("\n".join(bad + good)), bad)


def render(page):
    """The page as man shows it at 80 columns; man's warnings fail the test."""
    done = subprocess.run(
        ["man", "--warnings", "-E", "UTF-8", "-l", str(page)],
        capture_output=True, text=True, timeout=60, check=False,
        env={**os.environ, "MANWIDTH": "80", "LANG": "C.UTF-8"},
    )
    if (done.returncode, done.stderr) != (0, ""):
        raise AssertionError(f"man {page} exited {done.returncode}: {done.stderr}")
    return done.stdout


def hyphenated_or_badly_broken(text):
    """The lines of a rendered page that end in a word hyphenated by man (its
    hyphen is U+2010, a hyphen of the text is "-"), that end in an opening
    bracket or quote, or that start with closing punctuation."""
    return [
        line
        for line in text.splitlines()
        if line.endswith("\u2010")
        or re.search(r"[（“「《]$", line)
        or re.match(r"\s*[）”」》，。、；：！？]", line)
    ]

if __name__ == "__main__":
    unittest.main()
