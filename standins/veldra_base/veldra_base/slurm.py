"""What Slurm says of the jobs a skill submitted, with their claims.

A job record names a Slurm job by its name and a token of its launch, the
job's comment, from before the job is submitted (a case's own job, whose
token is its claim's, see ``claims``; a batch folder's job, named after the
folder), and by its id once sbatch has answered; a record made before names
were kept has the id alone. A job known by id is asked about by id and is
the listed job of that id only where its name and comment are the record's:
a controller that lost its state gives the same id to another job. One not
known by id yet is looked up by name and told by its comment. A site's
job_submit plugin may rewrite a comment (e.g. prefix "proj=aero;"): a
listed job whose comment holds the token as a word of its own is still the
record's; one listed by the record's id and name whose comment does not is
neither taken as the record's nor as gone, but cannot be told, naming the
comment Slurm lists. One found by name alone is the record's only by its
token: another user's job may have its name. Slurm is asked
once for all the jobs known by id and once for all those known by name (of
each cluster a record names), and every question asks for jobs of every
state, user and partition, whatever the user's settings for squeue.

A job that Slurm ended because its node stopped answering may still run
there, and so may one it no longer lists whose node does not answer:
``node_failures`` tells when it can no longer.

What Slurm says of a job is passed on with the answer: why a job that waits
is still pending (Slurm's reason), and for a job that ended before its run
script began (BOOT_FAIL, or FAILED with its claim never taken, e.g. where
the node does not see the working directory), its state and exit code and
its output file, so that the case is not taken for one that was killed.

A case's job with a claim is told by its claim as well: one whose claim was
given up can never run anything; one Slurm does not list whose claim is
still pending never took it, and is given up then, so that it never will.
A job is looked up after its claim was read, so one that took its claim
before that look is listed while it runs.
"""

from __future__ import annotations

import re
import shutil
from pathlib import Path
from typing import NamedTuple

from . import claims, node_failures
from .engines import SLURM_OUTPUT, EngineError, slurm_environment
from .names import is_plain_name
from .probes import GOING, GONE, Told, failed, is_gone, probe, unknown

# The keys of a job record besides the claim's: the job's id, the comment of
# a job without a claim (a batch folder's), the cluster it was sent to.
JOB_ID_KEY, COMMENT_KEY, CLUSTER_KEY = "slurm_job_id", "slurm_comment", "slurm_cluster"
# A job id as sbatch gives it (Slurm's ids are 32-bit numbers): the record
# lies in a folder the job's commands may write, so an id is used only in
# this form, never one that would ask for other jobs or make squeue's
# command line too long for every job asked with it.
JOB_ID = re.compile(r"[0-9]{1,10}")

# Slurm's job states of a job that no longer runs and never will again.
SLURM_ENDED = {
    "BOOT_FAIL",
    "CANCELLED",
    "COMPLETED",
    "DEADLINE",
    "FAILED",
    "OUT_OF_MEMORY",
    "PREEMPTED",
    "REVOKED",
    "SPECIAL_EXIT",
    "TIMEOUT",
}
# Ended, but maybe not on its nodes (node_failures).
NODE_FAIL = "NODE_FAIL"
# A job that waits to run, and the reason squeue gives for one that waits
# for nothing yet (one not looked at by the scheduler so far).
PENDING = "PENDING"
NO_REASON = "None"
# Ended before its run script can have begun, whatever its claim says.
LAUNCH_FAILED = "BOOT_FAIL"
# What squeue lists of a job, one field per tab (the comment and the name
# last: any text, the name a folder's, without a tab).
LISTED_FIELDS = ("%i", "%T", "%N", "%r", "%k", "%j")
# The characters of a token's word in a comment a site rewrote.
TOKEN_WORD = "[A-Za-z0-9_.-]"


class Job(NamedTuple):
    """A Slurm job a record names, with the state of its claim as it was
    before Slurm was asked (None for a job without a claim)."""

    job_dir: Path
    job_id: str | None
    name: str | None
    token: str | None
    claim: str | None
    cluster: str = ""

    def shown(self) -> str:
        return self.job_id or f"named {self.name} with the comment {self.token}"

    def is_listed_as(self, listed: Listed) -> bool:
        """Whether a job squeue lists is this one: by its name and comment
        where the record keeps them, the comment as written or holding the
        token as a word of its own (a site's rewrite)."""
        if self.name is None:
            return True
        if listed.name != self.name:
            return False
        word = rf"(?<!{TOKEN_WORD}){re.escape(self.token)}(?!{TOKEN_WORD})"
        return listed.comment == self.token or re.search(word, listed.comment) is not None

    def rewritten(self, listed: Listed) -> bool:
        """Whether a job listed by this one's id and name has a comment in
        which its token cannot be found: the site rewrote it beyond it, or
        the id was given to another job of that name."""
        return self.job_id is not None and listed.name == self.name and not self.is_listed_as(listed)


class Listed(NamedTuple):
    """A job as squeue lists it."""

    job_id: str
    state: str
    nodes: str
    reason: str
    comment: str
    name: str


def job_of(job_dir: Path, record: dict) -> Job | Told | None:
    """The Slurm job ``record`` names; GONE for one whose claim was given
    up; None when the record names no Slurm job; unknown for a damaged
    record, whose job id is no job id's form, or whose job name or token is
    no plain name."""
    job_id = record.get(JOB_ID_KEY)
    if job_id is not None and not (isinstance(job_id, str) and JOB_ID.fullmatch(job_id)):
        return unknown(f"its {JOB_ID_KEY} is no Slurm job id")
    cluster = record.get(CLUSTER_KEY)
    cluster = cluster if isinstance(cluster, str) else ""
    claimed = claims.TOKEN_KEY in record
    token_key = claims.TOKEN_KEY if claimed else COMMENT_KEY
    name, token = record.get(claims.NAME_KEY), record.get(token_key)
    if not (isinstance(name, str) and isinstance(token, str)):
        return Job(job_dir, job_id, None, None, None, cluster) if job_id else None
    if not (is_plain_name(name) and is_plain_name(token)):
        # The token is part of the claim's file name: one that climbs out
        # of the job directory must not lead a look or a rename there.
        return unknown(f"its {claims.NAME_KEY} or {token_key} is no plain name")
    if not claimed:
        return Job(job_dir, job_id, name, token, None, cluster)
    claim = claims.state_of(job_dir, token)
    return GONE if claim == claims.ABANDONED else Job(job_dir, job_id, name, token, claim, cluster)


def answers(jobs: list[Job]) -> dict[Job, Told]:
    """Whether each job can still be going: one ``squeue`` for the jobs known
    by id, one for those known by name (of each cluster)."""
    listed: dict[Job, list[Listed] | Told] = {}
    for cluster in dict.fromkeys(job.cluster for job in jobs):
        of_cluster = [job for job in jobs if job.cluster == cluster]
        listed.update(_listed_by_id([job for job in of_cluster if job.job_id], cluster))
        listed.update(_listed_by_name([job for job in of_cluster if not job.job_id], cluster))
    return {job: _claimed(job, _told(job, listed[job])) for job in jobs}


def _told(job: Job, listed: list[Listed] | Told) -> Told:
    if isinstance(listed, Told):
        return listed
    going = [found for found in listed if found.state not in SLURM_ENDED and job.is_listed_as(found)]
    if any(found.state != NODE_FAIL for found in going):
        return _going(going)
    rewritten = [found for found in listed if found.state not in SLURM_ENDED and job.rewritten(found)]
    if rewritten:
        return unknown(
            f"Slurm lists its job {job.job_id} with the comment `{rewritten[0].comment[:100]}`, which does not "
            f"hold its launch's {job.token}"
        )
    failures = [node_failures.Failure(found.job_id, found.nodes) for found in going]
    ended = [found for found in listed if job.is_listed_as(found)]
    # A job Slurm no longer lists is asked of by the nodes its run kept.
    seen = failures[-1] if failures else None
    told = node_failures.told(job.job_dir, job.job_id, job.token, job.cluster, seen, forgotten=not ended)
    return _ended_at_launch(job, ended[-1]) if is_gone(told) and ended and _failed_at_launch(job, ended[-1]) else told


def _going(going: list[Listed]) -> Told:
    """GOING, with Slurm's reason for a job that still waits to run."""
    waiting = [found for found in going if found.state == PENDING and found.reason not in ("", NO_REASON)]
    if len(waiting) != len(going) or not waiting:
        return GOING
    return Told(GOING.state, f"Slurm keeps its job {waiting[0].job_id} pending: {waiting[0].reason[:100]}.")


def _failed_at_launch(job: Job, found: Listed) -> bool:
    """Whether Slurm ended the job before its run script began: at boot,
    or failed while its claim was still to take."""
    return found.state == LAUNCH_FAILED or (found.state == "FAILED" and job.claim == claims.PENDING)


def _ended_at_launch(job: Job, found: Listed) -> Told:
    """GONE, saying what Slurm says of a job that ended before its run
    script began: its state and reason, its exit code, its output file."""
    shown = f"{found.state}" + (f", reason {found.reason}" if found.reason not in ("", NO_REASON) else "")
    exit_code = _exit_code(found.job_id, job.cluster)
    output = job.job_dir / SLURM_OUTPUT.format(found.job_id)
    where = f"; see {job.job_dir.name}/{output.name}" if output.is_file() else ", and left no output file"
    return Told(
        GONE.state, f"Slurm ended its job {found.job_id} {shown} ({exit_code}) before its run script began{where}."
    )


def _exit_code(job_id: str, cluster: str) -> str:
    """The job's exit code as `scontrol show job` tells it, in words."""
    scontrol = shutil.which("scontrol")
    if scontrol is None:
        return "its exit code cannot be told: `scontrol` is not on PATH"
    clusters = ["--clusters", cluster] if cluster else []
    done = probe([scontrol, *clusters, "--oneliner", "show", "job", job_id], env=slurm_environment())
    if isinstance(done, Told) or done.returncode != 0:
        return f"its exit code cannot be told: {(done if isinstance(done, Told) else failed(done)).reason}"
    found = re.search(r"(?:^|\s)ExitCode=([0-9]+:[0-9]+)(?:\s|$)", done.stdout)
    return f"exit code {found[1]}" if found else "Slurm tells no exit code"


def _claimed(job: Job, told: Told) -> Told:
    if not is_gone(told) or job.claim != claims.PENDING:
        return told
    # Not run by Slurm, and its claim never taken: given up, it never is.
    try:
        return GOING if claims.give_up(job.job_dir, job.token) == claims.STARTED else told
    except OSError as error:
        return unknown(f"its launch's claim could not be given up: {error.strerror or error}")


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


def _squeue(filters: list[str], cluster: str) -> list[Listed] | Told | None:
    """The jobs squeue lists for ``filters``, in any state, of any user and
    partition; why not when Slurm does not answer; None when it refuses an
    id of ``filters`` as one it does not know."""
    squeue = shutil.which("squeue")
    if squeue is None:
        return unknown("`squeue` is not on PATH")
    clusters = ["--clusters", cluster] if cluster else []
    done = probe(
        [squeue, "--noheader", "--all", "--states=all", *clusters, *filters, "--format", "\t".join(LISTED_FIELDS)],
        env=slurm_environment(),
    )
    if isinstance(done, Told):
        return done
    if done.returncode != 0:
        # One job the controller no longer knows fails the whole question on
        # some versions: the caller asks for each on its own then.
        return None if "Invalid job id" in done.stderr else failed(done)
    # Lines of other forms ("CLUSTER: <name>" under --clusters) list no job.
    fields = len(LISTED_FIELDS)
    listed = [Listed(*line.split("\t")) for line in done.stdout.splitlines() if line.count("\t") == fields - 1]
    # An array task or a part of a heterogeneous job is listed as <job>_<task>
    # or <job>+<part>.
    return [found._replace(job_id=found.job_id.strip().split("_", 1)[0].split("+", 1)[0]) for found in listed]


def _listed_by_id(jobs: list[Job], cluster: str) -> dict[Job, list[Listed] | Told]:
    """What Slurm lists of each job known by id. A job the controller no
    longer lists has ended long ago (or is noted as a node's failure)."""
    if not jobs:
        return {}
    asked = list(dict.fromkeys(job.job_id for job in jobs))
    found = _by_id(asked, cluster)
    return {
        job: found[job.job_id]
        if isinstance(found[job.job_id], Told)
        else [listed for listed in found[job.job_id] if job.is_listed_as(listed) or job.rewritten(listed)]
        for job in jobs
    }


def _by_id(job_ids: list[str], cluster: str) -> dict[str, list[Listed] | Told]:
    listed = _squeue(["--jobs", ",".join(job_ids)], cluster)
    if listed is None:
        if len(job_ids) > 1:
            return {job_id: _by_id([job_id], cluster)[job_id] for job_id in job_ids}
        return {job_ids[0]: []}
    if isinstance(listed, Told):
        return dict.fromkeys(job_ids, listed)
    return {job_id: [found for found in listed if found.job_id == job_id] for job_id in job_ids}


def _listed_by_name(jobs: list[Job], cluster: str) -> dict[Job, list[Listed] | Told]:
    """What Slurm lists of each job known by name, told by its comment."""
    if not jobs:
        return {}
    listed = _squeue(["--name", ",".join(dict.fromkeys(job.name for job in jobs))], cluster)
    if not isinstance(listed, list):
        return dict.fromkeys(jobs, listed or unknown("`squeue` refused the names it was asked for"))
    return {job: [found for found in listed if job.is_listed_as(found)] for job in jobs}
