#!/usr/bin/env bash
# Creates .venv from Python 3.12 and installs brenvik (with its MCP server,
# `brenvik-mcp`, and the mcp package it runs on), the stand-ins (agent
# packages, the LHS sampler brenvik.base, openvsp) and the test tools into
# it. Safe to run again: it rebuilds.
#
# The formatters the style check runs (scripts/lint.sh) are pinned, so that
# every machine formats alike.
#
# It says each step on one line; what pip and the build print goes to
# build/setup/<step>.log, shown (its end, and where the rest is) only when
# the step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
logs=build/setup

say() { echo "setup: $*"; }
die() {
    echo "setup: $*" >&2
    exit 1
}

# quietly STEP COMMAND...: runs COMMAND with its output in $logs/STEP.log.
quietly() {
    local log=$logs/$1.log status=0
    shift
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        echo "setup: failed with exit status $status: $*" >&2
        tail -n 40 "$log" >&2
        die "the whole output is in $log"
    fi
}

find_python() {
    local candidate
    for candidate in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.12*/bin/python3.12 \
        /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    die "Python 3.12 was not found; install python3.12 first."
}

mkdir -p "$logs"
if [ ! -x .venv/bin/python ]; then
    python=$(find_python)
    say "creating .venv from $(command -v "$python")"
    quietly venv "$python" -m venv .venv
else
    say "using the existing .venv (Python $(.venv/bin/python -c 'import sys; print(sys.version.split()[0])'))"
fi
pip=(.venv/bin/python -m pip --disable-pip-version-check)
say "installing the build, test and style tools and the mcp package (pip)"
quietly tools "${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=3.1,<3.2" ninja setuptools wheel "pytest>=8" \
    "pytest-timeout>=2.3" "pytest-xdist>=3.6" "hypothesis>=6" "scipy>=1.15" "mcp==2.3.0" "clang-format==23.1.5" \
    "ruff==0.17.7"
say "installing the stand-in packages"
# In-tree builds of the stand-ins leave build/ behind; a stale one would
# ship files that were since removed.
rm -rf standins/*/build standins/*/*.egg-info
quietly standins "${pip[@]}" install --no-build-isolation --no-index ./standins/veldra_base ./standins/veldra_airfoil \
    ./standins/veldra_wing ./standins/brenvik_base ./standins/openvsp
rm -rf standins/*/build standins/*/*.egg-info
say "building and installing brenvik (the C++ modules: the first build takes a few minutes, later ones seconds)"
quietly brenvik "${pip[@]}" install --no-build-isolation -C cmake.define.BRENVIK_WERROR=ON .
say "done in $((SECONDS - started)) s"
