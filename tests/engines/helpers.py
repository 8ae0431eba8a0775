"""Helpers of the engine tests: configuring stand-in cases, and asking the
engines what they did."""

from __future__ import annotations

import re
import shlex
import subprocess
import time
from typing import Any

from tests.helpers import holding_run_lock, runs_at_once

AIRFOIL, MESH, CFD = "airfoil", "generate-cfd-mesh", "run-cfd-simulation"


def configure(orv, skill: str, *cases: dict[str, Any]) -> list[str]:
    """Configures one case per {"inputs": ..., ...} of the airfoil skill."""
    return [case["case_name"] for case in orv.set_skill_inputs(AIRFOIL, skill, list(cases))["cases"]]


def meshes(orv, *nacas: str) -> list[str]:
    return configure(orv, MESH, *({"inputs": {"naca": naca}} for naca in nacas))


def statuses(result: dict, phase: str = "monitor_run") -> list[str]:
    return [case[phase]["status"] for case in result["cases"]]


def container_actions(image: str, since: float) -> list[str]:
    """What happened to containers of `image` from `since` until now, as
    Docker's event actions in order ("create", "start", "die", "destroy")."""
    done = subprocess.run(
        ["docker", "events", "--since", f"{since:.3f}", "--until", f"{time.time():.3f}",
         "--filter", "type=container", "--filter", f"image={image}", "--format", "{{.Action}}"],
        capture_output=True, text=True, timeout=60, check=True,
    )  # fmt: skip
    return done.stdout.split()


def slurm_job(job_id: str) -> dict[str, str]:
    """Slurm's record of one job (`scontrol show job`), field by field."""
    line = subprocess.run(
        ["scontrol", "--oneliner", "show", "job", job_id], capture_output=True, text=True, timeout=60, check=True
    ).stdout.strip()
    return dict(re.findall(r"([\w:]+)=(.*?)(?= [\w:]+=|$)", line))


def ended_slurm_job(job_id: str, seconds: float = 60.0) -> dict[str, str]:
    """Slurm's record of a job once it has ended: the run scripts leave their
    markers just before they exit, so a monitored job may still be running."""
    deadline = time.monotonic() + seconds
    job = slurm_job(job_id)
    while job["JobState"] in ("PENDING", "CONFIGURING", "RUNNING", "COMPLETING") and time.monotonic() < deadline:
        time.sleep(0.1)
        job = slurm_job(job_id)
    return job


def job_ids(directory) -> list[str]:
    """Ids of the Slurm jobs that wrote their output file into `directory`."""
    return sorted(m.group(1) for p in directory.iterdir() if (m := re.fullmatch(r"slurm-(\d+)\.out", p.name)))


# A first command that keeps a case's run going until the test writes
# `release` into the case directory (inside a container as on the host); a
# `die` file there kills the run's script at once, with no chance to leave
# its completion marker, as a node that fails would.
# `die` kills the run's root (the commands' shell's parent) outright: the
# run ends with no marker, as a run killed with its machine does.
HOLD_UNTIL_RELEASED = 'while [ ! -e release ]; do [ ! -e die ] || kill -KILL "$PPID"; sleep 0.1; done'
LOST_NOTE = "The run ended without leaving `run_finished.pid`: it was killed, or the machine restarted."


def never_begun_after_scancel(job_id: str) -> str:
    """The note (a pattern) of a case that its batch's job, cancelled by
    `scancel`, never began: why, in Slurm's words."""
    return (
        r"The run never began: its batch's job ended before its turn "
        rf"\(SIGTERM: \*\*\* JOB {job_id} ON .* CANCELLED AT .* \*\*\*\)\."
    )


def hold_runs(orv, monkeypatch) -> None:
    """The mesh skill's runs wait for their case's `release` file first,
    holding their case's run lock (tests/helpers.py: holding_run_lock)."""
    skill = orv.agents[AIRFOIL].get_skill(MESH)
    commands = type(skill).build_run_commands
    monkeypatch.setattr(
        skill, "build_run_commands", lambda: holding_run_lock([HOLD_UNTIL_RELEASED, *commands(skill)]), raising=False
    )


def launch_state(orv, name: str) -> str:
    return orv._launch_states(AIRFOIL, MESH, [name])[name]["state"]


# A solver that runs until its case directory holds `release` and takes
# WIND_DOWN_SECONDS (or `wind_down`) to stop once asked to (SIGTERM), as one
# that writes a last checkpoint does. Each run logs when it starts, when it is
# asked to stop and when it ends into the case's SOLVER_LOG.
SOLVER_LOG = "solver_runs.log"
WIND_DOWN_SECONDS = 3


def solver_script(wind_down: float = WIND_DOWN_SECONDS) -> str:
    return f"""#!/bin/bash
stamp() {{ echo "$1 $(date +%s.%N)" >> {SOLVER_LOG}; }}
trap 'stamp stopping; sleep {wind_down}; stamp end; exit 143' TERM
stamp start
while [ ! -e release ]; do sleep 0.1 & wait $!; done
stamp end
"""


SOLVER = solver_script()


def solver_first(orv, monkeypatch, solver: str) -> None:
    """The mesh skill's runs run the `solver` script's text first, holding
    their case's run lock (tests/helpers.py: holding_run_lock); in a
    container as on the host."""
    skill = orv.agents[AIRFOIL].get_skill(MESH)
    commands = type(skill).build_run_commands
    run_solver = f"bash -c {shlex.quote(solver)}"
    monkeypatch.setattr(
        skill, "build_run_commands", lambda: holding_run_lock([run_solver, *commands(skill)]), raising=False
    )


def solver_events(case) -> list[str]:
    """What the solver runs of a case logged, in order: "start", "stopping", "end"."""
    log = case / SOLVER_LOG
    return [line.split()[0] for line in log.read_text().splitlines()] if log.exists() else []


def assert_solver_runs_apart(case) -> int:
    """Each run of the case's solver ended before the next began, by the
    times they logged, and no run began while another held the case's run
    lock (a run killed outright, or while it stopped, logs no end: the lock
    tells); how many ran."""
    assert runs_at_once(case) == 0
    lines = [line.split() for line in (case / SOLVER_LOG).read_text().splitlines()]
    times = [float(stamp) for _, stamp in lines]
    assert times == sorted(times), lines
    runs = " ".join(event for event, _ in lines).replace("start stopping end", "run").replace("start end", "run")
    runs = runs.replace("start stopping", "run").replace("start", "run")
    assert set(runs.split()) == {"run"}, lines
    return len(runs.split())


def followed_to_pass(orv, names: list[str], launches: int = 3) -> list[str]:
    """Follows the monitor's answers: a case it fails is launched again, at
    most `launches` times; the statuses it gave on the way."""
    seen = []
    for _ in range(launches + 1):
        found = statuses(orv.monitor_run(AIRFOIL, MESH, names, wait=True))
        seen.append(found)
        failed = [name for name, status in zip(names, found) if status == "fail"]
        assert set(found) <= {"pass", "fail"}, seen
        if not failed:
            return seen
        orv.run(AIRFOIL, MESH, failed)
    raise AssertionError(f"no pass after {launches} launches: {seen}")
