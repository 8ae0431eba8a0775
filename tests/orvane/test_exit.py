"""A program whose main thread exits while daemon threads are inside calls
(configuring and running cases, waiting monitors, waiting for a shared
instance's turn) ends with its own exit status, without an abort or a
crash, and leaves the working directory as a kill would: every answered
call recorded, the audit file whole, at most one unrecorded case directory
per thread cut short, and the next Orvane works over it. The exiting
thread's own calls, made while the interpreter finalizes, still complete."""

from __future__ import annotations

import os
import textwrap

import pytest

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import read_audit, run_python

TRIALS = 5


def exit_inside_calls(root, mode: str, threads: int, shared: bool, status: int) -> list[str]:
    """Runs the exiting program of tests/faults/workers.py over root/work;
    checks how it ended and returns what it acknowledged."""
    work = root / "work"
    work.mkdir(parents=True)
    acknowledgements = root / "acknowledgements"
    done = run_python("-m", "tests.faults.workers", "exit", mode, str(work), str(acknowledgements), str(threads),
                      "shared" if shared else "own", str(status), timeout=60)
    assert (done.returncode, done.stderr) == (status, "")
    # A line cut short was never complete, hence never acknowledged.
    return acknowledgements.read_text().split("\n")[:-1]


def assert_left_as_by_a_kill(work, acknowledged: list[str], threads: int) -> None:
    cases = read_audit(work)["cases"]
    for line in acknowledged:
        kind, case = line.split()
        assert "set_skill_inputs" in cases[case]["phases"]
        if kind == "ran":
            assert cases[case]["phases"]["run"]["commands"] == ["Allrun.sh"]
    unrecorded = [name for name in os.listdir(work) if name.startswith(f"{workers.AGENT}_") and name not in cases]
    assert len(unrecorded) <= threads, unrecorded
    # The next Orvane works, and its first save sweeps the temporary files left.
    case = workers.configure(orvane_module.Orvane(str(work)), "after the exit")
    assert case in read_audit(work)["cases"]
    assert not [name for name in os.listdir(work) if ".tmp-" in name]


@pytest.mark.parametrize(
    "mode, threads, shared, status",
    [
        ("loop", 1, False, 0),
        ("loop", 1, False, 3),
        ("loop", 4, False, 0),
        ("loop", 4, True, 0),
        ("monitor", 4, False, 0),
        ("monitor", 4, True, 3),
    ],
)
def test_an_exit_with_threads_inside_calls_ends_with_its_status(light_agent, tmp_path, mode, threads, shared, status):
    for trial in range(TRIALS):
        root = tmp_path / str(trial)
        acknowledged = exit_inside_calls(root, mode, threads, shared, status)
        assert len(acknowledged) >= (1 if mode == "monitor" and shared else threads * (2 if mode == "loop" else 1))
        assert_left_as_by_a_kill(root / "work", acknowledged, threads)


CALL_WHILE_FINALIZING = textwrap.dedent(
    """
    import gc, sys
    import brenvik.orvane as orvane_module
    from tests.faults import workers

    class ConfiguresWhenCollected:
        # In a reference cycle: collected by the exit's own collection, the
        # interpreter finalizing, in the exiting thread.
        def __init__(self, orv, marker):
            self.orv, self.marker, self.cycle = orv, marker, self

        def __del__(self):
            case = workers.configure(self.orv, "collected")
            with open(self.marker, "w") as marker:
                marker.write(case)

    workers.install()
    orv = orvane_module.Orvane(sys.argv[1])
    workers.configure(orv, "first")  # what the calls import is imported now
    gc.set_threshold(1_000_000)  # no collection before the exit's
    ConfiguresWhenCollected(orv, sys.argv[2])
    sys.exit(0)
    """
)


def finalizer_says(tmp_path, program: str) -> str:
    """Runs `program` over tmp_path/work; checks that it exited cleanly and
    returns what its finalizer wrote."""
    work, marker = tmp_path / "work", tmp_path / "finalizer"
    work.mkdir()
    done = run_python("-c", program, str(work), str(marker), timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    return marker.read_text()


def test_a_call_of_the_exiting_thread_itself_completes(tmp_path):
    assert finalizer_says(tmp_path, CALL_WHILE_FINALIZING) in read_audit(tmp_path / "work")["cases"]


CALL_ON_A_STOPPED_THREADS_INSTANCE = textwrap.dedent(
    """
    import gc, os, sys, threading
    import brenvik.orvane as orvane_module
    from tests.faults import workers

    class AsksWhenCollected:
        def __init__(self, orv, marker):
            self.orv, self.marker, self.cycle = orv, marker, self

        def __del__(self):
            try:
                self.orv.get_skills()
                answer = "answered"
            except RuntimeError as error:
                answer = str(error)
            with open(self.marker, "w") as marker:
                marker.write(answer)

    workers.install()
    orv = orvane_module.Orvane(sys.argv[1])
    case = workers.configure(orv, "waits")
    waiting = threading.Semaphore(0)
    orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = workers.PollInterval(waiting)
    orvane_module.WAIT_FOR_RUN_TIMEOUT_SECONDS = 3600.0
    threading.Thread(target=orv.monitor_run, args=(workers.AGENT, workers.SKILL, [case]), daemon=True).start()
    waiting.acquire()  # the monitor waits, inside its call
    gc.set_threshold(1_000_000)
    AsksWhenCollected(orv, sys.argv[2])
    sys.exit(0)
    """
)


def test_a_call_while_finalizing_on_an_instance_a_stopped_thread_holds_is_refused(tmp_path):
    assert finalizer_says(tmp_path, CALL_ON_A_STOPPED_THREADS_INSTANCE) == (
        "Orvane.get_skills waits for the call under way on this Orvane in another thread, which the interpreter "
        "stopped inside that call as it finalizes: the call never returns, so this one is refused.")
