"""A write that fails anywhere in a launch (EIO, or ENOSPC on a full disk)
never leaves a case waiting for ever, and never a launch said to have
started whose run never did. A real launcher in a process of its own
(tests/orvane/launcher.py) re-runs cases that have run and ended, one case
or a batch, with the N-th write of its launch failing
(tests/faults/fault_injection.c), for every N: the audit records, the run
scripts, the staging markers, the batch's script and launch record, the job
records and the line through the pipe that starts a run. Once nothing works
in the working directory any more, every answer is final: the monitor
answers each case at once, a launch that said it started has run, and
following the answers ends in `pass` for every case."""

from __future__ import annotations

import json
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import REPO_ROOT, RUN_SECONDS
from tests.orvane.launcher import launcher_command, launcher_env
from tests.orvane.test_killed_launcher import install_quick, ran_and_ended, ran_and_ended_apart, runs_over, verdicts
from tests.travenor import quick_agent
from tests.travenor.helpers import launches

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
# The launch's first write is the record of its intent in the audit file:
# the count starts there.
ARM = "agent_workflow.json"
PARALLEL = 4
# Each launch, by the places of the configured cases it lists.
LAUNCHES = {"one case": [0], "a batch": [0, 1, 2], "a batch listing a case twice": [0, 1, 0]}


@pytest.fixture
def quick(monkeypatch):
    install_quick(monkeypatch)


def launcher(work_dir: Path, names: list[str], library: str, **fault: str) -> tuple[bool, str]:
    """`run` of `names` in a launcher of its own with the fault library
    loaded: whether it answered that the cases were launched, and what it
    said."""
    env = launcher_env(
        work_dir,
        LD_PRELOAD=library,
        BRENVIK_FAULT_WRITE_ARM=ARM,
        **{f"BRENVIK_FAULT_WRITE_{key.upper()}": value for key, value in fault.items()},
    )
    done = subprocess.run(
        launcher_command(work_dir, names), cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=RUN_SECONDS
    )
    answer = done.stdout.splitlines()[-1] if done.returncode == 0 and done.stdout.strip() else ""
    launched = bool(answer) and "launched" in json.loads(answer)
    return launched, answer or done.stderr


@pytest.fixture(scope="module")
def launch_writes(fault_injection, tmp_path_factory) -> dict[str, list[str]]:
    """What each launch writes when no write fails: one line per counted
    write, "<n> <path>"."""
    written = {}
    for kind, places in LAUNCHES.items():
        work_dir, names = ran_and_ended_apart(tmp_path_factory, "unfailed", places)
        log = work_dir.parent / "writes"
        launched, said = launcher(work_dir, names, fault_injection, log=str(log))
        assert launched, said
        written[kind] = log.read_text().splitlines()
    return written


def test_the_sweep_reaches_every_file_of_a_launch_and_its_start(launch_writes):
    # The writes the faults land on: without them the sweep would prove little.
    one = " ".join(launch_writes["one case"])
    batch = " ".join(launch_writes["a batch"])
    for name in ("agent_workflow.json", "Allrun.sh", "run_job.json", "pipe:["):
        assert name in one, name
    for name in (
        "agent_workflow.json",
        "Allrun.sh",
        "run_batch_staged.json",
        "batch_pending.json",
        "batch_process.json",
        "pipe:[",
    ):
        assert name in batch, name


def failed_and_followed(library: str, root: Path, places: list[int], write: int, error: str) -> None:
    work_dir = root / "work"
    work_dir.mkdir(parents=True)
    names = ran_and_ended(work_dir, places)
    launched, said = launcher(work_dir, names, library, at=str(write), errno=error)
    trial = (names, write, error, said)
    runs_over(work_dir)

    orv = orvane_module.Orvane(str(work_dir))
    seen = verdicts(orv, names)
    # Each case answered at once; and a launch that said it started has run.
    assert set(seen.values()) <= {"pass", "fail"}, (trial, seen)
    if launched:
        assert set(seen.values()) == {"pass"}, (trial, seen)
    failed = [name for name in dict.fromkeys(names) if seen[name] == "fail"]
    if failed:
        orv.run(AGENT, SHAPE, failed)
        runs_over(work_dir)
    assert verdicts(orv, names) == {name: "pass" for name in names}, (trial, seen)
    # Once before the failing launch; then once for it, and once again to mend it.
    assert all(1 <= launches(work_dir, name) <= 3 for name in names), trial


# A launch with each of its writes failing in turn: minutes on a small,
# busy machine.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("error", ["EIO", "ENOSPC"])
@pytest.mark.parametrize("kind", LAUNCHES)
def test_a_write_failing_anywhere_in_a_launch_leaves_each_case_answered_and_launchable(
    quick, fault_injection, launch_writes, tmp_path, kind, error
):
    with ThreadPoolExecutor(PARALLEL) as pool:
        trials = [
            pool.submit(failed_and_followed, fault_injection, tmp_path / str(write), LAUNCHES[kind], write, error)
            for write in range(1, len(launch_writes[kind]) + 1)
        ]
        try:
            for trial in trials:
                trial.result()
        finally:
            # The first failure is the answer: the trials not begun are not run.
            pool.shutdown(cancel_futures=True)
