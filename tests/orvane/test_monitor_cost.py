"""A monitor costs what its cases cost: one `monitor_run` asks an engine
about one batch at most once per look whatever the number of its cases, asks
about the single jobs of its cases together where the engine allows it (one
`squeue` for the Slurm jobs, one `docker container inspect` for the
containers) and never more than once per case per look, and tells a native
run going from its own process, without a scan of every process. The
engines are the scripted ones (tests/scripted_engines.py), which log every
call."""

from __future__ import annotations

import json

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import PROMPT_SECONDS, RUN_SECONDS, start_ticks, wait_until
from tests.scripted_engines import (
    BATCH,
    ScriptedDocker,
    ScriptedSlurm,
    in_use,
    one_batch_job,
    single_containers,
    single_slurm_jobs,
)
from tests.server.held_server import HOLD
from tests.travenor import quick_agent
from tests.travenor.helpers import launches
from tests.travenor.quick_agent import configure

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
CASES = 12


@pytest.fixture
def orv(monkeypatch, work_dir):
    quick_agent.install_for_test(monkeypatch)
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def engines(monkeypatch, tmp_path):
    """A scripted Slurm and Docker, in use, that run every job and container
    recorded: the engines by kind."""
    engines = {"squeue": ScriptedSlurm(tmp_path), "docker": ScriptedDocker(tmp_path)}
    for engine in engines.values():
        in_use(engine, monkeypatch)
    return engines


def engine_calls(engines) -> list[str]:
    return [call.program for call in engines["squeue"].calls()]


def monitored(orv, names):
    return [case["monitor_run"]["status"] for case in orv.monitor_run(AGENT, SHAPE, names, wait=False)["cases"]]


LAUNCHED = {
    "slurm jobs of their own": (single_slurm_jobs, "squeue"),
    "containers of their own": (single_containers, "docker"),
    "one batch's slurm job": (one_batch_job, "squeue"),
}


@pytest.mark.parametrize("launched, engine", LAUNCHED.values(), ids=LAUNCHED.keys())
def test_one_monitor_asks_the_engine_once_whatever_the_number_of_cases(orv, work_dir, engines, launched, engine):
    names = configure(orv, CASES)
    launched(orv, work_dir, names, engines[engine])
    # Every job the engine is asked about still runs: no verdict.
    assert monitored(orv, names) == ["timeout"] * CASES
    assert engine_calls(engines) == [engine]


def test_a_skill_that_answers_for_one_job_at_a_time_is_asked_once_per_case(orv, work_dir, engines, monkeypatch):
    names = configure(orv, CASES)
    one_batch_job(orv, work_dir, names, engines["squeue"])
    single_slurm_jobs(orv, work_dir, names[:4], engines["squeue"])
    skill_class = quick_agent.QuickSkill.__mro__[1]
    monkeypatch.delattr(skill_class, "jobs_alive")
    asked = []
    is_job_alive = skill_class.is_job_alive
    monkeypatch.setattr(
        skill_class, "is_job_alive", lambda self, job_dir: asked.append(job_dir) or is_job_alive(self, job_dir)
    )
    assert monitored(orv, names + names[:2]) == ["timeout"] * (CASES + 2)
    # The batch folder's job once, and each case's own job once.
    assert sorted(asked) == sorted({str(work_dir / "_run_batches" / BATCH), *(str(work_dir / name) for name in names)})


def test_a_native_run_is_told_going_by_its_own_process(orv, work_dir, held_runs, monkeypatch):
    """The process that leads the run's group runs its script for as long as
    the run goes: no other process is looked for."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    [name] = configure(orv, 1)
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(skill, "build_run_commands", lambda: [HOLD, quick_agent.RUN_COMMAND], raising=False)
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, PROMPT_SECONDS)
    record = json.loads((work_dir / name / "run_job.json").read_text())
    assert start_ticks(record["pgid"]) == record["leader_start_ticks"]

    import veldra_base.jobs

    def no_scan(group):
        raise AssertionError(f"every process was looked through for group {group}")

    monkeypatch.setattr(veldra_base.jobs, "_living_member", no_scan)
    assert monitored(orv, [name]) == ["timeout"]
    held_runs.release()
    assert wait_until((work_dir / name / "run_finished.pid").exists, RUN_SECONDS)
    assert monitored(orv, [name]) == ["pass"]
