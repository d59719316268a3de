"""The Debian package as a user meets it.

Builds the package of the current commit with scripts/package.sh, checks it
with lintian and against the expected file list, then installs it with apt,
uses the program, its manual pages and its completions for bash, zsh and
fish from the installed places, and removes it again, checking that nothing of
it is left behind.

Installing needs root. Without it those tests are skipped, except with CI=true,
where that is a failure; the check that a deployment's values reach the
package's build needs neither root nor a build. The package is purged again on every way out,
Ctrl-C and SIGTERM included.
"""

import os
import re
import runpy
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = "tarvo-nat-test"

# Everything the .deb holds; debhelper adds the compressed pages, the
# changelog, the copyright file and the lintian overrides.
EXPECTED_FILES = [
    "./",
    "./usr/",
    "./usr/bin/",
    "./usr/bin/tarvo-nat-test",
    "./usr/share/",
    "./usr/share/bash-completion/",
    "./usr/share/bash-completion/completions/",
    "./usr/share/bash-completion/completions/tarvo-nat-test",
    "./usr/share/doc/",
    "./usr/share/doc/tarvo-nat-test/",
    "./usr/share/doc/tarvo-nat-test/changelog.Debian.gz",
    "./usr/share/doc/tarvo-nat-test/copyright",
    "./usr/share/fish/",
    "./usr/share/fish/vendor_completions.d/",
    "./usr/share/fish/vendor_completions.d/tarvo-nat-test.fish",
    "./usr/share/lintian/",
    "./usr/share/lintian/overrides/",
    "./usr/share/lintian/overrides/tarvo-nat-test",
    "./usr/share/man/",
    "./usr/share/man/man1/",
    "./usr/share/man/man1/tarvo-nat-test.1.gz",
    "./usr/share/man/zh_CN/",
    "./usr/share/man/zh_CN/man1/",
    "./usr/share/man/zh_CN/man1/tarvo-nat-test.1.gz",
    "./usr/share/zsh/",
    "./usr/share/zsh/vendor-completions/",
    "./usr/share/zsh/vendor-completions/_tarvo-nat-test",
]

# The installed bash completion is asked the way the documentation test asks
# the one in the source tree, with the bash-completion library loaded first as
# an interactive shell would.
INSTALLED_COMPLETION = Path("/usr/share/bash-completion/completions/tarvo-nat-test")


def load_completions():
    """The documentation tests' ways of asking the installed completions: by
    shell, a function of the command line's words (the last one under the
    cursor) that gives what the shell offers."""
    doc_tests = ROOT / "tests" / "doc"
    bash = runpy.run_path(str(doc_tests / "test_options.py"))["completions"]
    others = runpy.run_path(str(doc_tests / "test_completions.py"))
    return {
        "bash": lambda words: bash(INSTALLED_COMPLETION, words, with_bash_completion=True),
        # zsh and fish are left to find the installed completion in the places
        # where they look by themselves, as a user's shell does: zsh through
        # compinit and its built-in fpath, fish without a configuration of the
        # user's own.
        "zsh": lambda words: others["zsh_offers"](" ".join(words)),
        "fish": lambda words: others["fish_offers"](" ".join(words)),
    }


def run(args, **kwargs):
    """Runs a command with no standard input and returns its completed process."""
    return subprocess.run(
        args, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs
    )


def refuse(reason):
    """Skips the tests with the reason on standard error, or fails under CI."""
    if os.environ.get("CI") == "true":
        raise AssertionError(f"cannot run under CI: {reason}")
    print(f"package test skipped: {reason}", file=sys.stderr)
    raise unittest.SkipTest(reason)


def installed():
    status = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE])
    return status.returncode == 0 and status.stdout.startswith("i")


def purge():
    run(["apt-get", "purge", "-y", "-q", PACKAGE], env=apt_env())


def apt_env():
    return dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            refuse("it installs a package with apt and needs root")
        if installed():
            refuse(f"{PACKAGE} is installed already; remove it before running this test")
        built = run([str(ROOT / "scripts/package.sh")])
        if built.returncode != 0:
            raise AssertionError(
                f"scripts/package.sh failed:\n{built.stdout[-4000:]}\n{built.stderr[-4000:]}"
            )
        cls.deb = Path(built.stdout.strip().splitlines()[-1])
        cls.out = cls.deb.parent
        assert cls.deb.name == f"{PACKAGE}_1.1.1-1_amd64.deb", cls.deb
        # The Chinese page is found through the locale, and man falls back to
        # the English page when the locale cannot be set. The locale is made
        # into a directory of our own so that the system's locales stay as
        # they are.
        cls.locales = tempfile.mkdtemp(prefix="tarvo-locales-")
        made = run(["localedef", "-i", "zh_CN", "-f", "UTF-8", f"{cls.locales}/zh_CN.UTF-8"])
        assert made.returncode == 0, made.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.locales, ignore_errors=True)

    def test_lintian_reports_no_error_or_warning(self):
        for target in [self.deb, self.out / f"{PACKAGE}_1.1.1-1.dsc"]:
            with self.subTest(target=target.name):
                checked = run(["lintian", "--fail-on", "none", str(target)])
                self.assertEqual(checked.returncode, 0, checked.stderr)
                findings = [
                    line for line in checked.stdout.splitlines() if re.match(r"[EW]: ", line)
                ]
                self.assertEqual(findings, [], checked.stdout)

    def test_package_holds_the_expected_files_and_relations(self):
        listing = run(["dpkg-deb", "-c", str(self.deb)])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        # The name is the last field; no name in the package has a space.
        names = [line.split()[-1] for line in listing.stdout.splitlines()]
        self.assertEqual(sorted(names), EXPECTED_FILES)

        fields = run(["dpkg-deb", "-f", str(self.deb), "Depends", "Recommends"])
        self.assertEqual(fields.returncode, 0, fields.stderr)
        # The libraries come from dpkg-shlibdeps, which finds them in the binary.
        self.assertRegex(fields.stdout, r"Depends: .*\blibcurl4\b")
        self.assertRegex(fields.stdout, r"Depends: .*\blibmicrohttpd12\b")
        self.assertNotIn("httplib", fields.stdout)
        self.assertIn("Recommends: xdg-utils\n", fields.stdout)

    def test_install_use_and_remove(self):
        previous = {s: signal.signal(s, raise_interrupt) for s in (signal.SIGTERM, signal.SIGHUP)}
        try:
            added = run(
                ["apt-get", "install", "-y", "-q", "--no-install-recommends", str(self.deb)],
                env=apt_env(),
            )
            self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
            self.check_program()
            self.check_manual_pages()
            self.check_completion()
            self.check_removal_leaves_nothing()
        finally:
            if installed():
                purge()
            for s, handler in previous.items():
                signal.signal(s, handler)

    def check_program(self):
        version = run(["/usr/bin/tarvo-nat-test", "--version"])
        self.assertEqual((version.returncode, version.stdout), (0, "1.1.1\n"))
        usage = run(["/usr/bin/tarvo-nat-test", "--lang", "en", "--help"])
        self.assertEqual(usage.returncode, 0)
        self.assertTrue(
            usage.stdout.startswith("Usage: tarvo-nat-test [--gui] [--json] [--lang zh|en]"),
            usage.stdout,
        )

    def check_manual_pages(self):
        english = {"LANG": "C.UTF-8"}
        chinese = {"LANG": "zh_CN.UTF-8", "LOCPATH": self.locales}
        cases = [
            # (language, environment, extra man options, page path, text in the page)
            ("en", english, [], "/usr/share/man/man1/tarvo-nat-test.1.gz", "NAME"),
            ("zh_CN", chinese, [], "/usr/share/man/zh_CN/man1/tarvo-nat-test.1.gz", "名称"),
            # Asked for by name, without the locale of the user.
            ("-L zh_CN", english, ["-L", "zh_CN"], "/usr/share/man/zh_CN/man1/tarvo-nat-test.1.gz", "名称"),
        ]
        for language, environment, options, path, heading in cases:
            with self.subTest(language=language):
                env = dict(os.environ, MANWIDTH="80", **environment)
                env.pop("LC_ALL", None)
                env.pop("LANGUAGE", None)
                found = run(["man", *options, "-w", PACKAGE], env=env)
                self.assertEqual((found.returncode, found.stdout), (0, path + "\n"), found.stderr)
                shown = run(["man", *options, "--warnings", "-E", "UTF-8", PACKAGE], env=env)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                # groff and man report every problem of the page on standard error.
                self.assertEqual(shown.stderr, "")
                self.assertIn(heading, shown.stdout)
                self.assertIn("--lang", shown.stdout)

    def check_completion(self):
        help_text = run(["/usr/bin/tarvo-nat-test", "--lang", "en", "--help"]).stdout
        options = set(re.findall(r"--[a-z]+", help_text)) | {"--help"}
        cases = [
            # (the words of the command line, the last one under the cursor; what is offered)
            (["tarvo-nat-test", "--lang", ""], {"zh", "en"}),
            (["tarvo-nat-test", "--lang", "e"], {"en"}),
            (["tarvo-nat-test", "--"], options),
            (["tarvo-nat-test", "--js"], {"--json"}),
        ]
        for shell, completions in load_completions().items():
            for words, expected in cases:
                with self.subTest(shell=shell, words=words):
                    offered = completions(words)
                    self.assertEqual(set(offered), expected)
                    self.assertEqual(len(offered), len(expected), f"offered twice: {offered}")

    def check_removal_leaves_nothing(self):
        listed = run(["dpkg-query", "-L", PACKAGE])
        self.assertEqual(listed.returncode, 0, listed.stderr)
        # dpkg lists the root as "/.", which outlives every package.
        paths = [Path(p) for p in listed.stdout.splitlines() if p.startswith("/") and p != "/."]
        self.assertIn(Path("/usr/bin/tarvo-nat-test"), paths)

        removed = run(["apt-get", "remove", "-y", "-q", PACKAGE], env=apt_env())
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        purge()
        self.assertFalse(installed())
        for path in paths:
            with self.subTest(path=str(path)):
                if path.is_dir() and not path.is_symlink():
                    # A directory may stay only while another package owns it.
                    owner = run(["dpkg-query", "-S", str(path)])
                    self.assertEqual(owner.returncode, 0, f"{path} is left and owned by no package")
                else:
                    self.assertFalse(os.path.lexists(path), f"{path} is left")


class DeploymentValuesTest(unittest.TestCase):
    """A deployment's own service and probe servers reach the package's build
    through the environment; what is not set keeps the built-in value. Read
    from the configure command that debian/rules gives (make -n), so no root
    and no build are needed."""

    SETTINGS = ("TARVO_API_BASE_URL", "TARVO_SERVER_A", "TARVO_SERVER_B")

    def configure_line(self, values):
        env = {k: v for k, v in os.environ.items() if k not in self.SETTINGS}
        env.update(values)
        return run(["make", "-s", "-n", "-f", "debian/rules", "override_dh_auto_configure"],
                   cwd=ROOT, env=env)

    def test_values_from_the_environment(self):
        cases = [
            ({}, []),
            ({"TARVO_API_BASE_URL": ""}, []),
            ({"TARVO_API_BASE_URL": "https://api.example.net", "TARVO_SERVER_B": "192.0.2.7"},
             ["'-DTARVO_API_BASE_URL=https://api.example.net'",
              "'-DTARVO_SERVER_B=192.0.2.7'"]),
            # Quoted, a value stays one argument whatever it holds.
            ({"TARVO_SERVER_A": "probe;a.example.net"},
             ["'-DTARVO_SERVER_A=probe;a.example.net'"]),
        ]
        for values, expected in cases:
            with self.subTest(values=values):
                made = self.configure_line(values)
                self.assertEqual(made.returncode, 0, made.stderr)
                passed = re.findall(r"'-DTARVO_(?:API_BASE_URL|SERVER_A|SERVER_B)=[^']*'",
                                    made.stdout)
                self.assertEqual(passed, expected, made.stdout)
                self.assertIn("-DTARVO_BUILD_DOCS=ON", made.stdout)

    def test_a_value_that_would_not_arrive_as_given_is_refused(self):
        for value in ["192.0.2.7' -DCMAKE_BUILD_TYPE=Debug '", "https://a$(shell false).example"]:
            with self.subTest(value=value):
                made = self.configure_line({"TARVO_API_BASE_URL": value})
                self.assertNotEqual(made.returncode, 0, made.stdout)
                self.assertIn(
                    "TARVO_API_BASE_URL must not contain a single quote or a dollar sign",
                    made.stderr)


if __name__ == "__main__":
    unittest.main()
