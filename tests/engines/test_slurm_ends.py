"""Slurm ends a job, on a Slurm cluster of the test's own
(tests/engines/own_cluster.py) with a short SlurmdTimeout and a partition
with a time limit.

A node whose slurmd stops answering: Slurm ends the job (NODE_FAIL) while
its solver runs on under its slurmstepd, which nobody reaches. The case
stays in flight, the answer naming the node and what the user can do, until
the node answers again and Slurm has stopped the job there. A solver that
stops within Slurm's KillWait leaves the run's marker; one that takes longer
is killed, and its run is lost. The controller may forget the job before
the node answers again, even before anyone looked: the case still waits
(its run kept the node it started on), and Slurm kills the job it no
longer knows once the node registers.

A job that reaches its time limit: the review names Slurm's reason.

Each time, following the answers ends in a pass, and no two runs of a case
ever go at once."""

from __future__ import annotations

import json
import re
import subprocess

import pytest

from tests.engines.helpers import (
    AIRFOIL,
    MESH,
    assert_solver_runs_apart,
    followed_to_pass,
    meshes,
    slurm_job,
    solver_events,
    solver_first,
    solver_script,
    statuses,
)
from tests.engines.own_cluster import SHORT_PARTITION, OwnCluster
from tests.helpers import RUN_SECONDS, wait_until

# Slurm marks a node down SlurmdTimeout after it last answered, at its next
# look (some 20 s later on this version).
NODE_DOWN_SECONDS = 120.0
# Slurm ends a job of a minute's limit at its next look past it.
TIME_LIMIT_SECONDS = 180.0
# The controller forgets a job once it is MinJobAge old, at its next purge.
PURGE_SECONDS = 180.0


@pytest.fixture
def own_cluster(slurm_engine, tmp_path, monkeypatch):
    # A job ended is forgotten 2 s after its end, at the controller's next
    # purge (once a minute on this version).
    with OwnCluster(tmp_path / "cluster", SlurmdTimeout=5, MinJobAge=2) as cluster:
        monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
        monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
        yield cluster


def forgotten(job_id: str) -> bool:
    """Whether the controller no longer knows the job."""
    done = subprocess.run(["scontrol", "show", "job", job_id], capture_output=True, text=True, timeout=60)
    return done.returncode != 0 and "Invalid job id" in done.stderr


# When the controller forgets the job: never while the test goes, after a
# look saw it ended NODE_FAIL, or before any look (its run kept its node).
FORGOTTEN_AFTER_A_LOOK, FORGOTTEN_UNSEEN = "after a look", "before any look"


@pytest.mark.usefixtures("engine_monitor")
@pytest.mark.parametrize(
    "count, wind_down, forgets",
    [(1, 3, None), (1, 8, None), (2, 3, None), (1, 3, FORGOTTEN_AFTER_A_LOOK), (1, 3, FORGOTTEN_UNSEEN)],
    ids=[
        "stopping within KillWait",
        "killed after KillWait",
        "a batch",
        "forgotten by the controller",
        "forgotten before any look",
    ],
)
def test_a_run_on_a_node_that_stopped_answering_holds_its_case_until_slurm_stopped_it(
    orv, work_dir, own_cluster, monkeypatch, count, wind_down, forgets
):
    solver_first(orv, monkeypatch, solver_script(wind_down))
    names = meshes(orv, *["2412"] * count)
    cases = [work_dir / name for name in names]
    run = orv.run(AIRFOIL, MESH, names)
    job_dir = work_dir / "_run_batches" / run["batch_name"] if count > 1 else cases[0]
    job_id = json.loads((job_dir / "run_job.json").read_text())["slurm_job_id"]
    assert wait_until(lambda: solver_events(cases[0]) == ["start"], RUN_SECONDS)

    own_cluster.kill_slurmd()
    assert wait_until(lambda: slurm_job(job_id)["JobState"] == "NODE_FAIL", NODE_DOWN_SECONDS)
    if forgets == FORGOTTEN_UNSEEN:
        assert wait_until(lambda: forgotten(job_id), PURGE_SECONDS)
    monitored = orv.monitor_run(AIRFOIL, MESH, names, wait=False)["cases"]
    assert [case["monitor_run"]["status"] for case in monitored] == ["timeout"] * count
    note = monitored[0]["monitor_run"]["note"]
    ended = (
        f"Slurm no longer lists its job {job_id}, which ran on {own_cluster.node}"
        if forgets == FORGOTTEN_UNSEEN
        else "stopped answering (NODE_FAIL)"
    )
    assert f"{ended}, and the run may go on there until {own_cluster.node} answers" in note
    assert f"`scontrol show node {own_cluster.node}`" in note
    with pytest.raises(RuntimeError, match="still in flight"):
        orv.run(AIRFOIL, MESH, names[:1])
    assert solver_events(cases[0]) == ["start"]  # it runs on, unseen
    if forgets == FORGOTTEN_AFTER_A_LOOK:
        assert wait_until(lambda: forgotten(job_id), PURGE_SECONDS)
        assert statuses(orv.monitor_run(AIRFOIL, MESH, names, wait=False)) == ["timeout"] * count

    own_cluster.start_slurmd()
    if forgets is None:
        assert wait_until(lambda: "stopping" in solver_events(cases[0]), NODE_DOWN_SECONDS)
    # else Slurm kills the job it no longer knows outright (SIGKILL), once the node registers
    for case in cases:
        (case / "release").touch()  # the next runs' solvers end at once
    assert followed_to_pass(orv, names) == [["fail"] * count, ["pass"] * count]
    assert assert_solver_runs_apart(cases[0]) == 2


@pytest.mark.usefixtures("engine_monitor")
def test_a_run_slurm_ended_at_its_time_limit_names_slurms_reason(orv, work_dir, own_cluster, monkeypatch):
    solver_first(orv, monkeypatch, solver_script())
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    orv.set_skill_advanced_parameters(
        AIRFOIL, MESH, [{"case_name": name, "updates": {"hpc_partition": SHORT_PARTITION}}]
    )
    orv.run(AIRFOIL, MESH, [name])
    job_id = json.loads((case / "run_job.json").read_text())["slurm_job_id"]
    assert wait_until(lambda: solver_events(case) == ["start"], RUN_SECONDS)
    # A minute is the shortest time limit Slurm has.
    assert wait_until(lambda: slurm_job(job_id)["JobState"] == "TIMEOUT", TIME_LIMIT_SECONDS)

    (case / "release").touch()  # the next run's solver ends at once
    [ended] = orv.monitor_run(AIRFOIL, MESH, [name], wait=True)["cases"]
    reason = rf"\*\*\* JOB {job_id} ON \S+ CANCELLED AT \S+ DUE TO TIME LIMIT \*\*\*"
    said = rf"Run failed: Allrun\.sh: ended by SIGTERM: {reason} \(see {re.escape(name)}/log_run\.txt\)"
    assert re.fullmatch(said, ended["monitor_run"]["note"]), ended
    assert followed_to_pass(orv, [name]) == [["fail"], ["pass"]]
    assert assert_solver_runs_apart(case) == 2
