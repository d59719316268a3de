"""Tests of scripts/check-layers.py: the program run on small trees of sources,
and its table against the one in ARCHITECTURE.md.

    python3 -m unittest discover -s scripts/tests
"""

import pathlib
import re
import runpy
import subprocess
import sys
import tempfile
import types
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check-layers.py"

# A tree that keeps the order: each room includes only what it may, a test
# includes test support, and test support includes the product.
CLEAN_TREE = {
    "src/main.cpp": '#include "base/output.h"\n#include "driver/entry.h"\n',
    "src/base/json.cpp": '#include "base/json.h"\n#include <string>\n',
    "src/ui/terminal.cpp": '#include "ui/terminal.h"\n#include "base/output.h"\n',
    "src/nat/detect.cpp": '#include "nat/detect.h"\n#include "ui/language.h"\n'
    '#include "build_config.h"\n',
    "src/nat/detect_test.cpp": '#include "nat/detect.h"\n#include "testing/standin.h"\n',
    "src/testing/standin.h": '#include "base/error.h"\n#include "nat/probe.h"\n',
    "src/driver/entry.cpp": '#include "auth/device_flow.h"\n#include "gui/gui_server.h"\n',
    "fuzz/stun_fuzzer.cpp": '#include "nat/stun.h"\n',
    "bench/detection_bench.cpp": '#include "testing/standin.h"\n#include "ui/terminal.h"\n',
}


def run_on(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run(
            [sys.executable, str(SCRIPT), root], capture_output=True, text=True, timeout=60
        )


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        result = run_on(CLEAN_TREE)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_include_against_the_order_is_reported_with_its_place(self):
        cases = [
            ("src/base/json.cpp", '#include "nat/detect.h"', "base may not include nat"),
            ("src/nat/probe.cpp", '#include "testing/standin.h"',
             "product code never includes test support"),
            ("src/nat/probe.cpp", '#include "api/client.h"', "nat may not include api"),
            ("src/api/client.cpp", '#include "nat/detect.h"', "api may not include nat"),
            ("src/nat/probe.cpp", '#include "ui/terminal.h"', "nat may not include ui/terminal.h"),
            ("src/auth/device_flow.cpp", '#include "driver/entry.h"',
             "auth may not include driver"),
            ("src/ui/terminal.cpp", '#include "build_config.h"',
             "ui may not include build_config.h"),
            ("src/config/credentials.cpp", '#include "../base/error.h"',
             "include by room, not by a relative or absolute path"),
            ("src/gui/status_site.cpp", '#include "status_page.h"', "not a header of any room"),
            ("src/newroom/thing.cpp", '#include "base/error.h"',
             "src/newroom/ is not a room of the layer table"),
            ("fuzz/any_fuzzer.cpp", '#include "testing/process.h"',
             "product code never includes test support"),
        ]
        for name, line, message in cases:
            with self.subTest(name=name, line=line):
                files = dict(CLEAN_TREE)
                files[name] = '#include <string>\n\n' + line + "\n"
                result = run_on(files)
                included = line.split('"')[1]
                self.assertEqual(result.stdout, f'{name}:3: "{included}": {message}\n')
                self.assertEqual(result.returncode, 1)

    def test_every_offence_gets_its_own_line(self):
        files = dict(CLEAN_TREE)
        files["src/base/json.cpp"] = '#include "nat/detect.h"\n#include "driver/entry.h"\n'
        result = run_on(files)
        self.assertEqual(
            result.stdout.splitlines(),
            [
                'src/base/json.cpp:1: "nat/detect.h": base may not include nat',
                'src/base/json.cpp:2: "driver/entry.h": base may not include driver',
            ],
        )
        self.assertEqual(result.returncode, 1)


def load_script():
    """The script's globals, read without running its main."""
    return types.SimpleNamespace(**runpy.run_path(str(SCRIPT)))


def documented_table():
    """The layer table of ARCHITECTURE.md as {place: set of entries}."""
    text = (REPO / "ARCHITECTURE.md").read_text(encoding="utf-8")
    section = text.split("## Layer order", 1)[1].split("\n## ", 1)[0]
    table = {}
    for row in section.splitlines():
        cells = [cell.strip() for cell in row.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        entries = set(re.findall(r"`([^`]+)`", cells[1]))
        for place in re.findall(r"`([^`]+)`", cells[0]):
            table[place] = entries
    return table


class DocumentedOrderTest(unittest.TestCase):
    def test_the_script_holds_the_table_of_the_architecture_notes(self):
        module = load_script()
        expected = {place: set(entries) for place, entries in module.MAY_INCLUDE.items()}
        self.assertEqual(documented_table(), expected)


if __name__ == "__main__":
    unittest.main()
