"""The "hpc" run mode against a real Slurm cluster: a single case's run
script, or a batch folder's, is submitted with sbatch and runs under the
scheduler; the run scripts write their own completion markers."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import time

import pytest

from tests.engines.helpers import (
    AIRFOIL,
    LOST_NOTE,
    MESH,
    ended_slurm_job,
    hold_runs,
    job_ids,
    launch_state,
    meshes,
    never_begun_after_scancel,
    slurm_job,
    statuses,
)
from tests.helpers import recorded_phases, wait_until
from tests.travenor.helpers import assert_resumed_once, crash_worker, launches, preload_library
from veldra_base.engines import EngineError

# One at a time (scripts/test.sh): the engines' tests share one Slurm node and one
# Docker daemon, and count what those did since a moment. Each waits on
# containers started and jobs scheduled: a longer time limit.
pytestmark = [pytest.mark.serial, pytest.mark.timeout(900)]

SUBMITTED_NOTE = "The HPC job was submitted successfully and is now running under the scheduler."
STAGED_NOTE = "The run script was staged successfully for the batch launch."


@pytest.fixture
def hpc_mode(monkeypatch):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")


def set_partition(orv, names, partition: str) -> None:
    orv.set_skill_advanced_parameters(
        AIRFOIL, MESH, [{"case_name": name, "updates": {"hpc_partition": partition}} for name in names]
    )


def all_job_outputs(work_dir) -> list:
    return sorted(work_dir.rglob("slurm-*.out"))


@pytest.mark.usefixtures("hpc_mode", "engine_monitor")
def test_one_case_is_submitted_monitored_and_analyzed(orv, work_dir, slurm_engine):
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    set_partition(orv, [name], slurm_engine)  # named explicitly, it reaches the scheduler

    run = orv.run(AIRFOIL, MESH, [name])
    assert run["cases"] == [{"case_name": name, "run": {"phase": "run", "status": "submitted", "note": SUBMITTED_NOTE}}]
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name])) == ["pass"]
    (analyzed,) = orv.analyze(AIRFOIL, MESH, [name])["cases"]
    assert analyzed["review_analyze"]["status"] == "pass"
    assert analyzed["review_analyze"]["metrics"]["thickness_ratio"] == pytest.approx(0.12, abs=0.002)

    (job_id,) = job_ids(case)
    job = ended_slurm_job(job_id)
    assert job["WorkDir"] == str(case)
    assert job["Command"] == str(case / "Allrun.sh")
    assert job["Partition"] == slurm_engine
    assert job["JobState"] == "COMPLETED"
    assert recorded_phases(work_dir, name)["run"]["status"] == "submitted"


@pytest.mark.usefixtures("hpc_mode", "engine_monitor", "slurm_engine")
def test_three_cases_run_as_one_slurm_job(orv, work_dir):
    names = meshes(orv, "2412", "0012", "4415")
    run = orv.run(AIRFOIL, MESH, names)
    assert [case["run"]["note"] for case in run["cases"]] == [STAGED_NOTE] * 3
    job_id = re.fullmatch(r"Submitted batch job (\d+)", run["submit_output"]).group(1)

    assert statuses(orv.monitor_run(AIRFOIL, MESH, names)) == ["pass"] * 3
    analyzed = orv.analyze(AIRFOIL, MESH, names)
    assert [case["review_analyze"]["metrics"]["naca"] for case in analyzed["cases"]] == ["2412", "0012", "4415"]

    batch = work_dir / "_run_batches" / run["batch_name"]
    assert slurm_job(job_id)["WorkDir"] == str(batch)
    assert all_job_outputs(work_dir) == [batch / f"slurm-{job_id}.out"]  # one job for all three cases


@pytest.mark.usefixtures("hpc_mode", "engine_monitor", "slurm_engine")
def test_a_failing_case_does_not_stop_the_rest_of_its_slurm_job(orv, work_dir):
    first, broken, last = meshes(orv, "2412", "24x2", "0012")
    run = orv.run(AIRFOIL, MESH, [first, broken, last])
    monitored = orv.monitor_run(AIRFOIL, MESH, [first, broken, last])
    assert statuses(monitored) == ["pass", "fail", "pass"]
    assert monitored["cases"][1]["monitor_run"]["note"] == (
        f"Run failed: invalid inputs: input `naca`: NACA code `24x2` is not a 4-digit code (see {broken}/log_run.txt)"
    )
    assert "is not a 4-digit code" in (work_dir / broken / "log_run.txt").read_text()
    assert (work_dir / last / "mesh" / "airfoil.dat").is_file()
    job_id = run["submit_output"].rsplit(" ", 1)[1]
    assert ended_slurm_job(job_id)["JobState"] == "FAILED"  # the batch reports its failed case


def held_job(orv, work_dir, monkeypatch, count) -> tuple[list[str], str]:
    """`count` cases submitted, their job running its first case, held."""
    hold_runs(orv, monkeypatch)
    names = meshes(orv, *["2412"] * count)
    run = orv.run(AIRFOIL, MESH, names)
    job_dir = work_dir / "_run_batches" / run["batch_name"] if count > 1 else work_dir / names[0]
    job_id = json.loads((job_dir / "run_job.json").read_text())["slurm_job_id"]
    assert wait_until(lambda: slurm_job(job_id)["JobState"] == "RUNNING", 120)
    # The batch's script has set its traps once it began its first case.
    assert wait_until(lambda: launches(work_dir, names[0]) == 1, 120)
    assert [launch_state(orv, name) for name in names] == ["in_flight"] * count
    return names, job_id


def monitor_notes(orv, names) -> list[tuple[str, str]]:
    """The monitor's answers at once: asked once Slurm no longer runs the
    job, when no wait would change them."""
    return [
        (case["monitor_run"]["status"], case["monitor_run"]["note"])
        for case in orv.monitor_run(AIRFOIL, MESH, names, wait=False)["cases"]
    ]


@pytest.mark.usefixtures("hpc_mode", "engine_monitor", "slurm_engine")
def test_a_job_that_died_without_its_marker_is_lost_once_slurm_no_longer_runs_it(orv, work_dir, monkeypatch):
    (name,), job_id = held_job(orv, work_dir, monkeypatch, 1)
    (work_dir / name / "die").touch()
    assert ended_slurm_job(job_id)["JobState"] == "FAILED"
    assert not (work_dir / name / "run_finished.pid").exists()
    assert monitor_notes(orv, [name]) == [("fail", LOST_NOTE)]
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[name]) is None


@pytest.mark.usefixtures("hpc_mode", "engine_monitor", "slurm_engine")
def test_a_batch_job_stopped_by_slurm_fails_every_case_it_did_not_finish(orv, work_dir, monkeypatch):
    """As a time limit stops it: the case under way ends unfinished, and the
    case after it never starts, its answer saying why: its batch's job was
    ended, in Slurm's words."""
    (first, second), job_id = held_job(orv, work_dir, monkeypatch, 2)
    subprocess.run(["scancel", job_id], capture_output=True, timeout=60, check=True)
    assert ended_slurm_job(job_id)["JobState"] == "CANCELLED"
    (first_status, _), (second_status, second_note) = monitor_notes(orv, [first, second])
    assert (first_status, second_status) == ("fail", "fail")
    assert re.fullmatch(never_begun_after_scancel(job_id), second_note), second_note
    assert orv.validate_workflow("run", AIRFOIL, MESH, case_names=[first, second]) is None


@pytest.mark.usefixtures("hpc_mode", "slurm_engine")
@pytest.mark.parametrize("count", [1, 3])
def test_a_submission_refused_by_slurm_reaches_the_caller(orv, work_dir, count):
    names = meshes(orv, *["2412"] * count)
    set_partition(orv, names, "no-such-partition")
    with pytest.raises(EngineError) as caught:
        orv.run(AIRFOIL, MESH, names)
    assert "Invalid partition name specified" in str(caught.value)  # Slurm's own words
    assert all_job_outputs(work_dir) == []
    phases = [recorded_phases(work_dir, name)["run"] for name in names]
    if count == 1:
        assert phases[0]["status"] == "fail"
        assert "Invalid partition name specified" in phases[0]["note"]
        assert not (work_dir / names[0] / "run_finished.pid").exists()
    else:
        # Still staged, so the same cases can be launched again once the partition is right.
        assert [phase["status"] for phase in phases] == ["staged"] * count
        assert all((work_dir / name / "run_batch_staged.json").is_file() for name in names)


@pytest.mark.usefixtures("hpc_mode")
def test_hpc_mode_without_sbatch_is_an_error_not_a_local_run(orv, work_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "no-programs"))
    (name,) = meshes(orv, "2412")
    with pytest.raises(EngineError, match="^The hpc run mode needs `sbatch`, which was not found on PATH"):
        orv.run(AIRFOIL, MESH, [name])
    assert recorded_phases(work_dir, name)["run"]["status"] == "fail"
    assert not (work_dir / name / "Allrun.sh").exists()


# -- a batch launch killed around its submission, then resumed ---------------------

SWEEP = 3


@pytest.fixture(scope="module")
def launch_library(tmp_path_factory) -> str:
    return preload_library("kill_in_launch.c", tmp_path_factory.mktemp("kill"))


def queued_batch_jobs(work_dir) -> list[str]:
    """Slurm's pending or running jobs of the working directory's batch folders."""
    names = [folder.name for folder in (work_dir / "_run_batches").iterdir()]
    listed = subprocess.run(
        ["squeue", "--noheader", "--format", "%i", "--name", ",".join(names)],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return listed.stdout.split()


@pytest.mark.usefixtures("slurm_engine")
@pytest.mark.parametrize("resume", ["at once", "later"])
@pytest.mark.parametrize(
    "kill_before", ["fork", "unlink:run_batch_staged.json"], ids=["before the submission", "after the submission"]
)
def test_a_batch_job_killed_around_its_submission_runs_each_case_once(launch_library, tmp_path, kill_before, resume):
    """The scripted scenario in "hpc" mode, its process killed just before
    sbatch is started, or once sbatch has answered and before any staging
    marker is removed; resumed at once (the job may still be queued) or once
    Slurm is done with the job."""
    env = {
        "ORVANE_RUN_MODE": "hpc",
        "PATH": os.environ["PATH"],
        **{name: os.environ[name] for name in ("SLURM_CONF",) if name in os.environ},
    }
    (tmp_path / "work").mkdir()
    killed = crash_worker(
        tmp_path,
        library=launch_library,
        sweep=SWEEP,
        env=env,
        arm="/_run_batches",
        match=kill_before,
        at="1",
        when="before",
    )
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    if resume == "later":
        time.sleep(1.5)  # the gap itself is what this resume is about
        assert wait_until(lambda: not queued_batch_jobs(tmp_path / "work"), 60)
    assert_resumed_once(tmp_path, SWEEP, (kill_before, resume), env)


SQUEUE_SETTINGS = {
    "states": ("SQUEUE_STATES", "PENDING"),
    "users": ("SQUEUE_USERS", "nobody"),
    "partition": ("SQUEUE_PARTITION", "no-such-partition"),
}


@pytest.mark.usefixtures("hpc_mode", "engine_monitor", "slurm_engine")
@pytest.mark.parametrize("setting, value", SQUEUE_SETTINGS.values(), ids=SQUEUE_SETTINGS.keys())
def test_the_users_squeue_settings_never_hide_a_running_job(orv, work_dir, monkeypatch, setting, value):
    """As a user's shell profile sets them: the job that runs is still the
    case's run, no second run is started beside it, and the case passes."""
    (name,), job_id = held_job(orv, work_dir, monkeypatch, 1)
    monkeypatch.setenv(setting, value)
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name], wait=False)) == ["timeout"]
    with pytest.raises(RuntimeError, match="still in flight"):
        orv.run(AIRFOIL, MESH, [name])
    (work_dir / name / "release").touch()
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name])) == ["pass"]
    assert job_ids(work_dir / name) == [job_id]


@pytest.mark.usefixtures("hpc_mode", "engine_monitor", "slurm_engine")
def test_an_id_slurm_gave_to_another_job_never_holds_a_lost_case(orv, work_dir, monkeypatch):
    """A case's job is killed outright; the controller, restarted without its
    state, gives its id to another case's job, which runs: the first case is
    lost all the same, and launched again it passes."""
    hold_runs(orv, monkeypatch)
    lost, other = meshes(orv, "2412", "0012")
    orv.run(AIRFOIL, MESH, [lost])
    record = json.loads((work_dir / lost / "run_job.json").read_text())
    assert wait_until(lambda: slurm_job(record["slurm_job_id"])["JobState"] == "RUNNING", 120)
    (work_dir / lost / "die").touch()
    assert ended_slurm_job(record["slurm_job_id"])["JobState"] == "FAILED"
    orv.run(AIRFOIL, MESH, [other])
    other_id = json.loads((work_dir / other / "run_job.json").read_text())["slurm_job_id"]
    assert wait_until(lambda: slurm_job(other_id)["JobState"] == "RUNNING", 120)
    (work_dir / lost / "run_job.json").write_text(json.dumps({**record, "slurm_job_id": other_id}))

    assert monitor_notes(orv, [lost, other]) == [("fail", LOST_NOTE), ("timeout", monitor_notes(orv, [other])[0][1])]
    (work_dir / lost / "die").unlink()
    for name in (lost, other):
        (work_dir / name / "release").touch()
    orv.run(AIRFOIL, MESH, [lost])
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [lost, other])) == ["pass", "pass"]
