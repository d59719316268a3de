"""The manual pages and the bash completion against the program itself.

The options that the pages describe and that the completion offers must be
the options that the program accepts, as its own --help names them, and the
generated pages must render without a warning from man.

    TARVO_PROGRAM=build/tarvo-nat-test TARVO_DOC_BUILD=build/doc \\
        python3 -m unittest discover -s tests/doc

CTest runs it in the default build (test "doc.options").
"""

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

    def test_pages_render_without_warnings(self):
        for page in ("tarvo-nat-test.1", "zh_CN/tarvo-nat-test.1"):
            with self.subTest(page=page):
                done = subprocess.run(
                    ["man", "--warnings", "-E", "UTF-8", "-l", str(DOC_BUILD / page)],
                    capture_output=True, text=True, timeout=60, check=False,
                    env={**os.environ, "MANWIDTH": "80", "LANG": "C.UTF-8"},
                )
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertIn("--lang", done.stdout)


if __name__ == "__main__":
    unittest.main()
