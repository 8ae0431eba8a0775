"""A case run in a container is told from what Docker says of the container
its id file names, against a scripted Docker (tests/scripted_engines.py).
The id file lies in the case directory, which the container may write: what
it holds is an id only in an id's form, and a damaged one makes its own case
alone "cannot be told", never another case's answer, and never keeps a run
script waiting for ever. A container killed by a signal says so. Docker's
client and podman's (podman-docker) are both read."""

from __future__ import annotations

import json
import os
import signal

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import RUN_SECONDS
from tests.scripted_engines import ScriptedDocker, answers, in_use, recorded_launched
from tests.travenor import quick_agent
from tests.travenor.helpers import launches

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
RUNNING_ID = "ab" * 32
DAMAGED_IDS = {"options": "--format={{.Id}} false", "200 kB": "a" * 200_000}
NO_CONTAINER_ID = "its run_container.cid holds no container id"


@pytest.fixture
def docker(tmp_path, monkeypatch):
    engine = ScriptedDocker(tmp_path)
    in_use(engine, monkeypatch, "docker")
    return engine


@pytest.fixture
def orv(work_dir, monkeypatch, docker):
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", RUN_SECONDS)
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS", 0.05)
    return orvane_module.Orvane(str(work_dir))


@pytest.mark.parametrize("damaged", DAMAGED_IDS.values(), ids=DAMAGED_IDS.keys())
def test_a_damaged_container_id_file_leaves_every_other_case_told(orv, work_dir, docker, damaged):
    """Asked together with a case whose container runs, a case whose id file
    holds options, or more than any command line takes, cannot be told; the
    other case is in flight, as its container runs."""
    damaged_case, running_case = quick_agent.configure(orv, 2)
    recorded_launched(orv, [damaged_case, running_case], "running")
    (work_dir / damaged_case / "run_container.cid").write_text(damaged)
    (work_dir / running_case / "run_container.cid").write_text(RUNNING_ID)
    docker.running(RUNNING_ID)

    (damaged_status, damaged_note), running_answer = answers(orv, [damaged_case, running_case])
    assert (damaged_status, NO_CONTAINER_ID in damaged_note) == ("timeout", True)
    assert "writes that file into its case directory" in damaged_note  # the way out
    assert running_answer[0] == "timeout"
    assert running_answer[1] == answers(orv, [running_case])[0][1]  # as it is answered on its own
    assert NO_CONTAINER_ID not in running_answer[1]


@pytest.mark.parametrize("damaged", DAMAGED_IDS.values(), ids=DAMAGED_IDS.keys())
def test_a_run_whose_container_damaged_its_id_file_still_ends(orv, work_dir, docker, monkeypatch, damaged):
    """The container writes over its id file: once `docker run` has ended, the
    run script cannot tell its container by that file, says so, and ends."""
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", 30.0)  # a run of a second or two
    docker.running_as(cid=damaged)
    [name] = quick_agent.configure(orv, 1)
    case = work_dir / name
    orv.run(AGENT, SHAPE, [name])
    try:
        assert answers(orv, [name], wait=True)[0][0] == "pass"
    finally:
        # A script that waits for ever on the id is ended with the test.
        try:
            os.killpg(json.loads((case / "run_job.json").read_text())["pgid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert "Allrun.sh: run_container.cid holds no container id, so no container is waited for" in (
        case / "log_run.txt"
    ).read_text(encoding="utf-8", errors="replace")
    assert launches(work_dir, name) == 1


def test_a_container_killed_by_a_signal_says_so(orv, work_dir, docker):
    docker.running_as(exit=137)
    [name] = quick_agent.configure(orv, 1)
    orv.run(AGENT, SHAPE, [name])
    assert answers(orv, [name], wait=True) == [
        (
            "fail",
            "Run failed: Allrun.sh: docker run failed with status 137: it or its container was killed by signal 9 "
            f"(see {name}/log_run.txt)",
        )
    ]
    docker.running_as()
    orv.run(AGENT, SHAPE, [name])
    assert answers(orv, [name], wait=True)[0][0] == "pass"


def ended_groups(*records) -> None:
    """SIGKILL to the process group each run or batch record names: a run
    script that waits for ever is ended with the test."""
    for record in records:
        if record.exists():
            try:
                os.killpg(json.loads(record.read_text())["pgid"], signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
def test_a_run_under_podmans_docker_client_ends(orv, work_dir, docker, monkeypatch, count):
    """podman's docker answers "Error: no such container <id>" for the
    container `--rm` removed: the run script tells it gone all the same,
    leaves its marker, and the run passes."""
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", 30.0)  # a run of a second or two
    docker.answering_as("podman")
    names = quick_agent.configure(orv, count)
    run = orv.run(AGENT, SHAPE, names)
    try:
        assert [status for status, _ in answers(orv, names, wait=True)] == ["pass"] * count
    finally:
        batch = work_dir / "_run_batches" / run.get("batch_name", "-") / "batch_process.json"
        ended_groups(batch, *(work_dir / name / "run_job.json" for name in names))
    assert [launches(work_dir, name) for name in names] == [1] * count
