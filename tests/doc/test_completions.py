"""The zsh and fish completions against the program itself.

Each completion is asked by the real shell, as a user's Tab would ask it, and
what it offers must be the program's options and --lang values as its own
--help names them, in both languages: the same that the bash completion is
held to in test_options.py.

    TARVO_PROGRAM=build/tarvo-nat-test python3 -m unittest discover -s tests/doc

CTest runs it in the default build (test "doc.options", which runs every test
in this folder).
"""

import contextlib
import os
import pathlib
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import typing
import unittest

# The package test loads this file by its path, without this folder on the
# module path.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_options import REPO, UNNAMED_SPELLINGS, help_options  # noqa: E402

ZSH_COMPLETION = "_tarvo-nat-test"
FISH_COMPLETION = "tarvo-nat-test.fish"

# How long a shell may take before the harness gives up on it: a bound for a
# shell that hangs, far above what a completion takes on a loaded machine.
SHELL_LIMIT_SECONDS = 60

# Sourced by an interactive zsh as `source FILE FPATH_DIR OFFERED_FILE LINE`.
# compinit loads the completion from fpath as a user's .zshrc would (the
# directory is put first, or nothing is added when it is empty, so that an
# installed completion is found where zsh itself looks). The line is then
# placed in the editor with the cursor at its end and completed, and the shell
# leaves. Every word that a completion function adds to the offer is written
# to OFFERED_FILE; calls of compadd that only filter words for the function's
# own use (-O, -A, -D) add nothing and are not recorded.
ZSH_HARNESS = r"""
[[ -n $1 ]] && fpath=($1 $fpath)
typeset -g offered_file=$2 line_to_complete=$3
unsetopt auto_list
autoload -Uz compinit && compinit -u -D
compadd() {
  local -a offered own=("${@[1,${@[(i)(-|--)]}]}")
  if (( ${own[(I)-[OAD]]} )); then
    builtin compadd "$@"
    return
  fi
  builtin compadd -A offered "$@"
  (( $#offered )) && print -rl -- $offered >> $offered_file
  builtin compadd "$@"
}
complete-and-leave() {
  BUFFER=$line_to_complete
  CURSOR=$#BUFFER
  zle complete-word
  print -r -- completed >> $offered_file.done
  BUFFER=exit
  zle accept-line
}
zle -N zle-line-init complete-and-leave
"""


def zsh_offers(line, completion_dir=None):
    """The words that zsh offers when Tab is pressed at the end of `line`,
    with the completion in `completion_dir`, or the installed one when that
    is None. zsh completes only in its line editor, which needs a terminal,
    so the shell runs on a pseudo-terminal. It runs in an empty directory of
    its own apart from the harness's files, so that a completion that offers
    file names offers words that no option has."""
    with tempfile.TemporaryDirectory(prefix="tarvo-zsh-") as home:
        home = pathlib.Path(home)
        setup, offered = home / "harness.zsh", home / "offered"
        setup.write_text(ZSH_HARNESS, encoding="utf-8")
        env = {"HOME": str(home), "PATH": os.environ["PATH"], "TERM": "xterm", "LANG": "C.UTF-8"}
        command = ["zsh", "-f", "-i"]
        # The arguments are single-quoted for the shell; none of them holds a
        # quote of its own.
        words = [str(setup), str(completion_dir or ""), str(offered), line]
        assert not any("'" in w for w in words), words
        typed = "source " + " ".join(f"'{w}'" for w in words) + "\n"
        transcript = run_on_terminal(command, env, home, typed)
        if not (home / "offered.done").exists():
            raise AssertionError(f"zsh did not complete {line!r}:\n{transcript[-3000:]}")
        if not offered.exists():
            return []
        return [w for w in offered.read_text(encoding="utf-8").split("\n") if w]


def run_on_terminal(command, env, cwd, typed):
    """Runs `command` on a new pseudo-terminal, types `typed` into it and
    returns everything it wrote there once it has ended."""
    pid, terminal = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            os.execvpe(command[0], command, env)
        finally:
            os._exit(127)
    output = b""
    try:
        os.write(terminal, typed.encode())
        deadline = time.monotonic() + SHELL_LIMIT_SECONDS
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"{command[0]} did not end:\n{output[-3000:]!r}")
            ready, _, _ = select.select([terminal], [], [], remaining)
            if not ready:
                continue
            try:
                chunk = os.read(terminal, 4096)
            except OSError:
                # EIO: the terminal's last user has closed it.
                break
            if not chunk:
                break
            output += chunk
    finally:
        if os.waitpid(pid, os.WNOHANG) == (0, 0):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(terminal)
    return output.decode(errors="replace")


def fish_offers(line, completion_file=None):
    """The words that fish offers for the end of `line`, with the completion
    in `completion_file` sourced, or without a configuration of the user's
    own and the installed completion found where fish looks when that is
    None."""
    with tempfile.TemporaryDirectory(prefix="tarvo-fish-") as home:
        (pathlib.Path(home) / "a-file").touch()
        env = {"HOME": home, "PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
        if completion_file is None:
            command = ["fish", "-c", "complete -C $argv[1]", line]
        else:
            script = "source $argv[1]; and complete -C $argv[2]"
            command = ["fish", "--no-config", "-c", script, str(completion_file), line]
        done = subprocess.run(
            command, capture_output=True, text=True, env=env, cwd=home,
            timeout=SHELL_LIMIT_SECONDS, check=False,
        )
        if done.returncode != 0 or done.stderr:
            raise AssertionError(f"fish could not complete {line!r}: {done.stderr}")
        # One candidate a line, its description after a tab.
        return [x.split("\t")[0] for x in done.stdout.split("\n") if x]


def shell_offers(shell, doc_dir, line):
    """What `shell` offers for `line` with the completion under `doc_dir`."""
    if shell == "zsh":
        return zsh_offers(line, doc_dir)
    return fish_offers(line, doc_dir / FISH_COMPLETION)


# What each shell is asked, and what it must then offer: "options" are the
# long options, "values" the --lang values. fish offers options only once a
# word starts with "-", which is how every fish completion behaves; zsh, like
# the bash completion, offers them on an empty word too.
QUESTIONS = {
    "zsh": [("tarvo-nat-test ", "options"), ("tarvo-nat-test --", "options"),
            ("tarvo-nat-test --lang ", "values"), ("tarvo-nat-test --lang=", "values")],
    "fish": [("tarvo-nat-test ", "nothing"), ("tarvo-nat-test --", "options"),
             ("tarvo-nat-test --lang ", "values"), ("tarvo-nat-test --lang=", "values")],
}


def find_drift(doc_dir):
    """Every disagreement between the program's --help and the zsh and fish
    completions under `doc_dir`, as one message each; empty when they agree."""
    # What --help names in each language; the languages that agree share a
    # row, so that a disagreement between them shows as two rows.
    named = {}
    for language in ("en", "zh"):
        options, lang_values = help_options(language)
        long_options = {o for o in options | set(UNNAMED_SPELLINGS) if o.startswith("--")}
        key = (frozenset(long_options), frozenset(lang_values))
        named.setdefault(key, []).append(language)
    problems = []
    for shell, questions in QUESTIONS.items():
        for line, kind in questions:
            offered = shell_offers(shell, doc_dir.resolve(), line)
            # fish repeats the option before a value completed after "=".
            offered = {w.removeprefix("--lang=") for w in offered}
            for (options, lang_values), languages in named.items():
                wanted = {"options": options, "values": lang_values, "nothing": set()}[kind]
                if offered != wanted:
                    problems.append(
                        f"{shell} offers {sorted(offered)} for {line!r}, but --help"
                        f" ({', '.join(languages)}) names {sorted(wanted)}"
                    )
    return problems


@contextlib.contextmanager
def changed_doc(change):
    """A scratch folder with a copy of both completions in which `change.old`
    is replaced by `change.new` once in `change.file`."""
    with tempfile.TemporaryDirectory() as scratch:
        doc_dir = pathlib.Path(scratch)
        for name in (ZSH_COMPLETION, FISH_COMPLETION):
            shutil.copy(REPO / "doc" / name, doc_dir / name)
        target = doc_dir / change.file
        text = target.read_text(encoding="utf-8")
        if change.old not in text:
            raise AssertionError(f"{change.file} no longer holds {change.old!r}")
        target.write_text(text.replace(change.old, change.new, 1), encoding="utf-8")
        yield doc_dir


class Change(typing.NamedTuple):
    file: str
    old: str
    new: str
    # A part of one of the problems that the change must cause.
    found: str


class CompletionsTest(unittest.TestCase):
    def test_completions_offer_the_programs_options(self):
        self.assertEqual(find_drift(REPO / "doc"), [])

    def test_a_change_in_one_completion_is_found(self):
        zsh, fish = ZSH_COMPLETION, FISH_COMPLETION
        json_entry = (
            "  '--json[write the result as one JSON document (needs a stored sign-in)]' \\\n"
        )
        changes = [
            # an option the program does not have, offered by zsh
            Change(file=zsh, old="  '--version[", new="  '--frobnicate[fake]' \\\n  '--version[",
                   found="zsh offers ['--diagnose', '--frobnicate', '--gui', '--help', '--json', '--lang',"
                   " '--version'] for 'tarvo-nat-test --'"),
            # an option of the program left out by zsh
            Change(file=zsh, old=json_entry, new="",
                   found="zsh offers ['--diagnose', '--gui', '--help', '--lang', '--version'] for"
                   " 'tarvo-nat-test '"),
            # a third --lang value offered by zsh
            Change(file=zsh, old=r"en\:English", new=r"en\:English fr\:French",
                   found="zsh offers ['en', 'fr', 'zh'] for 'tarvo-nat-test --lang='"),
            # zsh offering file names (here the harness's own file)
            Change(file=zsh, old="_arguments \\\n", new="_arguments '*:file:_files' \\\n",
                   found="'harness.zsh'"),
            # an option the program does not have, offered by fish
            Change(file=fish, old="-l version", new="-l frobnicate -l version",
                   found="fish offers ['--diagnose', '--frobnicate', '--gui', '--help', '--json', '--lang',"
                   " '--version']"),
            # a --lang value of the program left out by fish
            Change(file=fish, old="'zh\\t\"Chinese\" en", new="'en",
                   found="fish offers ['en'] for 'tarvo-nat-test --lang '"),
            # fish offering file names
            Change(file=fish, old="complete -c tarvo-nat-test -f\n", new="",
                   found="fish offers ['a-file'] for 'tarvo-nat-test '"),
        ]
        for change in changes:
            with self.subTest(file=change.file, new=change.new), changed_doc(change) as doc_dir:
                problems = find_drift(doc_dir)
                self.assertTrue(any(change.found in p for p in problems), problems)


if __name__ == "__main__":
    unittest.main()
