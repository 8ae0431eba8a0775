#!/usr/bin/env bash
# Checks the code against the house style, changing nothing: every C and C++
# file against .clang-format (and no two files of a module with functions of
# their own of one name, which the unity build would make overloads:
# scripts/unity_names.py), every Python file against ruff's formatter and
# linter (their settings in pyproject.toml), and every shell script (the
# project's scripts, CI's, and the shell part of a case's run script)
# against shellcheck. The tools are pinned in setup.sh and run from .venv.
# With --fix it formats and fixes instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=.venv/bin
if ! [ -x "$bin/clang-format" ] || ! [ -x "$bin/ruff" ] || ! [ -x "$bin/shellcheck" ]; then
    echo "lint: clang-format, ruff and shellcheck are not all in .venv; run scripts/setup.sh first" >&2
    exit 1
fi
# Every C and C++ file of the tree, found the same way in a git checkout and
# in a copy without one: what .gitignore leaves out (builds, the venv, the
# engines' state) is left out here.
mapfile -t sources < <(find . \( -name .git -o -name .venv -o -name build -o -name .engines -o -name '*.egg-info' \) \
    -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
[ "${#sources[@]}" -gt 0 ] || {
    echo "lint: no C or C++ file was found under $PWD" >&2
    exit 1
}
if [ "${1:-}" = --fix ]; then
    "$bin/clang-format" -i "${sources[@]}"
    "$bin/ruff" format --quiet .
    "$bin/ruff" check --quiet --fix .
    exit 0
fi
shell_scripts=(scripts/*.sh .ci/run standins/veldra_base/veldra_base/run_script.sh)
status=0
"$bin/shellcheck" -x "${shell_scripts[@]}" || status=1
"$bin/clang-format" --dry-run --Werror "${sources[@]}" || status=1
"$bin/python" scripts/unity_names.py || status=1
"$bin/ruff" format --check --quiet . || status=1
"$bin/ruff" check --quiet . || status=1
if [ "$status" -ne 0 ]; then
    echo "lint: the code above does not meet the house style; scripts/lint.sh --fix formats it" >&2
fi
exit "$status"
