"""Crash test of the batch launch: a child process runs the scripted scenario,
whose main phase launches three cases as one batch, and is killed with
SIGKILL at each mutating call of that launch, from the batch folder's
creation to the save of the cursor after it, just before the call and just
after; a fresh process then resumes it, at once (often in the same UTC
second, while a started batch may not have begun) or once the second has
turned and a started batch is under way. The workflow completes, and every
case ran exactly once."""

from __future__ import annotations

import signal
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from tests.travenor.helpers import assert_resumed_once, crash_worker, preload_library

SWEEP = 3
PARALLEL = 4
# The first call on the batch root starts the count.
ARM = "/_run_batches"
# Past the next UTC second, and time enough for a detached batch to start.
LATER_SECONDS = 1.5


@pytest.fixture(scope="module")
def launch_library(tmp_path_factory) -> str:
    return preload_library("kill_in_launch.c", tmp_path_factory.mktemp("kill"))


@pytest.fixture(scope="module")
def launch_calls(launch_library, tmp_path_factory) -> list[str]:
    """The counted calls of the batch launch in a run that is not killed, up
    to the cursor's save after it."""
    root = tmp_path_factory.mktemp("uncut")
    (root / "work").mkdir()
    done = crash_worker(root, library=launch_library, sweep=SWEEP, arm=ARM, log=str(root / "calls"))
    assert done.returncode == 0, done.stderr
    calls = (root / "calls").read_text().splitlines()
    cursor_saved = f" rename {root / 'work' / 'agent_state.json'}"
    end = next(index for index, line in enumerate(calls) if line.endswith(cursor_saved))
    window = calls[: end + 1]
    assert {line.split()[1] for line in window} >= {"mkdir", "open", "write", "chmod", "rename", "fork", "unlink"}
    return window


def crash_and_resume(library: str, root: Path, call: int, when: str, resume: str) -> None:
    (root / "work").mkdir(parents=True)
    killed = crash_worker(root, library=library, sweep=SWEEP, arm=ARM, at=str(call), when=when)
    trial = (call, when, resume)
    assert killed.returncode == -signal.SIGKILL, (trial, killed.stderr)
    if resume == "later":
        time.sleep(LATER_SECONDS)  # the gap itself is what this resume is about
    assert_resumed_once(root, SWEEP, trial)


# A server killed and resumed at every call of the launch: minutes on a
# small, busy machine, and more under the sanitizers.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("resume", ["at once", "later"])
def test_killed_at_every_call_of_the_batch_launch_and_resumed(launch_library, launch_calls, tmp_path, resume):
    trials = [(call, when) for call in range(1, len(launch_calls) + 1) for when in ("before", "after")]
    with ThreadPoolExecutor(PARALLEL) as pool:
        runs = [
            pool.submit(crash_and_resume, launch_library, tmp_path / f"{call}_{when}", call, when, resume)
            for call, when in trials
        ]
        for run in runs:
            run.result()
