"""A Slurm job that Slurm ended because a node of it stopped answering
(NODE_FAIL), and whether its run may still go on there.

What stopped answering is the node's slurmd, which is what stops a job's
processes: the run goes on unseen. Slurm stops what is left of the job once
the node answers again (its slurmd registers and is told that the job has
ended): its processes get SIGTERM, and SIGKILL after the cluster's KillWait.
So the job counts as going on until every node it ran on answers again (a
node that is neither down nor unanswering; one that booted again ran
nothing since), and from the first look that finds them so, for KillWait and
a margin more.

The job's nodes and that first sight are noted in its job directory
(``NOTE``): the controller forgets a job a while after it ended
(MinJobAge), and a job it no longer lists would count as one long ended,
while its node may still be down.
"""

from __future__ import annotations

import json
import math
import re
import shutil
import time
from pathlib import Path
from typing import NamedTuple

from .engines import slurm_environment
from .files import write_json
from .probes import GONE, Told, failed, probe, unknown
from .runlog import read_regular

NOTE = "run_node_failure.json"
# Past the cluster's KillWait, what Slurm may take to reach the node's job.
STOP_MARGIN_SECONDS = 10.0
# Slurm's own KillWait where the cluster's cannot be read.
DEFAULT_KILL_WAIT_SECONDS = 30.0
# A node's state is its base state and its flags, e.g. "DOWN+NOT_RESPONDING":
# those of a node that has not answered again since.
NOT_BACK = {"DOWN", "UNKNOWN", "FUTURE", "NOT_RESPONDING"}
# A node list as Slurm writes one, e.g. "vm" or "node[01-04],gpu7".
NODE_LIST = re.compile(r"[\w.\-\[\],]+")
MAX_NOTE_BYTES = 4096


class Failure(NamedTuple):
    """A job Slurm ended NODE_FAIL: its id, its nodes, and when a look first
    found every one of them answering again (None for not yet)."""

    job_id: str
    nodes: str
    back_at: float | None = None


def told(job_dir: Path, job_id: str | None, token: str | None, cluster: str, seen: Failure | None) -> Told:
    """GONE when nothing of the job recorded in ``job_dir`` (known by its id,
    else by its comment ``token``) can still run after a node failure, else
    why it cannot be told. ``seen``: the failure Slurm lists for it now, or
    None where it lists none (the job ended otherwise, or was forgotten)."""
    noted = _read(job_dir, job_id, token)
    if seen is None:
        if noted is None:
            return GONE
        seen = noted
    elif noted is not None and noted.job_id == seen.job_id:
        seen = seen._replace(back_at=noted.back_at)
    if not NODE_LIST.fullmatch(seen.nodes):
        return unknown(f"Slurm ended its job {seen.job_id} NODE_FAIL, on nodes it names `{seen.nodes[:100]}`")
    ended = f"Slurm ended its job {seen.job_id} as its node {seen.nodes} stopped answering (NODE_FAIL)"
    back = _answering(seen.nodes, cluster)
    if isinstance(back, Told):
        return unknown(f"{ended}, and whether it answers again cannot be told: {back.reason}")
    if not back:
        unnoted = _note(job_dir, token, seen._replace(back_at=None), noted)
        return unknown(
            f"{ended}, and the run may go on there until {seen.nodes} answers again: start its slurmd again, or "
            f"reboot it (`scontrol show node {seen.nodes}` tells its state){unnoted}"
        )
    if seen.back_at is None:
        seen = seen._replace(back_at=time.time())
        unnoted = _note(job_dir, token, seen, noted)
        if unnoted:
            return unknown(f"{ended}; {seen.nodes} answers again{unnoted}")
    kill_wait = _kill_wait(cluster)
    if time.time() >= seen.back_at + kill_wait + STOP_MARGIN_SECONDS:
        return GONE
    return unknown(
        f"{ended}; {seen.nodes} answers again, and Slurm stops what is left of the job there within {kill_wait:g} s"
    )


def _read(job_dir: Path, job_id: str | None, token: str | None) -> Failure | None:
    """The note of this very job: by its id, else by its token."""
    try:
        data, whole = read_regular(job_dir / NOTE, MAX_NOTE_BYTES)
        note = json.loads(data.decode("utf-8")) if whole else None
    except (OSError, ValueError):
        return None
    if not isinstance(note, dict):
        return None
    noted_id, nodes, back_at = note.get("slurm_job_id"), note.get("nodes"), note.get("back_at")
    if not (isinstance(noted_id, str) and isinstance(nodes, str)):
        return None
    if noted_id != job_id and (token is None or note.get("token") != token):
        return None
    return Failure(noted_id, nodes, back_at if _seen_time(back_at) else None)


def _seen_time(value: object) -> bool:
    """Whether a noted ``back_at`` is a time a look can have seen: a number
    of seconds, not later than now. Any other (true, NaN, one far ahead) is
    as none: the wait is counted from the next look, never cut short, nor
    put off for ever."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    return math.isfinite(value) and value <= time.time()


def _note(job_dir: Path, token: str | None, failure: Failure, noted: Failure | None) -> str:
    """Notes the failure, unless the note says so already; empty when it is
    noted, else why not, as the end of an answer."""
    if failure == noted:
        return ""
    note = {"slurm_job_id": failure.job_id, "token": token, "nodes": failure.nodes, "back_at": failure.back_at}
    try:
        write_json(job_dir / NOTE, note)
    except OSError as error:
        return f"; what was seen of it cannot be noted in {job_dir.name}: {error.strerror or error}"
    return ""


def _scontrol(cluster: str, *question: str):
    scontrol = shutil.which("scontrol")
    if scontrol is None:
        return unknown("`scontrol` is not on PATH")
    clusters = ["--clusters", cluster] if cluster else []
    return probe([scontrol, *clusters, "--oneliner", *question], env=slurm_environment())


def _answering(nodes: str, cluster: str) -> bool | Told:
    """Whether every node of ``nodes`` answers again."""
    done = _scontrol(cluster, "show", "node", "--", nodes)
    if isinstance(done, Told):
        return done
    if done.returncode != 0:
        return failed(done)
    states = [found[1] for line in done.stdout.splitlines() if (found := re.search(r"(?:^|\s)State=(\S+)", line))]
    if not states:
        return unknown(f"`scontrol` tells no state of {nodes}")
    return not any(NOT_BACK & set(state.split("+")) for state in states)


def _kill_wait(cluster: str) -> float:
    """How long Slurm gives a job's processes between SIGTERM and SIGKILL."""
    done = _scontrol(cluster, "show", "config")
    if isinstance(done, Told) or done.returncode != 0:
        return DEFAULT_KILL_WAIT_SECONDS
    found = re.search(r"^KillWait\s*=\s*(\d+)", done.stdout, re.MULTILINE)
    return float(found[1]) if found else DEFAULT_KILL_WAIT_SECONDS
