"""A program whose main thread exits while a daemon thread executes a
scenario (inside Travenor.execute: its steps, a waiting monitor, the native
runs it starts) ends with its own exit status, without an abort or a
crash, and a fresh process resumes the workflow as after a kill: it
completes, each case launched once (the single run perhaps twice, in the
one window a kill leaves too)."""

from __future__ import annotations

import textwrap

import pytest

from tests.helpers import run_python
from tests.travenor.crash_worker import SWEEP
from tests.travenor.helpers import assert_resumed_once

EXIT_DURING_EXECUTE = textwrap.dedent(
    """
    import json, os, sys, threading, time
    import brenvik.orvane as orvane_module
    from tests.travenor import crash_worker, quick_agent

    work_dir, acknowledgements, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    os.environ["ORVANE_RUN_MODE"] = "native"
    orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = 0.005
    quick_agent.install()
    fd = os.open(acknowledgements, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    built = threading.Event()

    def acknowledge(line):
        os.write(fd, (json.dumps(line) + "\\n").encode())
        built.set()

    threading.Thread(target=crash_worker.run_scenario, args=(work_dir, acknowledge), daemon=True).start()
    built.wait()
    time.sleep(delay)  # within the first pass, some 50 ms long: its steps, the waiting monitor of its single run
    sys.exit(0)
    """
)


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.02, 0.04])
def test_an_exit_during_execute_ends_with_its_status_and_the_workflow_resumes(tmp_path, delay):
    (tmp_path / "work").mkdir()
    done = run_python("-c", EXIT_DURING_EXECUTE, str(tmp_path / "work"), str(tmp_path / "acks"), str(delay), timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert_resumed_once(tmp_path, SWEEP, delay, stopped_anywhere=True)
