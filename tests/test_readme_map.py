"""The rule-to-test map of tests/README.md names what exists: every test of
a row (`file::function`, `::function` in the file named before, a `[...]`
id) is a test function of that file, and every function, class or constant
a row says decides the rule is defined in the file or folder named with it.
A path without a folder is in the latest folder named before it that has
such a file."""

from __future__ import annotations

import ast
import re
from pathlib import Path

from tests.helpers import REPO_ROOT

README = REPO_ROOT / "tests" / "README.md"
QUOTED = re.compile(r"`([^`]+)`")
NAME = re.compile(r"[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)?")
SOURCES = ("*.py", "*.cpp", "*.h")
DEFINITIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)
FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)
# Words a call may follow at a line's start, where a definition has its type.
STATEMENTS = r"(return|throw|else|case|delete|new|co_return|co_await)\b"


def map_rows() -> list[list[str]]:
    """The cells of each row of the map's tables."""
    text = README.read_text(encoding="utf-8").split("## From rule to test", 1)[1]
    rows = [line.strip().strip("|").split(" | ") for line in text.splitlines() if line.startswith("| ")]
    return [[cell.strip() for cell in row] for row in rows if row[0].strip() != "rule"]


def is_path(word: str) -> bool:
    return "/" in word or bool(re.search(r"\.(py|cpp|h|sh|\*)$", word))


def files_at(path: str) -> list[Path]:
    """The source files a path names: a file, a folder's, or a pattern's."""
    found = REPO_ROOT / path
    if found.is_dir():
        return sorted(file for pattern in SOURCES for file in found.rglob(pattern))
    return sorted(REPO_ROOT.glob(path)) if "*" in path else [found] if found.is_file() else []


def python_names(source: str) -> set[str]:
    """The functions, classes and methods (also as `Class.method`) and the
    module's constants a Python file defines, and the shell functions of
    the scripts it holds as text."""
    tree = ast.parse(source)
    names = {node.name for node in ast.walk(tree) if isinstance(node, DEFINITIONS)}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names |= {f"{node.name}.{item.name}" for item in node.body if isinstance(item, DEFINITIONS)}
        if isinstance(node, ast.Assign | ast.AnnAssign):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names |= {name.id for target in targets for name in ast.walk(target) if isinstance(name, ast.Name)}
    return names | set(re.findall(r"\b(\w+)\(\) \{", source))


def cpp_defines(source: str, name: str) -> bool:
    """Whether C++ ``source`` defines ``name``: a class or struct, its
    members' definitions, a function or method defined or declared after its
    type (not a call, which follows no type), or a constant."""
    word = re.escape(name)
    return bool(
        re.search(rf"\b(class|struct)\s+{word}\b|^{word}::", source, re.MULTILINE)
        or re.search(rf"^{word}\s*\(|^\s*(?!{STATEMENTS})[A-Za-z_][\w:<>,*&\[\] ]*?[\s*&:]{word}\s*\(", source, re.M)
        or re.search(rf"^\s*(constexpr|const|inline)\b[^;(]*\b{word}\b\s*[=\[{{]", source, re.MULTILINE)
    )


def defines(path: Path, name: str) -> bool:
    source = path.read_text(encoding="utf-8", errors="replace")
    return name in python_names(source) if path.suffix == ".py" else cpp_defines(source, name)


def in_folder(word: str, folders: list[str]) -> str:
    """The path a path of the map names: one without a folder is in the
    latest folder named before that has it. ``folders`` is kept, latest
    first."""
    if "/" not in word:
        return next((f"{folder}/{word}" for folder in folders if files_at(f"{folder}/{word}")), word)
    folder = word.rstrip("/") if word.endswith("/") else str(Path(word).parent)
    folders.insert(0, folder)
    return word


def decided_by_problems(cell: str, folders: list[str]) -> list[str]:
    """What the "decided by" cell names that does not exist. Each name is
    looked for in the paths of the first parentheses from it on that name
    any."""
    problems, waiting = [], []
    for part in re.split(r"(\([^)]*\))", cell):
        words = QUOTED.findall(part)
        paths = [in_folder(word, folders) for word in words if is_path(word)]
        problems += [f"{cell}: no file {path}" for path in paths if not files_at(path)]
        names = [word for word in words if not is_path(word) and NAME.fullmatch(word)]
        if not (part.startswith("(") and paths):
            waiting += names
            continue
        for name in waiting + names:
            if not any(defines(file, name) for path in paths for file in files_at(path)):
                problems.append(f"{cell}: {name} is defined in none of {paths}")
        waiting = []
    problems += [f"{cell}: {name} is named with no file" for name in waiting]
    return problems


def named_test_problems(cell: str, file: str) -> tuple[list[str], str]:
    """What the "fails when broken" cell names that is no test, and the last
    test file it names."""
    problems = []
    for word in QUOTED.findall(cell):
        if "::" not in word:
            continue
        named, function = word.split("::", 1)
        file = named or file
        function, _, ids = function.partition("[")
        path = REPO_ROOT / "tests" / file
        source = path.read_text(encoding="utf-8") if path.is_file() else ""
        tests = {node.name for node in ast.walk(ast.parse(source)) if isinstance(node, FUNCTIONS)}
        if function not in tests or not function.startswith("test_"):
            problems.append(f"{word}: no test {function} in tests/{file}")
        # An id's parts are the parameters' own words, found in the file.
        for part in ids.rstrip("]").split("-") if ids else []:
            if part != "..." and part not in source:
                problems.append(f"{word}: tests/{file} has no parameter {part!r}")
    return problems, file


def test_every_test_the_map_names_exists():
    problems, file = [], ""
    for row in map_rows():
        found, file = named_test_problems(row[2], file)
        problems += found
    assert not problems, "\n".join(problems)


def test_every_function_the_map_says_decides_a_rule_exists_where_it_says():
    problems, folders = [], []
    for row in map_rows():
        problems += decided_by_problems(row[1], folders)
    assert not problems, "\n".join(problems)
