#!/usr/bin/env bash
# Builds both modules with AddressSanitizer and UndefinedBehaviorSanitizer
# in build/sanitize/ (apart from the normal build) and runs the part of the
# suite that drives the C++ hardest against them: the JSON writer, hostile
# values, containers changed during a call, the configure, run and audit
# paths (calls over many cases included), crashes, concurrent writers,
# threads and forked children, and the whole of the scenario engine's and the MCP server's tests. The
# servers and workers the tests start load the sanitized modules too
# (tests/helpers.py: loader_environment). Python objects are allocated with
# malloc (PYTHONMALLOC), so a freed one read again is reported too. Any
# report, from the tests or from a child process, fails the run. Needs the
# venv of setup.sh; test.sh runs it beside and after the whole suite.
#
#   scripts/sanitize.sh [PYTEST ARGS]           build, then run the tests
#   scripts/sanitize.sh --build-only            build, and no more
#   scripts/sanitize.sh --built [PYTEST ARGS]   run the tests on the build made before
set -euo pipefail
cd "$(dirname "$0")/.."

python=.venv/bin/python
build=build/sanitize
export PATH="$PWD/.venv/bin:$PATH"
step=all
case "${1:-}" in
--build-only) step="build" ;;
--built) step="test" ;;
esac
[ "$step" = all ] || shift

# Unoptimised, with line tables only: the build is most of this job's time.
if [ "$step" != test ]; then
    echo "sanitize.sh: building both modules with AddressSanitizer and UndefinedBehaviorSanitizer in $build (a few minutes the first time)"
    cmake -S . -B "$build/cmake" -G Ninja \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
        -DBRENVIK_SANITIZE=ON -DBRENVIK_WERROR=ON \
        -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >/dev/null
    cmake --build "$build/cmake" --target orvane travenor -- -j"$(nproc)" >/dev/null
fi
[ "$step" != build ] || exit 0

# The sanitized package, found before the installed one.
overlay="$build/overlay"
rm -rf "$overlay" "$build/reports"
mkdir -p "$overlay/brenvik" "$build/reports"
# With the stubs and the typed marker, which the package ships beside the modules.
cp python/brenvik/__init__.py python/brenvik/*.pyi python/brenvik/py.typed "$overlay/brenvik/"
cp "$build"/cmake/orvane.*.so "$build"/cmake/travenor.*.so "$overlay/brenvik/"

reports="$PWD/$build/reports"
export PYTHONPATH="$PWD/$overlay${PYTHONPATH:+:$PYTHONPATH}"
# The editable install's finder would take brenvik to the modules of
# build/dev; told to stand aside, the package is found on the path, and its
# modules in the overlay first. Its Python is the checkout's all the same,
# and the tests, told that the modules are built, leave build/dev alone.
export SKBUILD_EDITABLE_SKIP="$PWD/build/dev"
export BRENVIK_CHECKOUT_BUILT="$PWD"
export PYTHONMALLOC=malloc
export LD_PRELOAD
# The C++ runtime too: the sanitizer finds its exception functions at start.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

# The rest of the package (the MCP server) comes from the checkout.
"$python" -c '
import sys
import brenvik.mcp_server, brenvik.orvane, brenvik.travenor
for module in (brenvik.orvane, brenvik.travenor):
    if "/build/sanitize/overlay/" not in module.__file__:
        sys.exit(f"the sanitized build of {module.__name__} was not loaded")
'

status=0
"$python" -m pytest -q -p no:cacheprovider \
    tests/common \
    tests/orvane/test_hostile_inputs.py tests/orvane/test_failed_calls.py tests/orvane/test_audit_safety.py \
    tests/orvane/test_kill_sweep.py tests/orvane/test_durable_commit.py tests/orvane/test_case_configuration.py tests/orvane/test_run.py \
    tests/orvane/test_records.py tests/orvane/test_audit_file.py tests/orvane/test_monitor.py tests/orvane/test_batch.py \
    tests/orvane/test_request_limits.py tests/orvane/test_batched_records.py tests/orvane/test_threads.py \
    tests/orvane/test_fork.py tests/orvane/test_exit.py tests/orvane/test_disk_space.py tests/orvane/test_record_names.py \
    tests/travenor tests/server "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize.sh: sanitizer reports:" >&2
    cat "$reports"/* >&2
    exit 1
fi
exit "$status"
