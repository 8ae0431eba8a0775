"""The engines behind the "docker" and "hpc" run modes: containers of the
runner image, and Slurm's ``sbatch``.

Nothing here falls back to a local run: a missing client, a daemon that does
not answer or a refused submission is an ``EngineError`` that carries the
engine's own message; ``EngineUnanswered`` where the submission did not go
through as asked and Slurm may have taken the job (it did not answer in time,
failed without saying it refused, or failed after it printed the job's id).
"""

from __future__ import annotations

import csv
import io
import os
import re
import shutil
import subprocess
from pathlib import Path
from typing import NamedTuple

RUNNER_IMAGE_ENV = "VELDRA_RUNNER_IMAGE"
# The runner image's own interpreter, which has the stand-in packages.
IMAGE_PYTHON = "python3"
# Exit status of `docker run` when Docker itself failed to run the container
# (126 and 127 follow for a command that could not be started in it).
DOCKER_RUN_FAILED = 125
# Makes Docker's init (tini) pass a signal to the process group of the
# container's command, not to its first process alone: that is a shell, which
# would keep it from the solver it runs.
INIT_SIGNALS_GROUP = "TINI_KILL_PROCESS_GROUP"
ENGINE_TIMEOUT_SECONDS = 120.0
SETUP_HINT = "scripts/engines.sh up starts the local engines and writes .engines/env"
# What sbatch says of a submission the controller refused ...
SBATCH_REFUSED = "Batch job submission failed: "
# ... unless the reason is one of Slurm's own for an answer that never came.
SLURM_UNANSWERED = (
    "Socket timed out",
    "Unable to contact slurm controller",
    "Zero Bytes were transmitted",
    "Communication connection failure",
    "Communication send failure",
    "Communication receive failure",
)


class EngineError(RuntimeError):
    """An engine is missing, does not answer or refused the run."""


class EngineUnanswered(EngineError):
    """A submission that did not go through as asked, though Slurm may have
    taken the job: ``reason`` is what is known of it, ``job_id`` the id sbatch
    printed before it failed (Slurm took the job), or None."""

    def __init__(self, text: str, reason: str, job_id: str | None = None) -> None:
        super().__init__(text)
        self.reason = reason
        self.job_id = job_id


def find_program(name: str, mode: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise EngineError(f"The {mode} run mode needs `{name}`, which was not found on PATH ({SETUP_HINT}).")
    return path


def _call(
    argv: list[str], cwd: Path | None = None, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    try:
        return subprocess.run(
            argv,
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=ENGINE_TIMEOUT_SECONDS,
        )
    except subprocess.TimeoutExpired:
        reason = f"`{Path(argv[0]).name}` did not answer within {ENGINE_TIMEOUT_SECONDS:g} s"
        raise EngineUnanswered(f"{reason}.", reason) from None


def _engine_message(done: subprocess.CompletedProcess[str]) -> str:
    return done.stderr.strip() or done.stdout.strip() or f"exit status {done.returncode}"


# -- Docker -------------------------------------------------------------------------


def runner_image() -> str:
    image = os.environ.get(RUNNER_IMAGE_ENV, "").strip()
    if not image:
        raise EngineError(
            f"The docker run mode needs the runner image, but {RUNNER_IMAGE_ENV} is not set ({SETUP_HINT})."
        )
    return image


def _bind_mount(path: str) -> str:
    """A ``--mount`` value that binds ``path`` at the same path; the fields
    are CSV, so a comma or quote in the path is quoted, not split."""
    line = io.StringIO()
    csv.writer(line, lineterminator="").writerow(["type=bind", f"source={path}", f"target={path}"])
    return line.getvalue()


def container_command(case_dir: Path, id_file: str) -> list[str]:
    """The ``docker run`` command, up to the image, that runs a case's commands
    in a fresh container of the runner image.

    The case directory is mounted at its own path, so outputs, logs and
    paths look the same inside and out; the container runs as the calling
    user with its groups, so it may write where the user may and what it
    writes belongs to the user; it has no network and is removed when it
    ends. Docker writes its id into ``id_file`` of the case directory once it
    exists, so whether it still runs can be asked. Its first process is
    Docker's init, which passes every signal the container gets on to the
    whole process group of the commands: a solver stopped by a signal winds
    down as it would on the host. Fails at once, with Docker's message, when
    the daemon does not answer or does not have the image.
    """
    docker = find_program("docker", "docker")
    image = runner_image()
    done = _call([docker, "image", "inspect", "--format", "{{.Id}}", image])
    if done.returncode != 0:
        raise EngineError(f"Docker cannot run the runner image {image}: {_engine_message(done)}")
    groups = [f"--group-add={group}" for group in sorted(set(os.getgroups()) - {os.getgid()})]
    return [
        docker, "run", "--rm", "--pull=never", "--network", "none",
        "--init", "--env", f"{INIT_SIGNALS_GROUP}=1",
        "--user", f"{os.getuid()}:{os.getgid()}", *groups,
        "--cidfile", str(case_dir / id_file),
        "--mount", _bind_mount(str(case_dir)),
        "--workdir", str(case_dir),
        image,
    ]  # fmt: skip


# -- Slurm ----------------------------------------------------------------------------


# The name of a Slurm job's output file in its job directory, by job id.
SLURM_OUTPUT = "slurm-{}.out"
# A user's settings for Slurm's clients that would change what they print or
# whom they ask about what (SQUEUE_STATES=PENDING hides a running job from
# squeue, SLURM_TIME_FORMAT changes its times): none reaches a client here,
# whose command line says all it is asked. The clusters a job goes to are
# passed as --clusters where the user's settings name them.
QUERY_SETTINGS = ("SQUEUE_", "SCONTROL_")
DROPPED_SETTINGS = (
    "SLURM_BITSTR_LEN",
    "SLURM_CLUSTERS",
    "SLURM_TIME_FORMAT",
    # sbatch's own settings that change what it prints (its cluster, waiting
    # for the job's end), how often the script runs (an array) or where its
    # output, which holds Slurm's reason for ending a job, goes. The others
    # (partition, account, time limit, ...) are the user's to choose.
    "SBATCH_ARRAY_INX",
    "SBATCH_CLUSTERS",
    "SBATCH_ERROR",
    "SBATCH_INPUT",
    "SBATCH_OPEN_MODE",
    "SBATCH_OUTPUT",
    "SBATCH_WAIT",
)
# Where the user's settings send a job: sbatch's own setting before Slurm's.
CLUSTERS_SETTINGS = ("SBATCH_CLUSTERS", "SLURM_CLUSTERS")
# sbatch's answer for a job it took, as --parsable asks for it, "<id>" or
# "<id>;<cluster>", or in words, "Submitted batch job <id>" with
# " on cluster <cluster>" under --clusters.
SUBMITTED = re.compile(r"(?:Submitted batch job )?(\d+)(?:;(\S+)| on cluster (\S+))?")


def slurm_environment() -> dict[str, str]:
    """This process's environment for a Slurm client, without the user's
    settings that would change what it is asked or what it answers."""
    return {name: value for name, value in os.environ.items() if _kept_for_slurm(name)}


def _kept_for_slurm(name: str) -> bool:
    return not name.startswith(QUERY_SETTINGS) and name not in DROPPED_SETTINGS


def requested_clusters() -> str:
    """The clusters the user's settings send a job to, as sbatch's
    ``--clusters`` takes them; empty for the cluster of SLURM_CONF."""
    for name in CLUSTERS_SETTINGS:
        value = os.environ.get(name, "").strip()
        if value:
            return value
    return ""


class Submission(NamedTuple):
    """What sbatch answered: the id of the job Slurm took and its cluster,
    where it said them, and its answer in words, e.g. "Submitted batch job
    42" (sbatch's own output where it printed no id)."""

    job_id: str | None
    cluster: str
    text: str


def submitted(output: str) -> Submission | None:
    """The job sbatch's ``output`` says Slurm took, if it names one."""
    for line in reversed(output.splitlines()):
        found = SUBMITTED.fullmatch(line.strip())
        if found:
            cluster = found[2] or found[3] or ""
            return Submission(
                found[1], cluster, f"Submitted batch job {found[1]}" + (f" on cluster {cluster}" if cluster else "")
            )
    return None


def _output_pattern(job_dir: Path) -> str:
    """sbatch's output file in ``job_dir``; "%" is sbatch's pattern sign."""
    return str(job_dir).replace("%", "%%") + "/" + SLURM_OUTPUT.format("%j")


def submit_batch_job(
    job_dir: Path,
    script: str,
    partition: str = "",
    name: str | None = None,
    comment: str | None = None,
    clusters: str = "",
) -> Submission:
    """Submit ``job_dir/script`` with sbatch, working in ``job_dir`` and
    writing its output there, as the job ``name`` (by default the folder's
    name) with the Slurm ``comment`` when given, to ``clusters`` when given.
    The job is never requeued. A failure that does not say Slurm refused the
    job is an ``EngineUnanswered`` that says what sbatch answered: Slurm may
    have taken the job, and did when sbatch printed its id first."""
    sbatch = find_program("sbatch", "hpc")
    # Never requeued: a job runs its cases at most once (after a node failure
    # Slurm ends it, and its runs are lost), so that no run of it is ever
    # beside a later launch of its cases.
    argv = [
        sbatch,
        "--parsable",
        "--no-requeue",
        "--job-name",
        name or job_dir.name,
        "--chdir",
        str(job_dir),
        "--output",
        _output_pattern(job_dir),
    ]
    if comment:
        argv += ["--comment", comment]
    if partition:
        argv += ["--partition", partition]
    if clusters:
        argv += ["--clusters", clusters]
    argv.append(str(job_dir / script))
    done = _call(argv, cwd=job_dir, env=slurm_environment())
    taken = submitted(done.stdout)
    if done.returncode != 0:
        job = job_dir / script
        if taken is not None:
            failure = " ".join(done.stderr.split()) or f"exit status {done.returncode}"
            raise EngineUnanswered(
                f"Slurm took the job {job} as job {taken.job_id}, but sbatch then failed: {failure}",
                failure,
                taken.job_id,
            )
        message = _engine_message(done)
        if SBATCH_REFUSED in message and not any(words in message for words in SLURM_UNANSWERED):
            raise EngineError(f"Slurm refused the job {job}: {message}")
        raise EngineUnanswered(f"Slurm did not answer whether it took the job {job}: {message}", message)
    return taken or Submission(None, "", done.stdout.strip())
