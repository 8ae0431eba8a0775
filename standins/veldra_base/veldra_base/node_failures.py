"""A Slurm job that Slurm ended because a node of it stopped answering
(NODE_FAIL), or that it no longer lists while a node it ran on does not
answer, and whether its run may still go on there.

What stopped answering is the node's slurmd, which is what stops a job's
processes: the run goes on unseen. Slurm stops what is left of the job once
the node answers again (its slurmd registers and is told that the job has
ended): its processes get SIGTERM, and SIGKILL after the cluster's KillWait.
So the job counts as going on until every node it ran on answers again
(Slurm no longer flags it as not responding, whatever its state: one an
administrator has still to resume stays DOWN, and ran nothing since), and
from the first look that finds them so, for KillWait and a margin more.
KillWait is only ever Slurm's own: while it cannot be read, the job counts
as going on.

The job's nodes and that first sight are noted in its job directory
(``NOTE``): the controller forgets a job a while after it ended
(MinJobAge), and a job it no longer lists would count as one long ended,
while its node may still be down. A job forgotten before any look found it
ended so still has the nodes its run's root kept where it started
(``JOB_NODES_FILE``): where they do not answer, it is held as well.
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
from .run_files import JOB_NODES_FILE
from .runlog import read_regular

NOTE = "run_node_failure.json"
# Past the cluster's KillWait, what Slurm may take to reach the node's job.
STOP_MARGIN_SECONDS = 10.0
# A node list as Slurm writes one, e.g. "vm" or "node[01-04],gpu7".
NODE_LIST = re.compile(r"[\w.\-\[\],]{1,1000}")
# A job id as Slurm gives it.
JOB_ID = re.compile(r"[0-9]{1,10}")
# A node's state as scontrol prints it: its base state and flags joined by
# "+", its not answering the flag NOT_RESPONDING (e.g. "DOWN+NOT_RESPONDING",
# Slurm 21.08 on), or a "*" after its state (e.g. "DOWN*", "IDLE*", up to
# 20.11; sinfo's "down*" alike). One in these base states has not been heard
# from since the controller started, or is not in touch with it yet.
NOT_RESPONDING, NOT_RESPONDING_SIGN = "NOT_RESPONDING", "*"
UNHEARD = {"UNKNOWN", "FUTURE"}
MAX_NOTE_BYTES = 4096


class Failure(NamedTuple):
    """A job Slurm ended NODE_FAIL, or no longer lists (``unlisted``) while
    the nodes its run kept do not answer: its id, its nodes, and when a look
    first found every one of them answering again (None for not yet)."""

    job_id: str
    nodes: str
    back_at: float | None = None
    unlisted: bool = False

    def ended(self) -> str:
        if self.unlisted:
            return f"Slurm no longer lists its job {self.job_id}, which ran on {self.nodes}"
        return f"Slurm ended its job {self.job_id} as its node {self.nodes} stopped answering (NODE_FAIL)"


def told(
    job_dir: Path, job_id: str | None, token: str | None, cluster: str, seen: Failure | None, forgotten: bool
) -> Told:
    """GONE when nothing of the job recorded in ``job_dir`` (known by its id,
    else by its comment ``token``) can still run after a node failure, else
    why it cannot be told. ``seen``: the failure Slurm lists for it now, or
    None where it lists none (the job ended otherwise, or, ``forgotten``,
    Slurm lists no job of it at all)."""
    noted = _read(job_dir, job_id, token)
    if seen is None and noted is None:
        return _unlisted(job_dir, job_id, token, cluster) if forgotten else GONE
    if seen is None:
        seen = noted
    elif noted is not None and noted.job_id == seen.job_id:
        seen = seen._replace(back_at=noted.back_at)
    if not NODE_LIST.fullmatch(seen.nodes):
        return unknown(f"Slurm ended its job {seen.job_id} NODE_FAIL, on nodes it names `{seen.nodes[:100]}`")
    return _held(job_dir, token, cluster, seen, noted, _answering(seen.nodes, cluster))


def _unlisted(job_dir: Path, job_id: str | None, token: str | None, cluster: str) -> Told:
    """A job Slurm no longer lists, and no look saw fail: GONE, unless the
    nodes its run kept do not answer, or whether they do cannot be told."""
    kept = _kept(job_dir, job_id)
    if kept is None:
        return GONE
    back = _answering(kept.nodes, cluster)
    return GONE if back is True else _held(job_dir, token, cluster, kept, None, back)


def _held(
    job_dir: Path, token: str | None, cluster: str, seen: Failure, noted: Failure | None, back: bool | Told
) -> Told:
    """GONE once KillWait and the margin have passed since ``seen``'s nodes
    were first found answering again (``back``: whether they answer now);
    else why not, noted as seen."""
    ended = seen.ended()
    if isinstance(back, Told):
        unnoted = _note(job_dir, token, seen, noted)
        return unknown(f"{ended}, and whether it answers again cannot be told: {back.reason}{unnoted}")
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
    if isinstance(kill_wait, Told):
        return unknown(
            f"{ended}; {seen.nodes} answers again, and how long Slurm gives what is left of the job there to stop "
            f"(its KillWait) cannot be told: {kill_wait.reason}"
        )
    if time.time() >= seen.back_at + kill_wait + STOP_MARGIN_SECONDS:
        return GONE
    return unknown(
        f"{ended}; {seen.nodes} answers again, and Slurm stops what is left of the job there within {kill_wait:g} s"
    )


def _kept(job_dir: Path, job_id: str | None) -> Failure | None:
    """The nodes the run of this very job kept where it started (any job's
    of the folder where its id was never told: the folder's records are
    new at each launch, and a wrong one only holds the case longer)."""
    kept = _read_json(job_dir / JOB_NODES_FILE)
    if not isinstance(kept, dict):
        return None
    kept_id, nodes = kept.get("slurm_job_id"), kept.get("nodes")
    if not (isinstance(kept_id, str) and JOB_ID.fullmatch(kept_id) and isinstance(nodes, str)):
        return None
    if not NODE_LIST.fullmatch(nodes) or job_id not in (None, kept_id):
        return None
    return Failure(kept_id, nodes, unlisted=True)


def _read_json(path: Path) -> object:
    try:
        data, whole = read_regular(path, MAX_NOTE_BYTES)
        return json.loads(data.decode("utf-8")) if whole else None
    except (OSError, ValueError):
        return None


def _read(job_dir: Path, job_id: str | None, token: str | None) -> Failure | None:
    """The note of this very job: by its id, else by its token."""
    note = _read_json(job_dir / NOTE)
    if not isinstance(note, dict):
        return None
    noted_id, nodes, back_at = note.get("slurm_job_id"), note.get("nodes"), note.get("back_at")
    if not (isinstance(noted_id, str) and isinstance(nodes, str)):
        return None
    if noted_id != job_id and (token is None or note.get("token") != token):
        return None
    return Failure(noted_id, nodes, back_at if _seen_time(back_at) else None, note.get("unlisted") is True)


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
    if failure.unlisted:
        note["unlisted"] = True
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
    return all(map(_responds, states))


def _responds(state: str) -> bool:
    words = state.upper().split("+")
    return NOT_RESPONDING_SIGN not in state and NOT_RESPONDING not in words and words[0] not in UNHEARD


def _kill_wait(cluster: str) -> float | Told:
    """How long Slurm gives a job's processes between SIGTERM and SIGKILL,
    or why it cannot be told."""
    done = _scontrol(cluster, "show", "config")
    if isinstance(done, Told):
        return done
    if done.returncode != 0:
        return failed(done)
    found = re.search(r"^KillWait\s*=\s*(\d{1,9})\b", done.stdout, re.MULTILINE)
    return float(found[1]) if found else unknown("`scontrol show config` tells no KillWait")
