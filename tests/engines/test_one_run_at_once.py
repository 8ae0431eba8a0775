"""A case never runs twice at once, against the real engines: a run that
winds down after it was cancelled is still the case's run until its solver
has ended; a single case's Slurm job can be found from what was written
before it was submitted, so a launcher killed while sbatch answers leaves a
job that is adopted (and judged by its results when it has ended before
anyone looked), not launched again; a job the controller takes after sbatch
gave up never runs, so the launch that follows is the only one; a launch
beside a job Slurm still runs is refused and changes nothing; and a job is
never requeued. Each time the answers are followed until the case passes,
and the times its solver runs logged, and the run lock each run holds,
show no two runs of it at once."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
from tests.engines.conftest import _unavailable
from tests.engines.helpers import (
    AIRFOIL,
    MESH,
    SOLVER,
    assert_solver_runs_apart,
    ended_slurm_job,
    followed_to_pass,
    job_ids,
    meshes,
    never_begun_after_scancel,
    slurm_job,
    solver_events,
    solver_first,
    statuses,
)
from tests.helpers import (
    PROMPT_SECONDS,
    REPO_ROOT,
    RUN_SECONDS,
    audit_bytes,
    in_flight_refusal,
    raised_refusal,
    recorded_phases,
    wait_until,
)
from tests.orvane.launcher import launcher_command, launcher_env
from tests.travenor import quick_agent
from tests.travenor.helpers import LOST_LAUNCH_NOTE, launches
from veldra_base.engines import EngineError

# One at a time (scripts/test.sh): the engines' tests share one Slurm node and one
# Docker daemon, and count what those did since a moment. Each waits on
# containers started and jobs scheduled: a longer time limit.
pytestmark = [pytest.mark.serial, pytest.mark.timeout(900)]


@pytest.fixture
def solver(orv, monkeypatch) -> None:
    solver_first(orv, monkeypatch, SOLVER)


def scancel(case: Path) -> None:
    job_id = json.loads((case / "run_job.json").read_text())["slurm_job_id"]
    subprocess.run(["scancel", job_id], capture_output=True, timeout=60, check=True)


def terminate_group(case: Path) -> None:
    os.killpg(json.loads((case / "run_job.json").read_text())["pgid"], signal.SIGTERM)


STOPS = {"hpc": scancel, "native": terminate_group, "docker": terminate_group}
ENGINES = {"hpc": "slurm_engine", "docker": "docker_engine"}
# Why the stopped run's review says it ended, past the signal: under Slurm,
# Slurm's reason from the job's output file.
STOPPED_REASONS = {"hpc": r": \*\*\* JOB \d+ ON \S+ CANCELLED AT \S+ \*\*\*", "native": "", "docker": ""}


@pytest.mark.usefixtures("solver", "engine_monitor")
@pytest.mark.parametrize("mode", STOPS)
def test_a_cancelled_run_that_winds_down_ends_before_its_case_runs_again(orv, work_dir, monkeypatch, request, mode):
    """The run script's marker waits for its solver, which takes a while to
    stop once asked (in a container too, where the signal reaches it through
    Docker): the monitor's answer comes then, says why the run ended, and the
    run it asks for begins after the first has ended."""
    if mode in ENGINES:
        request.getfixturevalue(ENGINES[mode])
    monkeypatch.setenv("ORVANE_RUN_MODE", mode)
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    orv.run(AIRFOIL, MESH, [name])
    assert wait_until(lambda: solver_events(case) == ["start"], RUN_SECONDS)
    STOPS[mode](case)
    assert wait_until(lambda: "stopping" in solver_events(case), RUN_SECONDS)
    (case / "release").touch()  # the next run's solver ends at once
    [stopped] = orv.monitor_run(AIRFOIL, MESH, [name], wait=True)["cases"]
    said = rf"Run failed: Allrun\.sh: ended by SIGTERM{STOPPED_REASONS[mode]} \(see {re.escape(name)}/log_run\.txt\)"
    assert re.fullmatch(said, stopped["monitor_run"]["note"]), stopped
    assert followed_to_pass(orv, [name]) == [["fail"], ["pass"]]
    assert assert_solver_runs_apart(case) == 2
    assert launches(work_dir, name) == 2


# -- a launcher killed around its sbatch -----------------------------------------------


def wrapped_sbatch(directory: Path, before: str = "", after: str = "") -> dict[str, str]:
    """An `sbatch` first on PATH that runs `before`, calls the real one, and
    runs `after` once Slurm has answered, before it replies; the PATH."""
    directory.mkdir()
    script = directory / "sbatch"
    script.write_text(f'#!/bin/bash\n{before}\nout=$({shutil.which("sbatch")} "$@") || exit\n{after}\necho "$out"\n')
    script.chmod(0o755)
    return {"PATH": f"{directory}{os.pathsep}{os.environ['PATH']}"}


def waiting_for(path: str | Path) -> str:
    """Shell code that waits until `path` (a pattern) names a file, for a
    minute at most."""
    return f"for _ in $(seq 1200); do ! ls {path} >/dev/null 2>&1 || break; sleep 0.05; done"


@pytest.fixture
def hpc_quick(held_quick_agent, monkeypatch, slurm_engine):
    """The quick agent with held runs, submitted to Slurm."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    monkeypatch.setattr(orvane_module, "WAIT_FOR_RUN_TIMEOUT_SECONDS", RUN_SECONDS)
    return held_quick_agent


def killed_launcher(work_dir: Path, name: str, held, sbatch: dict[str, str], killed_at: Path) -> None:
    """tests/orvane/launcher.py launching `name`, killed (SIGKILL) once its
    sbatch has made `killed_at`."""
    env = launcher_env(
        work_dir, ORVANE_RUN_MODE="hpc", SLURM_CONF=os.environ.get("SLURM_CONF", ""), **held.env, **sbatch
    )
    process = subprocess.Popen(
        launcher_command(work_dir, [name]), cwd=REPO_ROOT, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    try:
        assert wait_until(lambda: killed_at.exists() or process.poll() is not None, PROMPT_SECONDS)
    finally:
        process.kill()
        _, err = process.communicate(timeout=PROMPT_SECONDS)
    assert process.returncode == -signal.SIGKILL, err


def quick_monitor(orv, name: str, wait: bool = True) -> tuple[str, str]:
    [case] = orv.monitor_run(quick_agent.AGENT, quick_agent.SHAPE, [name], wait=wait)["cases"]
    return case["monitor_run"]["status"], case["monitor_run"]["note"]


def test_a_launcher_killed_once_slurm_took_its_job_leaves_the_job_adopted(hpc_quick, work_dir, tmp_path):
    """Killed while sbatch's reply (2 s late) is on its way: the job is found
    by what was written before it was submitted, adopted, and is the case's
    only run."""
    orv = orvane_module.Orvane(str(work_dir))
    [name] = quick_agent.configure(orv, 1)
    accepted = tmp_path / "accepted"
    killed_launcher(
        work_dir, name, hpc_quick, wrapped_sbatch(tmp_path / "slow", after=f"touch {accepted}; sleep 2"), accepted
    )

    status, note = quick_monitor(orv, name, wait=False)
    assert (status, note) != ("fail", LOST_LAUNCH_NOTE)
    assert status == "timeout"
    assert recorded_phases(work_dir, name)["run"]["status"] == "submitted"
    hpc_quick.release()
    assert quick_monitor(orv, name)[0] == "pass"
    assert launches(work_dir, name) == 1
    assert len(job_ids(work_dir / name)) == 1


def test_a_launcher_killed_before_its_sbatch_reached_slurm_leaves_a_job_that_never_runs(hpc_quick, work_dir, tmp_path):
    """The launcher dies while its sbatch is still on its way, and the
    submission reaches Slurm only after a look found no job and gave its
    claim up: that job ends without running, and the launch that follows the
    answer is the case's only run."""
    orv = orvane_module.Orvane(str(work_dir))
    [name] = quick_agent.configure(orv, 1)
    case = work_dir / name
    asked, go = tmp_path / "asked", tmp_path / "go"
    sbatch = wrapped_sbatch(tmp_path / "late", before=f"touch {asked}; {waiting_for(go)}")
    killed_launcher(work_dir, name, hpc_quick, sbatch, asked)

    assert quick_monitor(orv, name, wait=False) == ("fail", LOST_LAUNCH_NOTE)
    go.touch()
    assert wait_until(lambda: job_ids(case), RUN_SECONDS)  # Slurm took the late submission
    orv.run(quick_agent.AGENT, quick_agent.SHAPE, [name])
    hpc_quick.release()
    assert quick_monitor(orv, name)[0] == "pass"
    assert launches(work_dir, name) == 1
    assert len(job_ids(case)) == 2


def test_an_sbatch_that_failed_after_its_job_began_leaves_the_launch_made(hpc_quick, work_dir, tmp_path):
    """sbatch fails as a timed-out one does, though its job runs already: the
    launch went through, and the job is the case's run."""
    orv = orvane_module.Orvane(str(work_dir))
    [name] = quick_agent.configure(orv, 1)
    case = work_dir / name
    timed_out = 'echo "sbatch: error: Batch job submission failed: Socket timed out on send/recv operation" >&2; exit 1'
    sbatch = wrapped_sbatch(tmp_path / "failing", after=f"{waiting_for(f'{case}/run_claim_*.started')}; {timed_out}")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PATH", sbatch["PATH"])
        orv.run(quick_agent.AGENT, quick_agent.SHAPE, [name])
    assert recorded_phases(work_dir, name)["run"]["status"] == "submitted"
    assert quick_monitor(orv, name, wait=False)[0] == "timeout"
    hpc_quick.release()
    assert quick_monitor(orv, name)[0] == "pass"
    assert launches(work_dir, name) == 1


# -- a controller that takes a job after sbatch gave up ----------------------------------


@pytest.fixture
def stopped_controller(slurm_engine, tmp_path) -> tuple[int, Path]:
    """The local controller's process, and a client configuration of its own
    that gives up on an unanswered message after 2 s (the cluster's own is
    left alone)."""
    conf = Path(os.environ.get("SLURM_CONF", ""))
    text = conf.read_text() if conf.is_file() else ""
    client = tmp_path / "client-slurm.conf"
    client.write_text(re.sub(r"^MessageTimeout=.*\n", "", text, flags=re.MULTILINE) + "MessageTimeout=2\n")
    return controller_pid(conf, text), client


def controller_pid(conf: Path, text: str) -> int:
    """The controller's process: by the pid file its configuration names, or,
    where the engines of another checkout on this machine answer (they are
    shared, see scripts/engines.sh), the one slurmctld running here."""
    pid_file = re.search(r"^SlurmctldPidFile=(\S+)", text, re.MULTILINE)
    if pid_file is not None and Path(pid_file.group(1)).is_file():
        return int(Path(pid_file.group(1)).read_text())
    running = subprocess.run(["pgrep", "-x", "slurmctld"], capture_output=True, text=True).stdout.split()
    if len(running) != 1:
        _unavailable(
            f"the Slurm controller's pid file is not named in {conf} or not there, and "
            f"{len(running)} slurmctld processes run here"
        )
    return int(running[0])


def submitted_while_stopped(orv, name: str, controller: tuple[int, Path], monkeypatch) -> EngineError:
    """`run` of the case while the controller is stopped (SIGSTOP): sbatch
    gives up, and the controller takes the submission once continued."""
    pid, client = controller
    monkeypatch.setenv("SLURM_CONF", str(client))
    os.kill(pid, signal.SIGSTOP)
    try:
        with pytest.raises(EngineError) as caught:
            orv.run(AIRFOIL, MESH, [name])
    finally:
        os.kill(pid, signal.SIGCONT)
        monkeypatch.undo()
    return caught.value


@pytest.mark.usefixtures("solver", "engine_monitor")
def test_a_job_slurm_took_after_sbatch_timed_out_never_runs_beside_the_next_launch(
    orv, work_dir, stopped_controller, monkeypatch
):
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    with pytest.MonkeyPatch.context() as patch:
        error = submitted_while_stopped(orv, name, stopped_controller, patch)
    assert str(error) == (
        f"Slurm did not answer whether it took the job {case}/Allrun.sh (sbatch: error: Batch job submission failed: "
        "Socket timed out on send/recv operation); any job it took ends without running, so the case can be "
        "launched again at once."
    )
    assert recorded_phases(work_dir, name)["run"]["status"] == "fail"
    assert wait_until(lambda: job_ids(case), RUN_SECONDS)  # the controller took it after all

    orv.run(AIRFOIL, MESH, [name])
    assert wait_until(lambda: solver_events(case) == ["start"], RUN_SECONDS)
    (case / "release").touch()
    assert followed_to_pass(orv, [name]) == [["pass"]]
    assert assert_solver_runs_apart(case) == 1
    assert len(job_ids(case)) == 2


@pytest.mark.usefixtures("solver", "engine_monitor", "slurm_engine")
def test_a_launch_beside_a_job_slurm_still_runs_is_refused_and_changes_nothing(orv, work_dir, monkeypatch):
    """The user wrote the marker of a run Slurm still runs: the launch is
    refused before it changes anything, the answers go on telling the job
    that runs, and once it has ended the case is judged by its results."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    (name,) = meshes(orv, "2412")
    case = work_dir / name
    orv.run(AIRFOIL, MESH, [name])
    assert wait_until(lambda: solver_events(case) == ["start"], RUN_SECONDS)
    (case / "run_finished.pid").write_text("1\n")
    audit = audit_bytes(work_dir)
    with pytest.raises(RuntimeError) as refused:
        orv.run(AIRFOIL, MESH, [name])
    assert str(refused.value) == raised_refusal(in_flight_refusal(AIRFOIL, MESH, [name]))
    assert audit_bytes(work_dir) == audit
    assert (case / "run_finished.pid").read_text() == "1\n"
    assert statuses(orv.monitor_run(AIRFOIL, MESH, [name], wait=False)) == ["timeout"]

    (case / "release").touch()
    assert followed_to_pass(orv, [name]) == [["pass"]]
    assert assert_solver_runs_apart(case) == 1
    assert len(job_ids(case)) == 1


# -- a job Slurm is asked to requeue ------------------------------------------------------


def job_of(work_dir: Path, names: list[str], run: dict) -> str:
    job_dir = work_dir / "_run_batches" / run["batch_name"] if len(names) > 1 else work_dir / names[0]
    return json.loads((job_dir / "run_job.json").read_text())["slurm_job_id"]


@pytest.mark.usefixtures("solver", "engine_monitor", "slurm_engine")
@pytest.mark.parametrize("count", [1, 2], ids=["one case", "a batch"])
def test_a_job_slurm_is_asked_to_requeue_runs_on_and_no_case_runs_twice_at_once(orv, work_dir, monkeypatch, count):
    """Requeued while its last case runs, a job would stop that run (which
    leaves its marker) and start it again later, beside the launch the
    answers asked for. The jobs are never requeued: Slurm refuses, the job
    runs on, and following the answers each case runs once."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "hpc")
    names = meshes(orv, *["2412"] * count)
    cases = [work_dir / name for name in names]
    run = orv.run(AIRFOIL, MESH, names)
    for case in cases[:-1]:
        (case / "release").touch()
    assert wait_until(lambda: solver_events(cases[-1]) == ["start"], RUN_SECONDS)
    job_id = job_of(work_dir, names, run)

    requeue = subprocess.run(["scontrol", "requeue", job_id], capture_output=True, text=True, timeout=60)
    assert requeue.returncode != 0, requeue.stdout
    assert "Requested operation is presently disabled" in requeue.stderr  # Slurm's own words
    assert slurm_job(job_id)["JobState"] == "RUNNING"
    assert solver_events(cases[-1]) == ["start"]
    assert statuses(orv.monitor_run(AIRFOIL, MESH, names[-1:], wait=False)) == ["timeout"]

    (cases[-1] / "release").touch()
    assert followed_to_pass(orv, names) == [["pass"] * count]
    assert [assert_solver_runs_apart(case) for case in cases] == [1] * count
    assert ended_slurm_job(job_id)["JobState"] == "COMPLETED"


def test_a_job_of_a_killed_launcher_that_ran_and_ended_is_adopted_and_judged_by_its_results(
    hpc_quick, work_dir, tmp_path
):
    """Killed while sbatch's reply (4 s late) is on its way; the job runs and
    ends before anyone looks: its claim taken, its marker and results left.
    It is the launch's run: adopted, and the case passes without a second
    run."""
    orv = orvane_module.Orvane(str(work_dir))
    [name] = quick_agent.configure(orv, 1)
    case = work_dir / name
    hpc_quick.release()
    accepted = tmp_path / "accepted"
    killed_launcher(
        work_dir, name, hpc_quick, wrapped_sbatch(tmp_path / "slow", after=f"touch {accepted}; sleep 4"), accepted
    )
    assert wait_until((case / "run_finished.pid").exists, RUN_SECONDS)
    assert list(case.glob("run_claim_*.started"))

    assert quick_monitor(orv, name, wait=False)[0] == "pass"
    run = recorded_phases(work_dir, name)["run"]
    assert (run["status"], run["launch"], "launching" in run) == ("submitted", 1, False)
    assert launches(work_dir, name) == 1
    assert len(job_ids(case)) == 1


def test_a_batch_whose_sbatch_timed_out_says_slurm_did_not_answer(hpc_quick, work_dir, tmp_path):
    """Slurm took the job, but sbatch failed as a timed-out one does: the
    answer says Slurm did not answer, not that it refused; the batch was
    given up or runs, and following the answers each case runs once."""
    orv = orvane_module.Orvane(str(work_dir))
    names = quick_agent.configure(orv, 2)
    timed_out = 'echo "sbatch: error: Batch job submission failed: Socket timed out on send/recv operation" >&2; exit 1'
    sbatch = wrapped_sbatch(tmp_path / "failing", after=timed_out)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PATH", sbatch["PATH"])
        with pytest.raises(EngineError) as failed:
            orv.run(quick_agent.AGENT, quick_agent.SHAPE, names)
    assert str(failed.value).startswith("Slurm did not answer whether it took the job ")
    assert str(failed.value).endswith(
        "/Allrun.sh: sbatch: error: Batch job submission failed: Socket timed out on send/recv operation"
    )
    hpc_quick.release()
    for _ in range(2):
        verdicts = [quick_monitor(orv, name)[0] for name in names]
        again = [name for name, verdict in zip(names, verdicts) if verdict == "fail"]
        if again:
            orv.run(quick_agent.AGENT, quick_agent.SHAPE, again)
    assert [quick_monitor(orv, name)[0] for name in names] == ["pass", "pass"]
    assert [launches(work_dir, name) for name in names] == [1, 1]


# sbatch's answer once the batch it submitted began, as a Slurm that took the
# job answers when its reply is lost or the client fails after it printed the id.
SBATCH_FAILURES = {
    "its id, then a failure": 'echo "$out"; echo "sbatch: error: Unable to reach the database" >&2; exit 1',
    "nothing in time": (
        'echo "sbatch: error: Batch job submission failed: Socket timed out on send/recv operation" >&2; exit 1'
    ),
}


@pytest.mark.parametrize("answer", SBATCH_FAILURES.values(), ids=SBATCH_FAILURES.keys())
def test_a_batch_job_is_found_by_its_folder_whatever_sbatch_answered(hpc_quick, work_dir, tmp_path, answer):
    """sbatch fails once its batch began, so the launch raises, but the job
    runs: it is found by its folder's name, and once Slurm has ended it its
    cases are over (the one it never began says why), not "cannot be told"
    for ever; launched again, they pass."""
    orv = orvane_module.Orvane(str(work_dir))
    names = quick_agent.configure(orv, 2)
    begun = waiting_for(f"{work_dir}/_run_batches/*/batch_started.json")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PATH", wrapped_sbatch(tmp_path / "failing", after=f"{begun}; {answer}")["PATH"])
        with pytest.raises(EngineError):
            orv.run(quick_agent.AGENT, quick_agent.SHAPE, names)
    [folder] = (work_dir / "_run_batches").iterdir()
    [job_id] = job_ids(folder)
    assert wait_until(lambda: launches(work_dir, names[0]) == 1, RUN_SECONDS)
    assert [quick_monitor(orv, name, wait=False)[0] for name in names] == ["timeout", "timeout"]

    subprocess.run(["scancel", job_id], capture_output=True, timeout=60, check=True)
    assert ended_slurm_job(job_id)["JobState"] == "CANCELLED"
    (first, _), (second, second_note) = [quick_monitor(orv, name) for name in names]
    assert (first, second) == ("fail", "fail")
    assert re.fullmatch(never_begun_after_scancel(job_id), second_note), second_note
    hpc_quick.release()
    orv.run(quick_agent.AGENT, quick_agent.SHAPE, names)
    assert [quick_monitor(orv, name)[0] for name in names] == ["pass", "pass"]
    assert [launches(work_dir, name) for name in names] == [2, 1]
