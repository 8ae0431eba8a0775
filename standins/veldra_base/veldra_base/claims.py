"""The claim that lets a case's own Slurm job run the case at most once.

A case submitted to Slurm on its own gets a claim of its launch before the
submission: the file ``run_claim_<token>.pending`` in its case directory,
the token being the launch's own. The job's script (run_script.sh) first
renames it to ``run_claim_<token>.started``; a launch or a look that finds the job can
never have taken it gives it up by renaming it to
``run_claim_<token>.abandoned``. Of the two renames exactly one succeeds:
a job that Slurm takes after its claim was given up (an sbatch that timed
out, a launcher that died, a look that found no job) finds it gone and ends
at once, without running anything or leaving the completion marker. So
does a job that finds its claim taken already (a job started again, as
Slurm would after a requeue, though the jobs are submitted never to be
requeued): a job runs the case at most once, and never beside a later
launch of it.

The job record (``run_job.json``) names the launch before the submission:
the job's name and its token, which is also the job's Slurm comment, so that
the job can be looked up before its id is known.
"""

from __future__ import annotations

import os
import secrets
from pathlib import Path

from .files import flush_directory, replace_text

PREFIX = "run_claim_"
PENDING, STARTED, ABANDONED = ".pending", ".started", ".abandoned"
# The keys of a job record that name a launch with a claim.
NAME_KEY, TOKEN_KEY = "slurm_job_name", "launch_token"


def new_token() -> str:
    return secrets.token_hex(8)


def claim_file(job_dir: Path, token: str, state: str) -> Path:
    return job_dir / f"{PREFIX}{token}{state}"


def open_claim(job_dir: Path, token: str) -> None:
    replace_text(claim_file(job_dir, token, PENDING), "")


def state_of(job_dir: Path, token: str) -> str:
    """PENDING, STARTED, or ABANDONED when neither is there: given up, or
    never made; either way no job of the launch runs anything. Pending is
    looked at first: a job that takes the claim in between is found started."""
    if claim_file(job_dir, token, PENDING).exists():
        return PENDING
    return STARTED if claim_file(job_dir, token, STARTED).exists() else ABANDONED


def give_up(job_dir: Path, token: str) -> str:
    """Gives the claim up, unless its job took it first: ABANDONED when no job
    of the launch can run anything any more, STARTED when one took it. An
    OSError other than the claim's absence is raised."""
    try:
        os.rename(claim_file(job_dir, token, PENDING), claim_file(job_dir, token, ABANDONED))
    except FileNotFoundError:
        return STARTED if claim_file(job_dir, token, STARTED).exists() else ABANDONED
    flush_directory(job_dir)
    return ABANDONED


def pending_tokens(job_dir: Path) -> list[str]:
    """The tokens of the claims in ``job_dir`` that no job has taken yet."""
    return [path.name[len(PREFIX) : -len(PENDING)] for path in job_dir.glob(f"{PREFIX}*{PENDING}")]


def forget(job_dir: Path) -> None:
    """Removes the claims of earlier launches that were taken or given up:
    a job of theirs that Slurm still starts ends without running."""
    for state in (STARTED, ABANDONED):
        for path in job_dir.glob(f"{PREFIX}*{state}"):
            path.unlink(missing_ok=True)
