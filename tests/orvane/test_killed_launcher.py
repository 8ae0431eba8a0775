"""A launcher killed at any moment of its launch never leaves a case in
flight with nothing running: afterwards each case is either launched (its
run ends, or is lost, as any run) or not launched and launchable at once.
A real launcher in a process of its own (tests/orvane/launcher.py) re-runs
cases that have run and ended, unmonitored, and is killed with SIGKILL at
each mutating call of its launch (tests/travenor/kill_in_launch.c), just
before the call and just after; the answers are then followed until every
case has run and passed its monitor: the run step's (what did not end is
launched again), the monitor's (what it fails is launched again) and an
agent's that follows the answers one case at a time. Each trial waits on
what it awaits, the end of every process working in the working directory;
from then on every answer is final, so a case held in flight with nothing
running fails the trial at once."""

from __future__ import annotations

import json
import os
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import REPO_ROOT, RUN_SECONDS, batches_going, processes_in, wait_until
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import launches, preload_library, wait_for_runs
from tests.travenor.quick_agent import configure

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
# The launch's first mutating call opens the launch locks: the count starts there.
ARM = "agent_launches.lock"
PARALLEL = 4
# Each launch, by the places of the configured cases it lists.
LAUNCHES = {"one case": [0], "a batch": [0, 1], "a batch listing a case twice": [0, 1, 0]}


@pytest.fixture(scope="module")
def kill_library(tmp_path_factory) -> str:
    return preload_library("kill_in_launch.c", tmp_path_factory.mktemp("kill"))


def install_quick(monkeypatch: pytest.MonkeyPatch) -> None:
    """The quick agent as the only installed agent, its runs native."""
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.02)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")


@pytest.fixture
def quick(monkeypatch):
    install_quick(monkeypatch)


def ran_and_ended(work_dir: Path, places: list[int]) -> list[str]:
    """The launch's list of cases that have run and ended, and that nobody
    has monitored yet."""
    orv = orvane_module.Orvane(str(work_dir))
    names = configure(orv, max(places) + 1)
    for name in names:
        orv.run(AGENT, SHAPE, [name])
    wait_for_runs(work_dir, names)
    return [names[place] for place in places]


def ran_and_ended_apart(tmp_path_factory, name: str, places: list[int]) -> tuple[Path, list[str]]:
    """ran_and_ended in a working directory of its own, made for a module's
    fixture: the directory, and the launch's list of cases."""
    work_dir = tmp_path_factory.mktemp(name) / "work"
    work_dir.mkdir()
    with pytest.MonkeyPatch.context() as monkeypatch:
        install_quick(monkeypatch)
        return work_dir, ran_and_ended(work_dir, places)


def launcher(work_dir: Path, names: list[str], library: str, **kill: str) -> subprocess.CompletedProcess:
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))
    env = launcher_env(
        work_dir,
        PATH="/usr/bin:/bin",
        LD_PRELOAD=preload,
        BRENVIK_KILL_ARM=ARM,
        **{f"BRENVIK_KILL_{key.upper()}": value for key, value in kill.items()},
    )
    return subprocess.run(
        launcher_command(work_dir, names), cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=RUN_SECONDS
    )


@pytest.fixture(scope="module")
def launch_calls(kill_library, tmp_path_factory) -> dict[str, int]:
    """How many counted calls each launch makes when it is not killed."""
    counts = {}
    for kind, places in LAUNCHES.items():
        work_dir, names = ran_and_ended_apart(tmp_path_factory, "uncut", places)
        log = work_dir.parent / "calls"
        done = launcher(work_dir, names, kill_library, log=str(log))
        assert done.returncode == 0 and json.loads(done.stdout)["launched"] == names, done.stderr
        calls = log.read_text().splitlines()
        assert {line.split()[1] for line in calls} >= {"open", "write", "rename", "unlink", "fork"}
        counts[kind] = len(calls)
    return counts


def runs_over(work_dir: Path) -> None:
    """Waits until no process works in the working directory any more (the
    quick runs end at once, and a batch whose launcher was killed before
    its go ends unstarted): what the answers are then is final. A look
    lists the processes first and reads each after, so a process that forks
    and ends meanwhile hides its child from it; a second look, begun once
    the first is over, lists that child. The only process here that forks
    and ends is a launch's short-lived intermediate, and the child it
    leaves forks nothing that ends before it (it runs the script, or ends
    unstarted), so two empty looks in a row mean no process is left. A
    batch's processes are found by its process record too, whatever they
    work in: the last case of a batch is under way until its batch is gone,
    and a look that missed one let a monitor find it so."""

    def over() -> bool:
        return not processes_in(work_dir) and not processes_in(work_dir) and not batches_going(work_dir)

    assert wait_until(over, RUN_SECONDS), processes_in(work_dir)


def verdicts(orv, names: list[str]) -> dict[str, str]:
    """The monitor's answers once nothing runs: a verdict for each case, at
    once (a wait would mean a case held in flight with nothing running)."""
    return {
        case["case_name"]: case["monitor_run"]["status"]
        for case in orv.monitor_run(AGENT, SHAPE, names, wait=False)["cases"]
    }


def launched_again(orv, work_dir: Path, names: list[str], states: dict[str, str], trial) -> None:
    """The run step's road: what did not end is launched again at once, and
    every case is monitored to its verdict."""
    again = [name for name in dict.fromkeys(names) if states[name] not in ("ended", "ended_unrecorded")]
    if again:
        orv.run(AGENT, SHAPE, again)
        runs_over(work_dir)
    assert verdicts(orv, names) == {name: "pass" for name in names}, (trial, states)


def monitored(orv, work_dir: Path, names: list[str], states: dict[str, str], trial) -> None:
    """The monitor's road: its answers are followed; a case whose launch did
    not go through, or whose run was lost, is answered "fail" at once (a wait
    would never end it), and is launched again."""
    seen = verdicts(orv, names)
    assert set(seen.values()) <= {"pass", "fail"}, (trial, states, seen)
    failed = [name for name in seen if seen[name] == "fail"]
    if failed:
        orv.run(AGENT, SHAPE, failed)
        runs_over(work_dir)
    assert verdicts(orv, names) == {name: "pass" for name in names}, (trial, states)


def case_by_case(orv, work_dir: Path, names: list[str], states: dict[str, str], trial) -> None:
    """An agent's road, one case at a time: each answer is followed for that
    case alone, and the launch of one case (which gives up a batch its
    launcher left) never leaves another case waiting for ever."""
    for name in dict.fromkeys(names):
        [seen] = verdicts(orv, [name]).values()
        assert seen in {"pass", "fail"}, (trial, states, name, seen)
        if seen == "fail":
            orv.run(AGENT, SHAPE, [name])
            runs_over(work_dir)
            assert verdicts(orv, [name]) == {name: "pass"}, (trial, states, name)


# Each launch with the roads followed after it: the batch that lists a case
# twice is followed case by case, the road on which a batch left unstarted
# by one case's launch once held the others for ever.
TRIALS = {
    "one case, launched again": ("one case", launched_again),
    "one case, monitored": ("one case", monitored),
    "a batch, launched again": ("a batch", launched_again),
    "a batch, monitored": ("a batch", monitored),
    "a batch listing a case twice, case by case": ("a batch listing a case twice", case_by_case),
}


def killed_and_followed(library: str, root: Path, places: list[int], call: int, when: str, road) -> None:
    work_dir = root / "work"
    work_dir.mkdir(parents=True)
    names = ran_and_ended(work_dir, places)
    trial = (names, call, when)
    killed = launcher(work_dir, names, library, at=str(call), when=when)
    assert killed.returncode in (0, -signal.SIGKILL), (trial, killed.stderr)

    runs_over(work_dir)
    orv = orvane_module.Orvane(str(work_dir))
    states = {name: answer["state"] for name, answer in orv._launch_states(AGENT, SHAPE, names).items()}
    assert set(states.values()) <= {
        "ended",
        "ended_unrecorded",
        "lost",
        "not_launched",
        "launch_not_through",
        "batch_not_handed_over",
        "batch_given_up",
        "starting",
    }, (trial, states)
    road(orv, work_dir, names, states, trial)
    # Once before the launch; then at most once for it (twice for a case it
    # lists twice) and once for the road.
    assert all(1 <= launches(work_dir, name) <= 2 + names.count(name) for name in names), (trial, states)


# A trial per call of the launch, each waiting for its processes: minutes
# on a small, busy machine.
@pytest.mark.timeout(1200)
@pytest.mark.parametrize(("kind", "road"), TRIALS.values(), ids=TRIALS.keys())
def test_a_launcher_killed_at_any_call_of_its_launch_leaves_each_case_launched_or_launchable(
    quick, kill_library, launch_calls, tmp_path, kind, road
):
    trials = [(call, when) for call in range(1, launch_calls[kind] + 1) for when in ("before", "after")]
    with ThreadPoolExecutor(PARALLEL) as pool:
        runs = [
            pool.submit(
                killed_and_followed, kill_library, tmp_path / f"{call}_{when}", LAUNCHES[kind], call, when, road
            )
            for call, when in trials
        ]
        try:
            for run in runs:
                run.result()
        finally:
            # The first failure is the answer: the trials not begun are not run.
            pool.shutdown(cancel_futures=True)
