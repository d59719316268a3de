#!/usr/bin/env python3
"""Checks every #include "..." in src/, fuzz/ and bench/ against the layer order.

The order is the table of ARCHITECTURE.md ("Layer order"), held here as
MAY_INCLUDE. A file may include the headers of its own room and what the
table lists for its place; a test beside a room's code (*_test.cpp) may also
include test support (testing/). Includes go by room, never by a relative or
absolute path. Prints one line per offence (file:line) and exits non-zero if
there is any.

    scripts/check-layers.py [ROOT]    (ROOT defaults to the repository)
"""

import pathlib
import re
import sys

BUILD_CONFIG = "build_config.h"

# The rooms under src/, each a folder and a library target of its own.
ROOMS = ("base", "ui", "gui", "nat", "diag", "api", "config", "auth", "driver", "testing")

_FEATURES = ("auth", "api", "config", "diag", "nat", "gui", "ui")

# What each place may include besides its own room: a room (every header in
# it), one header of a room ("ui/language.h"), or the generated build
# configuration. "fuzz" and "bench" are those folders.
MAY_INCLUDE = {
    "base": (),
    "ui": ("base",),
    "gui": ("ui", "base"),
    "nat": ("ui/language.h", "base", BUILD_CONFIG),
    "diag": ("nat", "ui/language.h", "base", BUILD_CONFIG),
    "api": ("base", BUILD_CONFIG),
    "config": ("base",),
    "auth": ("api", "config", "ui", "base", BUILD_CONFIG),
    "driver": _FEATURES + ("base", BUILD_CONFIG),
    "main.cpp": ("driver", "base"),
    "testing": _FEATURES + ("base", BUILD_CONFIG),
    "fuzz": _FEATURES + ("base",),
    "bench": _FEATURES + ("base", "testing"),
}

# What a room's tests (*_test.cpp) may include besides what the room itself
# may: the detection tests check the step lines as the terminal shows them.
TESTS_MAY_ALSO_INCLUDE = {
    "nat": ("ui",),
}

SCANNED = ("src", "fuzz", "bench")
SOURCE_SUFFIXES = (".cpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"')


def place_of(relative):
    """The place of a file (a key of MAY_INCLUDE) and whether it is a test,
    or None and a reason when the file lies outside the table."""
    parts = relative.split("/")
    top = parts[0]
    if top in ("fuzz", "bench"):
        return top, False, None
    if relative == "src/main.cpp":
        return "main.cpp", False, None
    if len(parts) < 3 or parts[1] not in ROOMS:
        return None, False, f"{'/'.join(parts[:-1])}/ is not a room of the layer table"
    room = parts[1]
    is_test = room != "testing" and parts[-1].endswith("_test.cpp")
    return room, is_test, None


def offence(place, is_test, included):
    """Why `place` may not include `included`, or None if it may."""
    parts = included.split("/")
    if included.startswith("/") or ".." in parts or "." in parts:
        return "include by room, not by a relative or absolute path"
    if included == BUILD_CONFIG:
        key = BUILD_CONFIG
        allowed = BUILD_CONFIG in MAY_INCLUDE[place]
    elif len(parts) >= 2 and parts[0] in ROOMS:
        key = parts[0]
        allowed = (
            key == place
            or key in MAY_INCLUDE[place]
            or included in MAY_INCLUDE[place]
            or (is_test and key == "testing")
            or (is_test and key in TESTS_MAY_ALSO_INCLUDE.get(place, ()))
        )
    else:
        return "not a header of any room"
    if allowed:
        return None
    if key == "testing":
        return "product code never includes test support"
    if any(entry.startswith(key + "/") for entry in MAY_INCLUDE[place]):
        return f"{place} may not include {included}"
    return f"{place} may not include {key}"


def check(root):
    """Every offence under root as "file:line: message" lines."""
    root = pathlib.Path(root)
    offences = []
    for top in SCANNED:
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
                continue
            relative = path.relative_to(root).as_posix()
            place, is_test, outside = place_of(relative)
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, start=1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                if outside is not None:
                    offences.append(f'{relative}:{number}: "{included}": {outside}')
                    continue
                why = offence(place, is_test, included)
                if why is not None:
                    offences.append(f'{relative}:{number}: "{included}": {why}')
    return offences


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else pathlib.Path(__file__).resolve().parent.parent
    offences = check(root)
    for line in offences:
        print(line)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
