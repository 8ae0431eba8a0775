"""Scripted engines for tests without the real ones: a Slurm cluster and a
Docker daemon whose clients, first on PATH (tests/scripted_engines_cli.py),
answer as the real ones do, from a state the test sets:

    slurm = ScriptedSlurm(directory)   # node1 IDLE, KillWait 1 s; sbatch runs the job's script
    slurm.env                          # PATH and SCRIPTED_SLURM, for the launcher's process
    slurm.submitting(run=False)        # what the next sbatch does (see the CLI module)
    slurm.job(job_id)                  # a job as the cluster holds it
    slurm.add_job(id=..., ...)         # a job someone else submitted
    slurm.set_job(job_id, state="NODE_FAIL")
    slurm.set_node("node1", "DOWN+NOT_RESPONDING")
    slurm.forget(job_id)               # the controller no longer lists the job
    slurm.kill(job_id)                 # the job's processes killed outright
    slurm.stop()                       # every job's processes killed, at the test's end

and ScriptedDocker, below.
"""

from __future__ import annotations

import fcntl
import json
import os
import signal
import sys
from collections.abc import Callable
from pathlib import Path

from tests.scripted_engines_cli import left_running
from tests.travenor import quick_agent

CLI = Path(__file__).with_name("scripted_engines_cli.py")
PROGRAMS = ("sbatch", "squeue", "scontrol")


class _ScriptedEngine:
    """An engine's state: a JSON file, changed under the lock its clients take."""

    state_file: Path

    def _change(self, change: Callable[[dict], None]) -> None:
        with open(f"{self.state_file}.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            state = json.loads(self.state_file.read_text())
            change(state)
            self.state_file.write_text(json.dumps(state))


class ScriptedSlurm(_ScriptedEngine):
    def __init__(self, directory: Path):
        bin_dir = directory / "scripted-slurm"
        bin_dir.mkdir(parents=True)
        for program in PROGRAMS:
            wrapper = bin_dir / program
            wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{CLI}" {program} "$@"\n')
            wrapper.chmod(0o755)
        self.state_file = directory / "scripted-slurm.json"
        self.state_file.write_text(
            json.dumps(
                {"next_id": 1000, "jobs": [], "nodes": {"node1": "IDLE"}, "kill_wait": 1, "sbatch": {"run": True}}
            )
        )
        self.env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "SCRIPTED_SLURM": str(self.state_file)}

    def jobs(self) -> list[dict]:
        return json.loads(self.state_file.read_text())["jobs"]

    def job(self, job_id: str) -> dict:
        [job] = [job for job in self.jobs() if job["id"] == job_id and not job.get("forgotten")]
        return job

    def submitting(self, **behaviour: object) -> None:
        self._change(lambda state: state.update(sbatch=behaviour))

    def set_job(self, job_id: str, **fields: object) -> None:
        self._change(lambda state: [job.update(fields) for job in state["jobs"] if job["id"] == job_id])

    def set_node(self, node: str, node_state: str) -> None:
        self._change(lambda state: state["nodes"].update({node: node_state}))

    def add_job(self, **job: object) -> None:
        self._change(lambda state: state["jobs"].append({"state": "RUNNING", "nodes": "node1", **job}))

    def forget(self, job_id: str) -> None:
        """The controller no longer knows the job; what runs of it runs on."""
        self._change(lambda state: [job.update(forgotten=True) for job in state["jobs"] if job["id"] == job_id])

    def kill(self, job_id: str) -> None:
        """SIGKILL to the process group of each job of that id, forgotten or
        not, while anything of it runs (a group id is never given again while
        a process has it)."""
        for job in self.jobs():
            if job["id"] == job_id and left_running(job):
                try:
                    os.killpg(job["pid"], signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def stop(self) -> None:
        for job_id in {job["id"] for job in self.jobs()}:
            self.kill(job_id)


class ScriptedDocker(_ScriptedEngine):
    """A scripted Docker daemon behind a `docker` client first on PATH:

    docker = ScriptedDocker(directory)   # no container runs
    docker.env                           # PATH, SCRIPTED_DOCKER and the runner image's name
    docker.running(container_id)         # a container that runs
    docker.running_containers()          # the ids of those that run
    docker.running_as(cid="...")         # what the next `docker run` does (see the CLI module)
    """

    def __init__(self, directory: Path):
        bin_dir = directory / "scripted-docker"
        bin_dir.mkdir(parents=True)
        wrapper = bin_dir / "docker"
        wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{CLI}" docker "$@"\n')
        wrapper.chmod(0o755)
        self.state_file = directory / "scripted-docker.json"
        self.state_file.write_text(json.dumps({"containers": {}, "run": {}}))
        self.env = {
            "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
            "SCRIPTED_DOCKER": str(self.state_file),
            "VELDRA_RUNNER_IMAGE": "scripted-runner:1",
        }

    def running(self, container_id: str) -> None:
        self._change(lambda state: state["containers"].update({container_id: True}))

    def running_containers(self) -> list[str]:
        return [full for full, running in json.loads(self.state_file.read_text())["containers"].items() if running]

    def running_as(self, **behaviour: object) -> None:
        self._change(lambda state: state.update(run=behaviour))


def in_use(engine: ScriptedSlurm | ScriptedDocker, monkeypatch, run_mode: str) -> None:
    """The launcher's runs go to `engine`, in `run_mode`, for the test."""
    for name, value in engine.env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("ORVANE_RUN_MODE", run_mode)


def answers(orv, names: list[str], wait: bool = False) -> list[tuple[str, str]]:
    """The monitor's (status, note) of each of the quick agent's cases."""
    cases = orv.monitor_run(quick_agent.AGENT, quick_agent.SHAPE, names, wait=wait)["cases"]
    return [(case["monitor_run"]["status"], case["monitor_run"]["note"]) for case in cases]
