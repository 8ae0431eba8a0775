"""The jobs a skill started, and whether one can still be going.

Every launch leaves a record in its job directory (the case directory, or the
batch folder it submits to Slurm), ``run_job.json``: the process group of a
detached run with the machine, the boot and the pid and time namespaces it
started in and the start time of the group's leader (or, where this
process's /proc shows another pid namespace than its own, that its ids
cannot be read truly); or the Slurm job: its name and a token of its
launch that is its comment (for a case's own job its claim's, see
``claims``), written before the job is submitted, and its id once sbatch
has told it; beside it, once the job has begun, the nodes Slurm gave it,
``run_job_nodes.json``, which its run's root keeps (``node_failures``). A
run in a container also has the id file Docker writes once it has created
the container, ``run_container.cid``, in its case directory.

``is_alive`` tells whether the job can still be going (``are_alive`` for
several jobs, asking each engine once for all of them): GOING while anything
of it may be running; GONE once nothing of it can be (its run script left
the completion marker, which names the run that wrote it; the process group
is gone, its id leads a process that started at another time, or the machine
booted since; the container is gone; Slurm no longer runs the job, or its
claim was given up); unknown, saying why, where a job is recorded that
nothing here can tell (a process of another machine, of other pid or time
namespaces, or whose ids could not be read truly; a Slurm job ended while
its node did not answer; an engine that does not answer; a damaged record);
None where no job is recorded.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import time
from pathlib import Path
from typing import NamedTuple

from . import claims, node_failures, slurm
from .containers import CONTAINER_ID, states
from .engines import EngineError
from .files import write_json
from .leftovers import own_proc
from .probes import GOING, GONE, UNKNOWN, Told, is_going, is_gone, unknown
from .run_files import CONTAINER_ID_FILE, FINISHED_MARKER, JOB_NODES_FILE, JOB_RECORD, STATUS_WORD
from .runlog import read_regular

# The key of the record that names the folder it is the record of.
JOB_DIR_KEY = "job_dir"
MAX_CONTAINER_ID_FILE_BYTES = 4096
# How long a launch waits for the job of the launch before it to end.
SETTLE_SECONDS = 30.0
SETTLE_POLL_SECONDS = 0.5
# A record made where this process's /proc showed another pid namespace than
# its own (one made without a /proc of its own): its ids cannot be read.
IDS_UNREADABLE_KEY = "ids_unreadable"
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
    if not own_proc():
        record[IDS_UNREADABLE_KEY] = True
    elif (started := _stat(group)) is not None:
        record["leader_start_ticks"] = started.start
    _write_record(job_dir, record)


def record_slurm_job(
    job_dir: Path, job_id: str | None, name: str, token: str, *, claimed: bool = True, cluster: str = ""
) -> None:
    """The record of a Slurm job: its name and the token that is its
    comment, the token of its launch's claim where ``claimed`` (a case's own
    job), written before it is submitted; its id (None until sbatch has told
    it) and the cluster it was sent to, if the user's settings name one."""
    record = {} if job_id is None else {slurm.JOB_ID_KEY: job_id}
    record.update({claims.NAME_KEY: name, claims.TOKEN_KEY if claimed else slurm.COMMENT_KEY: token})
    if cluster:
        record[slurm.CLUSTER_KEY] = cluster
    _write_record(job_dir, record)


def _write_record(job_dir: Path, record: dict) -> None:
    """The record, with the name of the folder it is the record of: a case
    made as a copy of its prerequisite's folder carries that case's record
    along, which names another folder's job."""
    write_json(job_dir / JOB_RECORD, {**record, JOB_DIR_KEY: job_dir.name})


def end_launch_before(job_dir: Path) -> None:
    """Before a new launch from ``job_dir``: no job of a launch before it may
    run beside it. Every claim no job has taken is given up, so that a job
    Slurm takes late never runs. A job of the last launch that may still run
    is waited for a while (by now the launch has removed the marker that told
    its run done, and a job whose script has left it still ends, or is listed
    by Slurm, for a moment), and an EngineError naming it is raised when it
    still runs then. Where nothing tells, the launch goes on: only a run that
    has ended, or a user who knows it has, launches the case again."""
    slurm.give_up_pending_claims(job_dir)
    deadline = time.monotonic() + SETTLE_SECONDS
    while is_going(is_alive(job_dir)):
        if time.monotonic() >= deadline:
            raise _still_runs(job_dir)
        time.sleep(SETTLE_POLL_SECONDS)


def _still_runs(job_dir: Path) -> EngineError:
    record = _read_record(job_dir)
    if isinstance(record, dict) and isinstance(slurm.job_of(job_dir, record), slurm.Job):
        return slurm.still_runs(job_dir, record)
    return EngineError(
        f"The run of the last launch of {job_dir.name} still runs (its {JOB_RECORD} or {CONTAINER_ID_FILE} says so), "
        "and a case never runs twice at once: launch it again once it has ended."
    )


def forget(job_dir: Path) -> None:
    """Before a new launch from ``job_dir``: the records of the last are no
    longer its."""
    for name in (JOB_RECORD, JOB_NODES_FILE, CONTAINER_ID_FILE, node_failures.NOTE):
        (job_dir / name).unlink(missing_ok=True)
    claims.forget(job_dir)


def is_alive(job_dir: Path) -> Told | None:
    return are_alive([job_dir])[0]


def are_alive(job_dirs: list[Path]) -> list[Told | None]:
    """``is_alive`` of each job directory, asking each engine once for all
    the jobs it runs: ``squeue`` once for the Slurm jobs known by id and
    once for those known by name, one ``docker container inspect`` for the
    containers. A job whose run left its marker is asked about nowhere."""
    going_on = [job_dir for job_dir in job_dirs if not _finished(job_dir)]
    told = dict(zip(going_on, _asked(going_on)))
    return [told.get(job_dir, GONE) for job_dir in job_dirs]


def _asked(job_dirs: list[Path]) -> list[Told | None]:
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


def _combined(answers: list[Told]) -> Told | None:
    """The first going answer, else the first unknown, else the first gone
    (each with what its engine said)."""
    for kind in (is_going, lambda answer: answer.state == UNKNOWN, is_gone):
        found = [answer for answer in answers if kind(answer)]
        if found:
            return found[0]
    return None


# -- the sources ----------------------------------------------------------------------


def _read_record(job_dir: Path) -> dict | Told | None:
    """The job record; None when there is none, why not when it cannot be
    read or is no object."""
    try:
        record = json.loads((job_dir / JOB_RECORD).read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        return unknown(f"its {JOB_RECORD} cannot be read: {getattr(error, 'strerror', None) or error}")
    if not isinstance(record, dict):
        return unknown(f"its {JOB_RECORD} is no JSON object")
    # Another folder's record, copied along with it, is none of this one's
    # (one written before records named their folder counts as its own).
    return None if record.get(JOB_DIR_KEY, job_dir.name) != job_dir.name else record


def _finished(job_dir: Path) -> bool:
    """Whether the run script of the job recorded there left its completion
    marker: the marker names the script's process (the leader of its group),
    its claim's token or its container. The script writes it as its last act,
    once everything it started has ended; a marker the user wrote by hand
    names none of them."""
    try:
        data, _ = read_regular(job_dir / FINISHED_MARKER, 4096)
    except OSError:
        return False
    words = set(data.decode("utf-8", errors="replace").split())
    record = _read_record(job_dir)
    own = [record.get(key) for key in ("pgid", claims.TOKEN_KEY)] if isinstance(record, dict) else []
    container = _container_id(job_dir)
    if container[0] == "container":
        own.append(container[1])
    return any(str(name) in words for name in own if isinstance(name, (int, str)) and not isinstance(name, bool))


def exit_status(job_dir: Path) -> int | None:
    """The exit status the run's completion marker holds (its word
    ``status=N``), or None where it holds none (one written before the
    status was kept) or cannot be read."""
    try:
        data, _ = read_regular(job_dir / FINISHED_MARKER, 4096)
    except OSError:
        return None
    for word in data.decode("utf-8", errors="replace").split():
        status = word.removeprefix(STATUS_WORD)
        if status != word and status.isdigit() and len(status) <= 3:
            return int(status)
    return None


def _recorded_job(job_dir: Path) -> slurm.Job | Told | None:
    """What the job record says: the Slurm job, for Slurm to tell; else
    GOING, GONE, why it cannot be told (unknown), or None for no record."""
    record = _read_record(job_dir)
    if not isinstance(record, dict):
        return record
    job = slurm.job_of(job_dir, record)
    if job is not None:
        return job
    group = record.get("pgid")
    if _is_int(group):
        return _process_group(record, group)
    return unknown(f"its {JOB_RECORD} names no job this skill knows")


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
    fields = stat[stat.rfind(")") + 1 :].split()
    try:
        return _Stat(fields[0], int(fields[2]), int(fields[19]))
    except (IndexError, ValueError):
        return None


def runs_as(pid: int, name: str) -> bool:
    """Whether process ``pid`` is there, not a zombie, and runs the command
    ``name`` (any, for an empty name), as this process's /proc tells."""
    found = _stat(pid)
    if found is None or found.state == "Z":
        return False
    try:
        return not name or Path("/proc", str(pid), "comm").read_text(errors="replace").rstrip("\n") == name
    except OSError:
        return False


def _process_group(record: dict, group: int) -> Told:
    """A group id is never reused while any process still belongs to it, so
    a process that has the id now and started at another time than the
    recorded leader is another one, and the group is gone. Process ids and
    start times are read in this process's own pid and time namespaces: a
    group recorded in others cannot be told here (a record made before they
    were kept is read in this process's own)."""
    where = _where_it_ran(record)
    if where is not None:
        return where
    if group <= 1:
        return unknown(f"its {JOB_RECORD} names process group {group}, which no run leads")
    leader_start = record.get("leader_start_ticks")
    return _group_state(group, leader_start if _is_int(leader_start) else None)


def _where_it_ran(record: dict) -> Told | None:
    """GONE for a group of an earlier boot of this machine, why not where its
    ids cannot be read here, None where they can."""
    host = str(record.get("host"))
    if host != socket.gethostname():
        return unknown(f"it was started on another machine, {host}")
    boot, now = str(record.get("boot_id") or ""), boot_id()
    if not boot or not now:
        return unknown("the boot of this machine it was started in cannot be told")
    if boot != now:
        # A boot since ends every process, whatever its namespaces.
        return GONE
    for key, name in NAMESPACES.items():
        if key in record and record[key] != namespace(name):
            return unknown(
                f"it was started in another {name} namespace, whose process ids and start times this "
                "process cannot read"
            )
    if record.get(IDS_UNREADABLE_KEY) is True:
        return unknown(
            "it was started where /proc showed another pid namespace than its own, so its process ids "
            "were not read truly"
        )
    if not own_proc():
        return unknown("this process's /proc shows another pid namespace than its own")
    return None


def _group_state(group: int, leader_start: int | None) -> Told:
    """Whether the group, on this boot and read in its own namespaces, still
    has a process: its leader's first, any other only once it is gone."""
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


def _container_id(job_dir: Path) -> tuple[str, str | Told | None]:
    """The container Docker made for the run: ("container", its id) for
    Docker to tell; else ("answer", why not when the id file cannot be read
    or holds no container id, None when there is none yet)."""
    try:
        data, whole = read_regular(job_dir / CONTAINER_ID_FILE, MAX_CONTAINER_ID_FILE_BYTES)
    except FileNotFoundError:
        return "answer", None
    except OSError as error:
        return "answer", unknown(f"its {CONTAINER_ID_FILE} cannot be read: {error.strerror or error}")
    container = data.decode("utf-8", errors="replace").strip()
    # Docker writes the id once the container exists: not yet, or never.
    if not container:
        return "answer", None
    # The case directory is the container's to write in: what the file holds
    # is an id only in an id's form, and never reaches Docker otherwise.
    if not whole or not CONTAINER_ID.fullmatch(container):
        return "answer", unknown(
            f"its {CONTAINER_ID_FILE} holds no container id (`docker ps --no-trunc` lists the containers that run)"
        )
    return "container", container


def _containers(containers: list[str]) -> dict[str, Told]:
    """Whether each container still runs, asking Docker once for them all
    (``containers.states``)."""
    if not containers:
        return {}
    asked = list(dict.fromkeys(containers))
    docker = shutil.which("docker")
    if docker is None:
        return dict.fromkeys(asked, unknown("`docker` is not on PATH"))
    return states(docker, asked)
