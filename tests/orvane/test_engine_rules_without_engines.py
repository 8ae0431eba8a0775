"""What the docker and hpc run modes keep of a run that the engines' own
tests check too, checked here against the scripted engines of
tests/scripted_engines.py, so that a run without the engines catches a break:
a run in a container ends only once its container has, whatever became of
its `docker run`; and no Slurm job is ever requeued."""

from __future__ import annotations

import os
import signal

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import RUN_SECONDS, holding_run_lock, in_flight_refusal, raised_refusal, runs_at_once, wait_until
from tests.scripted_engines import ScriptedDocker, ScriptedSlurm, in_use
from tests.server.held_server import HOLD
from tests.travenor import quick_agent
from tests.travenor.helpers import passes_after_runs
from tests.travenor.quick_agent import configure

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


@pytest.fixture
def engines(tmp_path, monkeypatch):
    slurm, docker = ScriptedSlurm(tmp_path), ScriptedDocker(tmp_path)
    in_use(slurm, monkeypatch)
    in_use(docker, monkeypatch)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.05)
    yield slurm, docker
    slurm.stop()


@pytest.fixture
def orv(monkeypatch, work_dir, engines):
    quick_agent.install_for_test(monkeypatch)
    return orvane_module.Orvane(str(work_dir))


@pytest.fixture
def held_shapes(orv, held_runs, monkeypatch):
    """The shape runs are held until the test releases them."""
    monkeypatch.setenv("HELD_RUNS_LOCK", held_runs.env["HELD_RUNS_LOCK"])
    skill = orv.agents[AGENT].get_skill(SHAPE)
    monkeypatch.setattr(
        skill, "build_run_commands", raising=False, value=lambda: holding_run_lock([HOLD, quick_agent.RUN_COMMAND])
    )
    return held_runs


def asked_whether_it_runs(docker: ScriptedDocker, container: str) -> bool:
    """Whether the run script has asked Docker about its container: what it
    does once its `docker run` has ended, before its marker."""
    return any(
        program == "docker" and asked[:2] == ["container", "inspect"] and asked[-2:] == ["--", container]
        for program, asked in docker.calls()
    )


@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
def test_a_run_whose_docker_client_was_killed_ends_only_with_its_container(
    orv, work_dir, engines, held_shapes, monkeypatch, count
):
    """`docker run` killed (SIGKILL) while its container goes on: the run is
    the container's, so its script leaves no marker, and the case is in
    flight, until the container has ended."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "docker")
    names = configure(orv, count)
    case = work_dir / names[0]
    orv.run(AGENT, SHAPE, names)
    id_file = case / "run_container.cid"
    _, docker = engines

    def started() -> bool:
        container = id_file.read_text() if id_file.exists() else ""
        return bool(container) and docker.client_of(container) is not None

    assert wait_until(started, RUN_SECONDS)
    container = id_file.read_text()
    os.kill(docker.client_of(container), signal.SIGKILL)

    marker = case / "run_finished.pid"
    assert wait_until(lambda: marker.exists() or asked_whether_it_runs(docker, container), RUN_SECONDS)
    assert not marker.exists()
    with pytest.raises(RuntimeError) as refused:
        orv.run(AGENT, SHAPE, names[:1])
    assert str(refused.value) == raised_refusal(in_flight_refusal(AGENT, SHAPE, names[:1]))
    [answer, *_] = orv.monitor_run(AGENT, SHAPE, names, wait=False)["cases"]
    assert answer["monitor_run"]["status"] == "timeout"

    held_shapes.release()
    assert all(passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1) for name in names)
    assert marker.read_text().split()[-2:] == [container, "status=0"]
    assert [runs_at_once(work_dir / name) for name in names] == [0] * count


def test_every_slurm_job_is_submitted_never_to_be_requeued(orv, work_dir, engines, monkeypatch):
    """A requeued job would run its cases again beside their next launch: a
    case's own job and a batch's job each tell Slurm never to requeue."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    alone, *batch = configure(orv, 3)
    orv.run(AGENT, SHAPE, [alone])
    batch_name = orv.run(AGENT, SHAPE, batch)["batch_name"]
    assert all(passes_after_runs(orv, AGENT, SHAPE, work_dir, name, 1) for name in [alone, *batch])
    slurm, _ = engines
    submitted = [call.arguments for call in slurm.calls() if call.program == "sbatch"]
    assert [arguments[-1] for arguments in submitted] == [
        str(work_dir / alone / "Allrun.sh"),
        str(work_dir / "_run_batches" / batch_name / "Allrun.sh"),
    ]
    assert all("--no-requeue" in arguments[:-1] for arguments in submitted), submitted
