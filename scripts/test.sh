#!/usr/bin/env bash
# Sets everything up (see setup.sh), checks the code's style (see lint.sh),
# brings up the engines of the "docker" and "hpc" run modes (see
# engines.sh), runs the whole test suite and then the sanitizer job (see
# sanitize.sh).
# Where the engines cannot be started (not root, no package access) their
# tests skip with the reason, unless BRENVIK_REQUIRE_ENGINES is set, as in
# CI. The engines stay up for the next run and for other checkouts on this
# machine; `scripts/engines.sh down` stops them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/lint.sh
if scripts/engines.sh up; then
    # shellcheck source=/dev/null
    source .engines/env
elif [ -n "${BRENVIK_REQUIRE_ENGINES:-}" ]; then
    echo "test.sh: the engines could not be started, and BRENVIK_REQUIRE_ENGINES is set" >&2
    exit 1
else
    echo "test.sh: the engines could not be started; the docker and hpc tests will skip" >&2
fi
.venv/bin/python -m pytest -q "$@"
# The C++ once more, built with sanitizers, under the tests that drive it
# hardest (scripts/sanitize.sh); skipped when only chosen tests were asked for.
if [ "$#" -eq 0 ]; then
    scripts/sanitize.sh
fi
