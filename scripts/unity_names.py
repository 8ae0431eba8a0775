"""Checks that no two source files of one module define a function of their
own (in an anonymous namespace, or `static`) under the same name.

The modules are built as unity builds (CMakeLists.txt): several source
files are compiled as one, so their anonymous namespaces are one. Two
functions of one name there would be overloads of each other, and a call
meant for one could take the other without a word from the compiler (two
that take the same arguments fail the build, as do two types or constants
of one name). Run by scripts/lint.sh; exits 1 naming each such name.
"""

from __future__ import annotations

import re
import sys
from collections import defaultdict
from pathlib import Path

# A folder of sources per module and the shared library both link.
TARGETS = ("common", "orvane", "travenor")
OPENS_ANONYMOUS = re.compile(r"^namespace\s*\{")
CLOSES_NAMESPACE = re.compile(r"^\}\s*//\s*namespace\b")
# A function's name where its declaration begins, at the line's start as
# clang-format lays it out: `py::dict name(`, `static bool name(`, ...
FUNCTION = re.compile(r"^(?!return\b|namespace\b|using\b|if\b|for\b|while\b|switch\b)\w[\w:<>,*&\s]*?[\s*&](\w+)\s*\(")
STATIC_FUNCTION = re.compile(r"^static\s+[^=;]*?[\s*&](\w+)\s*\(")


def own_functions(source: Path) -> set[str]:
    """The names of the functions of the file's own."""
    names, depth = set(), 0
    for line in source.read_text(encoding="utf-8").splitlines():
        if OPENS_ANONYMOUS.match(line):
            depth += 1
        elif CLOSES_NAMESPACE.match(line) and depth:
            depth -= 1
        elif depth and (found := FUNCTION.match(line)):
            names.add(found[1])
        elif found := STATIC_FUNCTION.match(line):
            names.add(found[1])
    return names


def clashes(root: Path) -> list[str]:
    found = []
    for target in TARGETS:
        files_of: dict[str, list[str]] = defaultdict(list)
        for source in sorted((root / target).rglob("*.cpp")):
            for name in own_functions(source):
                files_of[name].append(str(source.relative_to(root)))
        found += [f"{name}: {', '.join(files)}" for name, files in sorted(files_of.items()) if len(files) > 1]
    return found


def main() -> int:
    found = clashes(Path(__file__).resolve().parent.parent)
    for clash in found:
        print(f"unity build: a function of one file's own has the name of another's: {clash}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
