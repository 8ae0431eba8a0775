"""The one scripted Slurm cluster and Docker daemon of the tests: their
clients, first on PATH (tests/scripted_engines_cli.py, which says what each
answers), answer as the real ones do, from a state the test sets, and log
every call with its arguments.

    slurm = ScriptedSlurm(directory)   # node1 IDLE, KillWait 1 s; sbatch runs the job's script
    slurm.env                          # PATH, SCRIPTED_SLURM and the log, for the launcher's process
    slurm.submitting(run=False)        # what the next sbatch does (see the CLI module)
    slurm.rewriting_comments("proj=aero;{comment}")  # the site's job_submit plugin writes comments
    slurm.job(job_id)                  # a job as the cluster holds it
    slurm.add_job(id=..., ...)         # a job someone else submitted, RUNNING
    slurm.set_job(job_id, state="NODE_FAIL")
    slurm.set_node("node1", "DOWN+NOT_RESPONDING")   # or "DOWN*" (Slurm up to 20.11), "DOWN" (answers, not resumed)
    slurm.set_kill_wait(30)            # the cluster's KillWait, in seconds
    slurm.scontrol_failing("node")     # `scontrol show node` (or "config") fails; none names nothing
    slurm.forget(job_id)               # the controller no longer lists the job
    slurm.kill(job_id)                 # the job's processes killed outright
    slurm.stop()                       # every job's processes killed, at the test's end

    docker = ScriptedDocker(directory) # no container runs
    docker.env                         # PATH, SCRIPTED_DOCKER, the log and the runner image's name
    docker.running(container_id)       # a container that runs
    docker.running_as(cid="...")       # what the next `docker run` does (see the CLI module)
    docker.answering_as("podman")      # the client answers as podman's docker does
    docker.client_of(container_id)     # the process of the `docker run` that runs it
                                       # (its daemon, a process of the test's, runs the containers)

    engine.bin_dir                     # where the clients are (one folder for the engines of a directory)
    engine.calls()                     # every call to the clients of that folder so far: Call(program, arguments)

And the quick agent's cases (tests/travenor/quick_agent.py) recorded as
launched on the engines, as their launch would leave them, the engine
running their jobs where one is given:

    single_slurm_jobs(orv, work_dir, names, slurm)   # a Slurm job each
    single_containers(orv, work_dir, names, docker)  # a container each
    one_batch_job(orv, work_dir, names, slurm)       # all staged in the batch BATCH, one Slurm job
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

from tests.helpers import RUN_SECONDS, edit_audit, wait_until
from tests.scripted_engines_cli import change, left_running, load
from tests.travenor import quick_agent

CLI = Path(__file__).with_name("scripted_engines_cli.py")
BATCH = "quick_shape_20250101T000000Z"


class Call(NamedTuple):
    program: str
    arguments: list[str]


class _ScriptedEngine:
    """An engine: its clients in ``bin_dir``, its state a JSON file changed
    under the lock its clients take."""

    def __init__(self, directory: Path, programs: tuple[str, ...], state_variable: str, state: dict):
        self.bin_dir = directory / "scripted-engines"
        self.bin_dir.mkdir(parents=True, exist_ok=True)
        for program in programs:
            wrapper = self.bin_dir / program
            wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{CLI}" {program} "$@"\n')
            wrapper.chmod(0o755)
        self.log = directory / "scripted-engines.log"
        self.log.touch()
        self.state_file = directory / f"scripted-{programs[0]}.json"
        self.state_file.write_text(json.dumps(state))
        self.env = {
            "PATH": f"{self.bin_dir}{os.pathsep}{os.environ['PATH']}",
            "SCRIPTED_ENGINES_LOG": str(self.log),
            state_variable: str(self.state_file),
        }

    def state(self) -> dict:
        return load(self.state_file)

    def calls(self) -> list[Call]:
        return [Call(**json.loads(line)) for line in self.log.read_text().splitlines()]


class ScriptedSlurm(_ScriptedEngine):
    def __init__(self, directory: Path):
        state = {"next_id": 1000, "jobs": [], "nodes": {"node1": "IDLE"}, "kill_wait": 1, "sbatch": {"run": True}}
        super().__init__(directory, ("sbatch", "squeue", "scontrol"), "SCRIPTED_SLURM", state)

    def jobs(self) -> list[dict]:
        return self.state()["jobs"]

    def job(self, job_id: str) -> dict:
        [job] = [job for job in self.jobs() if job["id"] == job_id and not job.get("forgotten")]
        return job

    def submitting(self, **behaviour: object) -> None:
        change(self.state_file, lambda state: state.update(sbatch=behaviour))

    def rewriting_comments(self, comment: str) -> None:
        change(self.state_file, lambda state: state.update(job_submit=comment))

    def set_job(self, job_id: str, **fields: object) -> None:
        change(self.state_file, lambda state: [job.update(fields) for job in state["jobs"] if job["id"] == job_id])

    def set_node(self, node: str, node_state: str) -> None:
        change(self.state_file, lambda state: state["nodes"].update({node: node_state}))

    def set_kill_wait(self, seconds: int) -> None:
        change(self.state_file, lambda state: state.update(kill_wait=seconds))

    def scontrol_failing(self, *questions: str) -> None:
        change(self.state_file, lambda state: state.update(scontrol_fails=list(questions)))

    def add_job(self, **job: object) -> None:
        added = {"state": "RUNNING", "nodes": "node1", "name": "job", "comment": "(null)", "user": "someone", **job}
        change(self.state_file, lambda state: state["jobs"].append({"partition": "main", **added}))

    def forget(self, job_id: str) -> None:
        """The controller no longer knows the job; what runs of it runs on."""
        self.set_job(job_id, forgotten=True)

    def kill(self, job_id: str) -> None:
        """SIGKILL to the process group of each job of that id, forgotten or
        not, while anything of it runs (a group id is never given again while
        a process has it)."""
        killed = []
        for job in self.jobs():
            if job["id"] == job_id and left_running(job):
                try:
                    os.killpg(job["pid"], signal.SIGKILL)
                except ProcessLookupError:
                    pass
                killed.append(job)
        # The kill takes a moment to end them: till then squeue still runs the job.
        assert wait_until(lambda: not any(left_running(job) for job in killed), RUN_SECONDS)

    def stop(self) -> None:
        for job_id in {job["id"] for job in self.jobs()}:
            self.kill(job_id)


# The daemons of the scripted Dockers made in this process: each is stopped
# once its test has ended (conftest.py).
DAEMONS: list[subprocess.Popen] = []


class ScriptedDocker(_ScriptedEngine):
    def __init__(self, directory: Path):
        super().__init__(directory, ("docker",), "SCRIPTED_DOCKER", {"containers": {}, "run": {}})
        self.env["VELDRA_RUNNER_IMAGE"] = "scripted-runner:1"
        # The daemon that runs the containers: no process of a run.
        daemon = subprocess.Popen(
            [sys.executable, str(CLI), "dockerd"],
            env={**os.environ, **self.env},
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            start_new_session=True,
        )
        DAEMONS.append(daemon)

    def running(self, container_id: str) -> None:
        change(self.state_file, lambda state: state["containers"].update({container_id: {"running": True}}))

    def running_as(self, **behaviour: object) -> None:
        change(self.state_file, lambda state: state.update(run=behaviour))

    def answering_as(self, client: str) -> None:
        change(self.state_file, lambda state: state.update(client=client))

    def client_of(self, container_id: str) -> int | None:
        """The process id of the `docker run` that made the container; None
        until the container has started."""
        return self.state()["containers"].get(container_id, {}).get("client")


def stop_daemons() -> None:
    """Ends each daemon started in this process, and its containers."""
    while DAEMONS:
        daemon = DAEMONS.pop()
        daemon.terminate()
        daemon.wait()


def in_use(engine: ScriptedSlurm | ScriptedDocker, monkeypatch, run_mode: str | None = None) -> None:
    """The launcher's runs go to `engine`, in `run_mode` where one is given,
    for the test."""
    for name, value in engine.env.items():
        monkeypatch.setenv(name, value)
    if run_mode is not None:
        monkeypatch.setenv("ORVANE_RUN_MODE", run_mode)


def answers(orv, names: list[str], wait: bool = False) -> list[tuple[str, str]]:
    """The monitor's (status, note) of each of the quick agent's cases."""
    cases = orv.monitor_run(quick_agent.AGENT, quick_agent.SHAPE, names, wait=wait)["cases"]
    return [(case["monitor_run"]["status"], case["monitor_run"]["note"]) for case in cases]


# -- cases recorded as launched ------------------------------------------------------------


def recorded_launched(orv, names: list[str], status: str) -> None:
    """Each case's run recorded as launched, as its launch would."""
    skill = orv.agents[quick_agent.AGENT].get_skill(quick_agent.SHAPE)
    for name in names:
        orv._bind_existing_case_dir(quick_agent.AGENT, skill, name)
        orv._record_workflow_phase(
            quick_agent.AGENT, quick_agent.SHAPE, skill, "run", {"status": status, "note": "launched"}
        )


def single_slurm_jobs(orv, work_dir: Path, names: list[str], slurm: ScriptedSlurm | None) -> None:
    recorded_launched(orv, names, "submitted")
    for index, name in enumerate(names):
        (work_dir / name / "run_job.json").write_text(json.dumps({"slurm_job_id": str(100 + index)}))
        if slurm is not None:
            slurm.add_job(id=str(100 + index))


def single_containers(orv, work_dir: Path, names: list[str], docker: ScriptedDocker | None) -> None:
    recorded_launched(orv, names, "running")
    for index, name in enumerate(names):
        (work_dir / name / "run_container.cid").write_text(f"{index:064x}")
        if docker is not None:
            docker.running(f"{index:064x}")


def one_batch_job(orv, work_dir: Path, names: list[str], slurm: ScriptedSlurm | None) -> None:
    recorded_launched(orv, names, "staged")
    folder = work_dir / "_run_batches" / BATCH
    folder.mkdir(parents=True)
    (folder / "batch_started.json").write_text(json.dumps({"cases": [{"case_name": name} for name in names]}))
    (folder / "run_job.json").write_text(json.dumps({"slurm_job_id": "99"}))
    if slurm is not None:
        slurm.add_job(id="99")
    edit_audit(
        work_dir, lambda audit: [audit["cases"][name]["phases"]["run"].update(batch_name=BATCH) for name in names]
    )
