#!/usr/bin/env bash
# The tests, as CI runs them, or a few of them while developing:
#
#   scripts/test.sh            everything: the set-up (setup.sh), the style
#                              check (lint.sh), the engines of the "docker"
#                              and "hpc" run modes (engines.sh), the whole
#                              suite, then the sanitizer job (sanitize.sh)
#   scripts/test.sh ARGS...    the set-up (which rebuilds what changed), then
#                              pytest ARGS alone, e.g. one test file: no
#                              style check, no engines started, no sanitizer
#                              job (engines already up are used)
#
# The whole run fits a small machine by running what is independent side by
# side: the engines' start runs beside the set-up's build, the sanitizer
# job's build beside the suite, at a lower priority; the suite runs its tests in several processes
# (pytest-xdist), but for those marked `serial` (the engines' tests, and the
# few that time what they check), which run after, one at a time; the
# sanitizer job's tests run in several processes too. BRENVIK_TEST_WORKERS
# sets how many (by default twice the cores, at most 8: most tests wait on
# processes, not on a core).
#
# Where the engines cannot be started (not root, no package access) their
# tests skip with the reason, unless BRENVIK_REQUIRE_ENGINES is set, as in
# CI. The engines stay up for the next run and for other checkouts on this
# machine; `scripts/engines.sh down` stops them.
set -euo pipefail
cd "$(dirname "$0")/.."

# Side jobs of the whole run, each in a session of its own so that a run
# that stops early stops them too (a job waited for is taken off the list:
# its session's id may be another's by then), and the tests' own folder.
side_jobs=()
test_temp=
# shellcheck disable=SC2317 # called by the trap
clean_up() {
    local job
    for job in "${side_jobs[@]}"; do
        kill -- "-$job" 2>/dev/null || true
    done
    [ -z "$test_temp" ] || rm -rf -- "$test_temp"
}
trap clean_up EXIT

if [ "$#" -eq 0 ]; then
    # The engines' start (on a fresh machine mostly the packages' download
    # and installation) runs beside the set-up's build.
    mkdir -p build
    engines_log=build/engines-up.log
    echo "test.sh: bringing up the engines beside the set-up (its output in $engines_log)"
    setsid --wait scripts/engines.sh up >"$engines_log" 2>&1 &
    engines_up=$!
    side_jobs+=("$engines_up")
fi
scripts/setup.sh

use_engines_if_up() {
    if [ -f .engines/env ] && scripts/engines.sh status >/dev/null 2>&1; then
        # shellcheck source=/dev/null
        source .engines/env
    fi
}

if [ "$#" -gt 0 ]; then
    use_engines_if_up
    exec .venv/bin/python -m pytest -q "$@"
fi

scripts/lint.sh

cores=$(nproc)
workers=${BRENVIK_TEST_WORKERS:-$((cores * 2 > 8 ? 8 : cores * 2))}

# The sanitizer job's build, at a lower priority, beside the suite.
sanitize_log=build/sanitize-build.log
echo "test.sh: building the sanitizer job's modules beside the suite (its output in $sanitize_log)"
setsid --wait nice -n 10 scripts/sanitize.sh --build-only >"$sanitize_log" 2>&1 &
sanitize_build=$!
side_jobs+=("$sanitize_build")

engines_status=0
wait "$engines_up" || engines_status=$?
side_jobs=("$sanitize_build")
cat "$engines_log"
if [ "$engines_status" -eq 0 ]; then
    # shellcheck source=/dev/null
    source .engines/env
elif [ -n "${BRENVIK_REQUIRE_ENGINES:-}" ]; then
    echo "test.sh: the engines could not be started, and BRENVIK_REQUIRE_ENGINES is set" >&2
    exit 1
else
    echo "test.sh: the engines could not be started; the docker and hpc tests will skip" >&2
fi

# The tests write and flush many small files (every durable write is
# fsynced): on a memory file system with room for them they do not wait on
# the machine's disk. Each part has a folder of its own there, removed when
# the run ends.
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
    [ "$(df --output=avail -k /dev/shm | tail -n 1)" -ge $((4 * 1024 * 1024)) ]; then
    # A short path: the tests' socket paths must stay within AF_UNIX's 108 bytes.
    test_temp=$(mktemp -d /dev/shm/brenvik.XXXXXX)
fi

status=0
# part COMMAND...: a part of the run; its failure fails the run once every
# part has run. A part that selects no test (pytest's exit status 5) is no
# failure.
part() {
    local part_status=0
    "$@" || part_status=$?
    if [ "$part_status" -ne 0 ] && [ "$part_status" -ne 5 ]; then
        status=$part_status
    fi
}
echo "test.sh: the suite's tests that may run side by side, in $workers processes"
part .venv/bin/python -m pytest -q --durations=15 -n "$workers" -m "not serial" ${test_temp:+"--basetemp=$test_temp/s"}
echo "test.sh: the suite's serial tests, one at a time"
part .venv/bin/python -m pytest -q --durations=5 -m serial ${test_temp:+"--basetemp=$test_temp/z"}

if ! wait "$sanitize_build"; then
    echo "test.sh: the sanitizer job's build failed:" >&2
    tail -n 40 "$sanitize_log" >&2
    exit 1
fi
side_jobs=()
# The C++ once more, built with sanitizers, under the tests that drive it
# hardest; the part that may select no test first, so that the run's last
# summary is of tests that ran.
part scripts/sanitize.sh --built -m serial ${test_temp:+"--basetemp=$test_temp/az"}
part scripts/sanitize.sh --built -n "$workers" -m "not serial" ${test_temp:+"--basetemp=$test_temp/a"}
exit "$status"
