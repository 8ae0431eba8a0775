"""A launcher killed at any moment of its launch never leaves a case in
flight with nothing running: afterwards each case is either launched (its
run ends, or is lost, as any run) or not launched and launchable at once.
A real launcher in a process of its own (tests/orvane/launcher.py) re-runs
cases that have run and ended, unmonitored, and is killed with SIGKILL at
each mutating call of its launch (tests/travenor/kill_in_launch.c), just
before the call and just after; the answers are then followed until every
case has run and passed its monitor: the run step's (what did not end is
launched again) and the monitor's (what it fails is launched again)."""

from __future__ import annotations

import json
import os
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import REPO_ROOT, RUN_SECONDS, wait_until
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import launches, preload_library, wait_for_runs
from tests.travenor.quick_agent import configure

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
# The launch's first mutating call opens the launch locks: the count starts there.
ARM = "agent_launches.lock"
PARALLEL = 4
LAUNCHES = {"one case": 1, "a batch": 2}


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


def ran_and_ended(work_dir: Path, count: int) -> list[str]:
    """Cases that have run and ended, and that nobody has monitored yet."""
    orv = orvane_module.Orvane(str(work_dir))
    names = configure(orv, count)
    for name in names:
        orv.run(AGENT, SHAPE, [name])
    wait_for_runs(work_dir, names)
    return names


def launcher(work_dir: Path, names: list[str], library: str, **kill: str) -> subprocess.CompletedProcess:
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), library]))
    env = launcher_env(work_dir, PATH="/usr/bin:/bin", LD_PRELOAD=preload, BRENVIK_KILL_ARM=ARM,
                       **{f"BRENVIK_KILL_{key.upper()}": value for key, value in kill.items()})
    return subprocess.run(launcher_command(work_dir, names), cwd=REPO_ROOT, env=env, capture_output=True, text=True,
                          timeout=RUN_SECONDS)


@pytest.fixture(scope="module")
def launch_calls(kill_library, tmp_path_factory) -> dict[str, int]:
    """How many counted calls each launch makes when it is not killed."""
    counts = {}
    for kind, count in LAUNCHES.items():
        work_dir = tmp_path_factory.mktemp("uncut") / "work"
        work_dir.mkdir()
        with pytest.MonkeyPatch.context() as monkeypatch:
            install_quick(monkeypatch)
            names = ran_and_ended(work_dir, count)
        log = work_dir.parent / "calls"
        done = launcher(work_dir, names, kill_library, log=str(log))
        assert done.returncode == 0 and json.loads(done.stdout)["launched"] == names, done.stderr
        calls = log.read_text().splitlines()
        assert {line.split()[1] for line in calls} >= {"open", "write", "rename", "unlink", "fork"}
        counts[kind] = len(calls)
    return counts


def settled_states(orv, names: list[str]) -> dict[str, str]:
    """The first launch states in which no case is in flight (the quick runs
    end at once): in flight past that is held for ever. A batch still
    starting may begin right after, so the states are those of that one
    look, not of a later one."""
    seen = {}

    def settled() -> bool:
        seen.update({name: answer["state"] for name, answer in orv._launch_states(AGENT, SHAPE, names).items()})
        return "in_flight" not in seen.values()

    wait_until(settled, RUN_SECONDS)
    return seen


def launched_again(orv, names: list[str], states: dict[str, str], trial) -> None:
    """The run step's road: what did not end is launched again at once, and
    every case is monitored to its verdict."""
    again = [name for name in names if states[name] != "ended"]
    if again:
        try:
            orv.run(AGENT, SHAPE, again)
        except RuntimeError as refusal:
            # A batch that was starting has begun meanwhile: the refusal's
            # road is the monitor's wait.
            assert "starting" in states.values(), (trial, states, str(refusal))
            assert "while a launch of each is still in flight" in str(refusal), (trial, states, str(refusal))
    verdicts = {case["case_name"]: case["monitor_run"]["status"]
                for case in orv.monitor_run(AGENT, SHAPE, names, wait=True, timeout=RUN_SECONDS)["cases"]}
    assert verdicts == {name: "pass" for name in names}, (trial, states, verdicts)


def monitored(orv, names: list[str], states: dict[str, str], trial) -> None:
    """The monitor's road: its answers are followed; a case whose launch did
    not go through, or whose run was lost, is answered "fail" at once (a wait
    would never end it), and is launched again."""
    for _ in range(2):
        verdicts = {case["case_name"]: case["monitor_run"]["status"]
                    for case in orv.monitor_run(AGENT, SHAPE, names, wait=True, timeout=RUN_SECONDS)["cases"]}
        failed = [name for name in names if verdicts[name] == "fail"]
        assert set(verdicts.values()) <= {"pass", "fail"}, (trial, states, verdicts)
        if not failed:
            return
        orv.run(AGENT, SHAPE, failed)
    assert verdicts == {name: "pass" for name in names}, (trial, states, verdicts)


ROADS = {"launched again": launched_again, "monitored": monitored}


def killed_and_followed(library: str, root: Path, count: int, call: int, when: str, road) -> None:
    work_dir = root / "work"
    work_dir.mkdir(parents=True)
    names = ran_and_ended(work_dir, count)
    trial = (count, call, when)
    killed = launcher(work_dir, names, library, at=str(call), when=when)
    assert killed.returncode in (0, -signal.SIGKILL), (trial, killed.stderr)

    orv = orvane_module.Orvane(str(work_dir))
    states = settled_states(orv, names)
    assert set(states.values()) <= {"ended", "lost", "not_launched", "starting"}, (trial, states)
    road(orv, names, states, trial)
    # Once before the launch; then at most once for it and once for the road.
    assert all(1 <= launches(work_dir, name) <= 3 for name in names), (trial, states)


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("kind", LAUNCHES)
def test_a_launcher_killed_at_any_call_of_its_launch_leaves_each_case_launched_or_launchable(
        quick, kill_library, launch_calls, tmp_path, kind, road):
    trials = [(call, when) for call in range(1, launch_calls[kind] + 1) for when in ("before", "after")]
    with ThreadPoolExecutor(PARALLEL) as pool:
        runs = [pool.submit(killed_and_followed, kill_library, tmp_path / f"{call}_{when}", LAUNCHES[kind], call,
                            when, road) for call, when in trials]
        try:
            for run in runs:
                run.result()
        finally:
            # The first failure is the answer: the trials not begun are not run.
            pool.shutdown(cancel_futures=True)
