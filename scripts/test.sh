#!/usr/bin/env bash
# Sets everything up (see setup.sh), brings up the engines of the "docker"
# and "hpc" run modes (see engines.sh) and runs the whole test suite.
# Where the engines cannot be started (not root, no package access) their
# tests skip with the reason, unless BRENVIK_REQUIRE_ENGINES is set, as in
# CI. Engines that were not up before are stopped again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! scripts/engines.sh status >/dev/null 2>&1; then
    trap 'scripts/engines.sh down >/dev/null' EXIT
fi
if scripts/engines.sh up; then
    source .engines/env
elif [ -n "${BRENVIK_REQUIRE_ENGINES:-}" ]; then
    echo "test.sh: the engines could not be started, and BRENVIK_REQUIRE_ENGINES is set" >&2
    exit 1
else
    echo "test.sh: the engines could not be started; the docker and hpc tests will skip" >&2
fi
.venv/bin/python -m pytest -q "$@"
