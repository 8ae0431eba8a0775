"""What Slurm says of the jobs a skill submitted, with their claims.

A job record names a Slurm job by its id (a batch folder's job, or a case's
once sbatch has answered), or, while its id is not known, by its name and
the token of its launch, which is also the job's comment (see ``claims``).
Slurm is asked once for all the jobs known by id and once for all those
known by name.

A case's job with a claim is told by its claim as well: one whose claim was
given up can never run anything; one Slurm does not list whose claim is
still pending never took it, and is given up then, so that it never will.
A job is looked up after its claim was read, so one that took its claim
before that look is listed while it runs.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path
from typing import NamedTuple

from . import claims
from .engines import EngineError
from .names import is_plain_name

GOING, GONE = "going", "gone"
# A question to an engine that takes longer than this tells nothing.
PROBE_TIMEOUT_SECONDS = 30.0


class Unknown(str):
    """The answer for a job whether nothing here can tell is going: why, in
    words that fit "cannot be told from here (...)"."""


# Slurm's job states of a job that no longer runs and never will again.
SLURM_ENDED = {
    "BOOT_FAIL",
    "CANCELLED",
    "COMPLETED",
    "DEADLINE",
    "FAILED",
    "NODE_FAIL",
    "OUT_OF_MEMORY",
    "PREEMPTED",
    "REVOKED",
    "SPECIAL_EXIT",
    "TIMEOUT",
}


class Job(NamedTuple):
    """A Slurm job a record names, with the state of its claim as it was
    before Slurm was asked (None for a job without a claim)."""

    job_dir: Path
    job_id: str | None
    name: str | None
    token: str | None
    claim: str | None

    def shown(self) -> str:
        return self.job_id or f"named {self.name} with the comment {self.token}"


def job_of(job_dir: Path, record: dict) -> Job | str | None:
    """The Slurm job ``record`` names; GONE for one whose claim was given
    up; None when the record names no Slurm job; Unknown for a damaged
    record, whose job name or token is no plain name."""
    job_id = record.get("slurm_job_id")
    job_id = job_id if isinstance(job_id, str) else None
    name, token = record.get(claims.NAME_KEY), record.get(claims.TOKEN_KEY)
    if not (isinstance(name, str) and isinstance(token, str)):
        return Job(job_dir, job_id, None, None, None) if job_id else None
    if not (is_plain_name(name) and is_plain_name(token)):
        # The token is part of the claim's file name: one that climbs out
        # of the job directory must not lead a look or a rename there.
        return Unknown(f"its {claims.NAME_KEY} or {claims.TOKEN_KEY} is no plain name")
    claim = claims.state_of(job_dir, token)
    return GONE if claim == claims.ABANDONED else Job(job_dir, job_id, name, token, claim)


def answers(jobs: list[Job]) -> dict[Job, str]:
    """Whether each job can still be going: one ``squeue`` for the jobs known
    by id, one for those known by name."""
    by_id = _listed_by_id([job.job_id for job in jobs if job.job_id])
    by_name = _listed_by_name([job for job in jobs if not job.job_id])
    return {job: _claimed(job, by_id[job.job_id] if job.job_id else by_name[job.token]) for job in jobs}


def _claimed(job: Job, listed: str) -> str:
    if listed != GONE or job.claim != claims.PENDING:
        return listed
    # Not run by Slurm, and its claim never taken: given up, it never is.
    try:
        return GOING if claims.give_up(job.job_dir, job.token) == claims.STARTED else GONE
    except OSError as error:
        return Unknown(f"its launch's claim could not be given up: {error.strerror or error}")


def give_up_pending_claims(job_dir: Path) -> None:
    """Before a new launch from ``job_dir``: every claim no job has taken is
    given up, so that no job of an earlier launch that Slurm takes late ever
    runs."""
    for token in claims.pending_tokens(job_dir):
        claims.give_up(job_dir, token)


def still_runs(job_dir: Path, record: dict) -> EngineError:
    """The refusal of a launch beside the Slurm job ``record`` names."""
    job = job_of(job_dir, record)
    return EngineError(
        f"Slurm still runs job {job.shown()} of the last launch of {job_dir.name}, and a case never runs "
        "twice at once: launch it again once that job has ended."
    )


# -- asking squeue ---------------------------------------------------------------


def probe(argv: list[str]) -> subprocess.CompletedProcess[str] | Unknown:
    """The engine's answer, or why there is none."""
    program = Path(argv[0]).name
    try:
        return subprocess.run(
            argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PROBE_TIMEOUT_SECONDS
        )
    except subprocess.TimeoutExpired:
        return Unknown(f"`{program}` did not answer within {PROBE_TIMEOUT_SECONDS:g} s")
    except OSError as error:
        return Unknown(f"`{program}` could not be run: {error.strerror or error}")


def failed(done: subprocess.CompletedProcess[str]) -> Unknown:
    """Why an engine's failed answer tells nothing: its own words, shortened."""
    message = " ".join((done.stderr.strip() or done.stdout.strip() or f"exit status {done.returncode}").split())
    program = Path(done.args[0]).name
    return Unknown(f"`{program}` failed: {message if len(message) <= 200 else message[:197] + '...'}")


def _squeue(filters: list[str], fields: str) -> subprocess.CompletedProcess[str] | Unknown:
    squeue = shutil.which("squeue")
    if squeue is None:
        return Unknown("`squeue` is not on PATH")
    return probe([squeue, "--noheader", *filters, "--format", fields])


def _state(found: list[str]) -> str:
    return GOING if any(state not in SLURM_ENDED for state in found) else GONE


def _listed_by_id(job_ids: list[str]) -> dict[str, str]:
    """Whether Slurm still runs each job. A job the controller no longer
    lists has ended long ago."""
    if not job_ids:
        return {}
    asked = list(dict.fromkeys(job_ids))
    done = _squeue(["--jobs", ",".join(asked)], "%i %T")
    if isinstance(done, Unknown):
        return dict.fromkeys(asked, done)
    if done.returncode != 0:
        # One job the controller no longer knows fails the whole question on
        # some versions: each is asked on its own then.
        if "Invalid job id" not in done.stderr:
            return dict.fromkeys(asked, failed(done))
        if len(asked) > 1:
            return {job: _listed_by_id([job])[job] for job in asked}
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
    return {job: _state(found) for job, found in states.items()}


def _listed_by_name(jobs: list[Job]) -> dict[str, str]:
    """Whether Slurm still runs each job known by name, by its token."""
    if not jobs:
        return {}
    tokens = {job.token for job in jobs}
    listed = _listed_jobs(["--name", ",".join(dict.fromkeys(job.name for job in jobs))], tokens)
    if isinstance(listed, Unknown):
        return dict.fromkeys(tokens, listed)
    return {token: _state(listed[token][1]) if token in listed else GONE for token in tokens}


def _listed_jobs(filters: list[str], tokens: set[str]) -> dict[str, tuple[str, list[str]]] | Unknown:
    """{token: (job id, its states)} of the listed jobs whose comment is one
    of ``tokens``; why not when Slurm does not answer."""
    done = _squeue(filters, "%i %T %k")
    if isinstance(done, Unknown):
        return done
    if done.returncode != 0:
        return failed(done)
    listed: dict[str, tuple[str, list[str]]] = {}
    for line in done.stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[2].strip() in tokens:
            job_id, states = listed.get(fields[2].strip(), (fields[0], []))
            listed[fields[2].strip()] = (job_id, [*states, fields[1]])
    return listed
