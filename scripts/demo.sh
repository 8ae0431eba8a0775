#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the demo over a fresh working
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python demo/demo.py "$@"
