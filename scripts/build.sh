#!/usr/bin/env bash
# Builds what changed in the C++ modules of brenvik's editable install
# (build/dev, made by setup.sh) and installs them into .venv: after a change
# to one file, that file's compile and the module's link. Quiet when all is
# up to date; the tests run it before they start (tests/checkout.py).
#
#   scripts/build.sh [PYTHON]   PYTHON: the interpreter of the install, by
#                               default .venv's
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/dev/build.ninja ] || {
    echo "build: there is no build/dev; run scripts/setup.sh first" >&2
    exit 1
}
site=$("${1:-.venv/bin/python}" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
cmake --build build/dev
cmake --install build/dev --prefix "$site" >/dev/null
