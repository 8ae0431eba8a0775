"""A run ends when every process it started has ended: its script leaves
the completion marker only once what its commands left running in its
process group is gone, so no later launch of the case runs beside a
leftover of it, nor is judged by a file it writes late. A launch whose
launcher died before it recorded the launch is adopted only on evidence of
its own job, never judged by the marker and files of the launch before.
And a job runs its case at most once."""

from __future__ import annotations

import os
import signal
import subprocess

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import (
    PROMPT_SECONDS,
    REPO_ROOT,
    RUN_SECONDS,
    holding_run_lock,
    lock_is_free,
    recorded_phases,
    runs_at_once,
    wait_until,
)
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import (
    LOST_LAUNCH_NOTE,
    lost_block,
    passes_after_runs,
    preload_library,
)
from tests.travenor.quick_agent import configure
from veldra_base import claims, launch

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE

# A command whose own process ends at once, leaving behind in the run's
# process group a grandchild (outside the script's own children) that holds
# `left.lock` and would rewrite the result a while later.
LEAVES_A_GRANDCHILD = (
    'bash -c \'(flock left.lock bash -c "echo > left.lock.taken; sleep 30"; echo late > '
    + quick_agent.RESULT
    + ") & until [ -e left.lock.taken ]; do sleep 0.05; done'"
)


@pytest.fixture
def orv(monkeypatch, work_dir):
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def leaves_a_grandchild(orv, monkeypatch):
    """The shape runs leave a grandchild behind, and hold their case's run lock."""
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(
        skill,
        "build_run_commands",
        raising=False,
        value=lambda: holding_run_lock([LEAVES_A_GRANDCHILD, quick_agent.RUN_COMMAND]),
    )


@pytest.mark.usefixtures("leaves_a_grandchild")
def test_the_marker_comes_once_nothing_the_run_started_is_left(orv, work_dir):
    [name] = configure(orv, 1)
    case = work_dir / name
    orv.run(AGENT, SHAPE, [name])
    assert wait_until((case / "run_finished.pid").exists, RUN_SECONDS)
    # The grandchild held its lock until it ended; it is gone, unheard.
    assert (case / "left.lock.taken").exists()
    assert lock_is_free(case / "left.lock")
    assert (case / quick_agent.RESULT).read_text() == "{}\n"
    [answer] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert answer["monitor_run"]["status"] == "pass"

    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 2)
    assert runs_at_once(case) == 0


@pytest.fixture(scope="module")
def kill_library(tmp_path_factory) -> str:
    return preload_library("kill_in_launch.c", tmp_path_factory.mktemp("kill"))


@pytest.mark.usefixtures("leaves_a_grandchild")
def test_a_launch_whose_launcher_died_before_its_skill_ran_is_never_judged_by_the_run_before(
    orv, work_dir, kill_library
):
    """Launch 2's launcher is killed at the first removal of the marker, just
    after it recorded its intent: the marker and files there are launch 1's,
    so launch 2 did not go through; it is neither adopted nor passed."""
    [name] = configure(orv, 1)
    case = work_dir / name
    orv.run(AGENT, SHAPE, [name])
    assert wait_until((case / "run_finished.pid").exists, RUN_SECONDS)

    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), kill_library]))
    env = launcher_env(
        work_dir,
        LD_PRELOAD=preload,
        BRENVIK_KILL_ARM="agent_launches.lock",
        BRENVIK_KILL_MATCH="unlink:run_finished.pid",
        BRENVIK_KILL_AT="1",
        BRENVIK_KILL_WHEN="before",
    )
    killed = subprocess.run(
        launcher_command(work_dir, [name]),
        cwd=REPO_ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=PROMPT_SECONDS,
    )
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert recorded_phases(work_dir, name)["run"]["launching"] == 2
    assert (case / "run_finished.pid").exists()

    [answer] = orv.monitor_run(AGENT, SHAPE, [name], wait=False)["cases"]
    assert answer["monitor_run"] == lost_block(LOST_LAUNCH_NOTE)
    orv.run(AGENT, SHAPE, [name])
    assert passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 2)
    assert recorded_phases(work_dir, name)["run"]["launch"] == 3
    assert runs_at_once(case) == 0


@pytest.mark.parametrize("restart_count", [None, "1"], ids=["started again", "started again as requeued"])
def test_a_case_job_started_again_never_runs_its_case_again(tmp_path, restart_count):
    """A case's own Slurm job runs with its launch's claim, which its first
    start takes: started again (as Slurm starts a requeued job, with
    SLURM_RESTART_COUNT set), it ends at once without running the case or
    leaving a marker, since a later launch of the case may be running."""
    case = tmp_path / "case"
    case.mkdir()
    token = claims.new_token()
    launch.write_run_script(case, ["echo ran >> runs.log"], claim=token)
    claims.open_claim(case, token)
    assert subprocess.run(["bash", str(case / launch.RUN_SCRIPT)], timeout=PROMPT_SECONDS).returncode == 0
    assert (case / "runs.log").read_text() == "ran\n"
    (case / launch.FINISHED_MARKER).unlink()
    again = {**os.environ, **({"SLURM_RESTART_COUNT": restart_count} if restart_count else {})}
    assert subprocess.run(["bash", str(case / launch.RUN_SCRIPT)], env=again, timeout=PROMPT_SECONDS).returncode == 0
    assert (case / "runs.log").read_text() == "ran\n"
    assert not (case / launch.FINISHED_MARKER).exists()
