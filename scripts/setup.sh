#!/usr/bin/env bash
# Creates .venv from Python 3.12 and installs brenvik (with its MCP server,
# `brenvik-mcp`, and the mcp package it runs on), the stand-ins (agent
# packages, the LHS sampler brenvik.base, openvsp) and the test tools into
# it. Safe to run again: it rebuilds.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
    local candidate
    for candidate in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.12*/bin/python3.12 \
        /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    echo "Python 3.12 was not found; install python3.12 first." >&2
    return 1
}

if [ ! -x .venv/bin/python ]; then
    "$(find_python)" -m venv .venv
fi
pip=(.venv/bin/python -m pip --disable-pip-version-check -q)
"${pip[@]}" install "scikit-build-core>=0.10" "pybind11>=3.1,<3.2" ninja setuptools wheel "pytest>=8" "hypothesis>=6" \
    "scipy>=1.15" "mcp==2.3.0"
# In-tree builds of the stand-ins leave build/ behind; a stale one would
# ship files that were since removed.
rm -rf standins/*/build standins/*/*.egg-info
"${pip[@]}" install --no-build-isolation --no-index ./standins/veldra_base ./standins/veldra_airfoil ./standins/veldra_wing \
    ./standins/brenvik_base ./standins/openvsp
rm -rf standins/*/build standins/*/*.egg-info
"${pip[@]}" install --no-build-isolation -C cmake.define.BRENVIK_WERROR=ON .
