"""The jobs a skill started, and whether one can still be going.

Every launch leaves a record in its job directory (the case directory, or the
batch folder it submits to Slurm), ``run_job.json``: the process group of a
detached run with the machine, the boot and the pid and time namespaces it
started in and the start time of the group's leader; or the Slurm job: its
id, and for a case's own job also its name and its launch's token, written
before the job is submitted (see ``claims``). A run in a container also has
the id file Docker writes once it has created the container,
``run_container.cid``, in its case directory.

``is_alive`` answers Orvane's question whether the job can still be going
(``are_alive`` for several jobs, asking each engine once for all of them):
True while anything of it may be running, False once nothing of it can be
(the process group is gone, its id leads a process that started at another
time, or the machine booted since; the container is gone; Slurm no longer
runs the job, or its claim was given up), None when nothing here tells (a
process of another machine, or of other pid or time namespaces, whose ids
and start times this process cannot read).
"""

from __future__ import annotations

import json
import os
import shutil
import socket
from pathlib import Path
from typing import NamedTuple

from . import claims, slurm
from .files import write_json
from .names import is_plain_name
from .slurm import GOING, GONE, UNKNOWN, probe

JOB_RECORD = "run_job.json"
CONTAINER_ID_FILE = "run_container.cid"
BOOT_ID = Path("/proc/sys/kernel/random/boot_id")
# The namespaces a process id and a start time belong to, by record key:
# /proc/self/ns/<name> names this process's own, e.g. "pid:[4026531836]".
NAMESPACES = {"pid_namespace": "pid", "time_namespace": "time"}


def boot_id() -> str:
    try:
        return BOOT_ID.read_text().strip()
    except OSError:
        return ""


def namespace(name: str) -> str | None:
    try:
        return os.readlink(f"/proc/self/ns/{name}")
    except OSError:
        return None


def record_process(job_dir: Path, group: int) -> None:
    """The record of a detached run whose process group ``group`` is led by
    the process of that id, which lives as long as the run's script."""
    record = {"host": socket.gethostname(), "boot_id": boot_id(), "pgid": group}
    for key, name in NAMESPACES.items():
        own = namespace(name)
        if own is not None:
            record[key] = own
    started = _stat(group)
    if started is not None:
        record["leader_start_ticks"] = started.start
    write_json(job_dir / JOB_RECORD, record)


def record_slurm_job(job_dir: Path, job_id: str | None, name: str | None = None, token: str | None = None) -> None:
    """The record of a Slurm job: its id; for a case's own job also its
    name and its launch's token, before its id is known (None)."""
    record = {} if job_id is None else {"slurm_job_id": job_id}
    if name is not None and token is not None:
        record.update({claims.NAME_KEY: name, claims.TOKEN_KEY: token})
    write_json(job_dir / JOB_RECORD, record)


def end_launch_before(job_dir: Path) -> None:
    """Before a new launch from ``job_dir``: no job of a launch before it may
    run beside it (see ``slurm.end_launch_before``)."""
    record = _read_record(job_dir)
    slurm.end_launch_before(job_dir, record if isinstance(record, dict) else None)


def forget(job_dir: Path) -> None:
    """Before a new launch from ``job_dir``: the records of the last are no
    longer its."""
    for name in (JOB_RECORD, CONTAINER_ID_FILE):
        (job_dir / name).unlink(missing_ok=True)
    claims.forget(job_dir)


def is_alive(job_dir: Path) -> bool | None:
    return are_alive([job_dir])[0]


def are_alive(job_dirs: list[Path]) -> list[bool | None]:
    """``is_alive`` of each job directory, asking each engine once for all
    the jobs it runs: ``squeue`` once for the Slurm jobs known by id and
    once for those known by name, one ``docker container inspect`` for the
    containers."""
    recorded = [_recorded_job(job_dir) for job_dir in job_dirs]
    containers = [_container_id(job_dir) for job_dir in job_dirs]
    jobs = slurm.answers([job for job in recorded if isinstance(job, slurm.Job)])
    docker = _containers([container for kind, container in containers if kind == "container"])
    answers = []
    for job, (container_kind, container) in zip(recorded, containers):
        told = jobs[job] if isinstance(job, slurm.Job) else job
        held = docker[container] if container_kind == "container" else container
        answers.append(_combined([answer for answer in (told, held) if answer is not None]))
    return answers


def _combined(answers: list[str]) -> bool | None:
    if GOING in answers:
        return True
    if UNKNOWN in answers or not answers:
        return None
    return False


# -- the sources ----------------------------------------------------------------------


def _read_record(job_dir: Path) -> dict | str | None:
    """The job record; None when there is none, UNKNOWN when it cannot be
    read or is no object."""
    try:
        record = json.loads((job_dir / JOB_RECORD).read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        return UNKNOWN
    return record if isinstance(record, dict) else UNKNOWN


def _recorded_job(job_dir: Path) -> slurm.Job | str | None:
    """What the job record says: the Slurm job, for Slurm to tell; else
    GOING, GONE, UNKNOWN, or None for no record."""
    record = _read_record(job_dir)
    if not isinstance(record, dict):
        return record
    job = slurm.job_of(job_dir, record)
    if job is not None:
        return job
    group = record.get("pgid")
    if _is_int(group):
        return _process_group(record, group)
    return UNKNOWN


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


def _process_group(record: dict, group: int) -> str:
    """A group id is never reused while any process still belongs to it, so
    a process that has the id now and started at another time than the
    recorded leader is another one, and the group is gone. Process ids and
    start times are read in this process's own pid and time namespaces: a
    group recorded in others cannot be told here (a record made before they
    were kept is read in this process's own)."""
    host, boot = str(record.get("host")), str(record.get("boot_id"))
    leader_start = record.get("leader_start_ticks")
    leader_start = leader_start if _is_int(leader_start) else None
    if host != socket.gethostname() or group <= 1:
        return UNKNOWN
    now = boot_id()
    if not boot or not now:
        return UNKNOWN
    if boot != now:
        # A boot since ends every process, whatever its namespaces.
        return GONE
    if any(key in record and record[key] != namespace(name) for key, name in NAMESPACES.items()):
        return UNKNOWN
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


def _container_id(job_dir: Path) -> tuple[str, str | None]:
    """The container Docker made for the run: ("container", its id) for
    Docker to tell; else ("answer", UNKNOWN when the id file cannot be read
    or holds no plain name, None when there is none yet)."""
    try:
        container = (job_dir / CONTAINER_ID_FILE).read_text(encoding="utf-8").strip()
    except FileNotFoundError:
        return "answer", None
    except OSError:
        return "answer", UNKNOWN
    # Docker writes the id once the container exists: not yet, or never.
    if not container:
        return "answer", None
    # An id is a name in Docker's paths: anything else is a damaged file.
    return ("container", container) if is_plain_name(container) else ("answer", UNKNOWN)


def _containers(containers: list[str]) -> dict[str, str]:
    """Whether each container still runs, from one ``docker container
    inspect`` for them all. A container Docker no longer has was removed once
    it ended (docker run --rm)."""
    if not containers:
        return {}
    asked = list(dict.fromkeys(containers))
    docker = shutil.which("docker")
    inspect = [docker, "container", "inspect", "--format", "{{.Id}} {{.State.Running}}", *asked]
    done = probe(inspect) if docker else None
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
