"""The jobs a skill started, and whether one can still be going.

Every launch leaves a record in its job directory (the case directory, or the
batch folder it submits to Slurm), ``run_job.json``: the process group of a
detached run with the machine and the boot it started on and the start time
of the group's leader, or the Slurm job id. A run in a container also has
the id file Docker writes once it has created the container,
``run_container.cid``, in its case directory.

``is_alive`` answers Orvane's question whether the job can still be going
(``are_alive`` for several jobs, asking each engine once for all of them):
True while anything of it may be running, False once nothing of it can be
(the process group is gone, its id leads a process that started at another
time, or the machine booted since; the container is gone; Slurm no longer
runs the job), None when nothing here tells.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
from pathlib import Path
from typing import NamedTuple

from .files import write_json

JOB_RECORD = "run_job.json"
CONTAINER_ID_FILE = "run_container.cid"
BOOT_ID = Path("/proc/sys/kernel/random/boot_id")
# A question to an engine that takes longer than this tells nothing.
PROBE_TIMEOUT_SECONDS = 30.0
# Slurm's job states of a job that no longer runs and never will again.
SLURM_ENDED = {"BOOT_FAIL", "CANCELLED", "COMPLETED", "DEADLINE", "FAILED", "NODE_FAIL", "OUT_OF_MEMORY",
               "PREEMPTED", "REVOKED", "SPECIAL_EXIT", "TIMEOUT"}

GOING, GONE, UNKNOWN = "going", "gone", "unknown"


def boot_id() -> str:
    try:
        return BOOT_ID.read_text().strip()
    except OSError:
        return ""


def record_process(job_dir: Path, group: int) -> None:
    """The record of a detached run whose process group ``group`` is led by
    the process of that id, which lives as long as the run's script."""
    record = {"host": socket.gethostname(), "boot_id": boot_id(), "pgid": group}
    started = _stat(group)
    if started is not None:
        record["leader_start_ticks"] = started.start
    write_json(job_dir / JOB_RECORD, record)


def record_slurm_job(job_dir: Path, job_id: str) -> None:
    write_json(job_dir / JOB_RECORD, {"slurm_job_id": job_id})


def forget(job_dir: Path) -> None:
    """Before a new launch from ``job_dir``: the records of the last are no
    longer its."""
    for name in (JOB_RECORD, CONTAINER_ID_FILE):
        (job_dir / name).unlink(missing_ok=True)


def is_alive(job_dir: Path) -> bool | None:
    return are_alive([job_dir])[0]


def are_alive(job_dirs: list[Path]) -> list[bool | None]:
    """``is_alive`` of each job directory, asking each engine once for all
    the jobs it runs: one ``squeue`` for the Slurm jobs, one ``docker
    container inspect`` for the containers."""
    recorded = [_recorded_job(job_dir) for job_dir in job_dirs]
    containers = [_container_id(job_dir) for job_dir in job_dirs]
    slurm = _slurm_jobs([value for kind, value in recorded if kind == "slurm"])
    docker = _containers([container for kind, container in containers if kind == "container"])
    answers = []
    for (kind, value), (container_kind, container) in zip(recorded, containers):
        job = slurm[value] if kind == "slurm" else value
        held = docker[container] if container_kind == "container" else container
        answers.append(_combined([answer for answer in (job, held) if answer is not None]))
    return answers


def _combined(answers: list[str]) -> bool | None:
    if GOING in answers:
        return True
    if UNKNOWN in answers or not answers:
        return None
    return False


# -- the sources ----------------------------------------------------------------------


def _recorded_job(job_dir: Path) -> tuple[str, str | None]:
    """What the job record says: ("slurm", the job's id), for Slurm to tell;
    else ("answer", GOING, GONE, UNKNOWN or None for no record)."""
    try:
        record = json.loads((job_dir / JOB_RECORD).read_text(encoding="utf-8"))
    except FileNotFoundError:
        return "answer", None
    except (OSError, ValueError):
        return "answer", UNKNOWN
    if not isinstance(record, dict):
        return "answer", UNKNOWN
    if isinstance(record.get("slurm_job_id"), str):
        return "slurm", record["slurm_job_id"]
    group = record.get("pgid")
    if _is_int(group):
        started = record.get("leader_start_ticks")
        return "answer", _process_group(str(record.get("host")), str(record.get("boot_id")), group,
                                        started if _is_int(started) else None)
    return "answer", UNKNOWN


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class _Stat(NamedTuple):
    state: str
    group: int
    start: int


def _stat(pid: int | str) -> _Stat | None:
    """State, process group and start time (clock ticks after boot) of a
    process, from /proc/<pid>/stat read past its command name."""
    try:
        stat = Path("/proc", str(pid), "stat").read_text(errors="replace")
    except OSError:
        return None
    fields = stat[stat.rfind(")") + 1:].split()
    try:
        return _Stat(fields[0], int(fields[2]), int(fields[19]))
    except (IndexError, ValueError):
        return None


def _process_group(host: str, boot: str, group: int, leader_start: int | None) -> str:
    """A group id is never reused while any process still belongs to it, so
    a process that has the id now and started at another time than the
    recorded leader is another one, and the group is gone."""
    if host != socket.gethostname() or group <= 1:
        return UNKNOWN
    now = boot_id()
    if not boot or not now:
        return UNKNOWN
    if boot != now:
        return GONE
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return GONE
    except PermissionError:
        pass
    leader = _stat(group)
    if leader is not None:
        if leader_start is not None and leader.start != leader_start:
            return GONE
        if leader.group == group and leader.state != "Z":
            return GOING
    return GOING if _living_member(group) else GONE


def _living_member(group: int) -> bool:
    """Whether a process other than a zombie belongs to ``group``: looked for
    among every process, only once its leader is gone."""
    try:
        pids = [pid for pid in os.listdir("/proc") if pid.isdigit()]
    except OSError:
        return True
    for pid in pids:
        found = _stat(pid)
        if found is not None and found.group == group and found.state != "Z":
            return True
    return False


def _probe(argv: list[str]) -> subprocess.CompletedProcess[str] | None:
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=PROBE_TIMEOUT_SECONDS)
    except (OSError, subprocess.TimeoutExpired):
        return None


def _slurm_jobs(job_ids: list[str]) -> dict[str, str]:
    """Whether Slurm still runs each job, from one ``squeue`` for them all. A
    job the controller no longer lists has ended long ago."""
    if not job_ids:
        return {}
    asked = list(dict.fromkeys(job_ids))
    squeue = shutil.which("squeue")
    done = _probe([squeue, "--noheader", "--jobs", ",".join(asked), "--format", "%i %T"]) if squeue else None
    if done is None:
        return dict.fromkeys(asked, UNKNOWN)
    if done.returncode != 0:
        # One job the controller no longer knows fails the whole question on
        # some versions: each is asked on its own then.
        if "Invalid job id" not in done.stderr:
            return dict.fromkeys(asked, UNKNOWN)
        if len(asked) > 1:
            return {job: _slurm_jobs([job])[job] for job in asked}
        return dict.fromkeys(asked, GONE)
    states: dict[str, list[str]] = {job: [] for job in asked}
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) != 2:
            continue
        # An array task or a part of a heterogeneous job is listed as
        # <job>_<task> or <job>+<part>.
        job = fields[0].split("_", 1)[0].split("+", 1)[0]
        if job in states:
            states[job].append(fields[1])
    return {job: GOING if any(state not in SLURM_ENDED for state in found) else GONE
            for job, found in states.items()}


def _container_id(job_dir: Path) -> tuple[str, str | None]:
    """The container Docker made for the run: ("container", its id) for
    Docker to tell; else ("answer", UNKNOWN when the id file cannot be read,
    None when there is none yet)."""
    try:
        container = (job_dir / CONTAINER_ID_FILE).read_text(encoding="utf-8").strip()
    except FileNotFoundError:
        return "answer", None
    except OSError:
        return "answer", UNKNOWN
    # Docker writes the id once the container exists: not yet, or never.
    return ("container", container) if container else ("answer", None)


def _containers(containers: list[str]) -> dict[str, str]:
    """Whether each container still runs, from one ``docker container
    inspect`` for them all. A container Docker no longer has was removed once
    it ended (docker run --rm)."""
    if not containers:
        return {}
    asked = list(dict.fromkeys(containers))
    docker = shutil.which("docker")
    inspect = [docker, "container", "inspect", "--format", "{{.Id}} {{.State.Running}}", *asked]
    done = _probe(inspect) if docker else None
    if done is None:
        return dict.fromkeys(asked, UNKNOWN)
    running = dict(line.split(None, 1) for line in done.stdout.splitlines() if len(line.split()) == 2)
    answers = {}
    for container in asked:
        # Docker's id file holds the full id; a shorter one names its prefix.
        found = running.get(container)
        if found is None:
            found = next((state for full_id, state in running.items() if full_id.startswith(container)), None)
        if found is not None:
            answers[container] = GOING if found.strip() == "true" else GONE
        else:
            answers[container] = GONE if f"No such container: {container}" in done.stderr else UNKNOWN
    return answers
