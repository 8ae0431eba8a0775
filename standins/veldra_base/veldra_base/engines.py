"""The engines behind the "docker" and "hpc" run modes: containers of the
runner image, and Slurm's ``sbatch``.

Nothing here falls back to a local run: a missing client, a daemon that does
not answer or a refused submission is an ``EngineError`` that carries the
engine's own message; ``EngineUnanswered`` where what the engine did is not
known (it did not answer in time, or failed without saying it refused).
"""

from __future__ import annotations

import csv
import io
import os
import shutil
import subprocess
from pathlib import Path

RUNNER_IMAGE_ENV = "VELDRA_RUNNER_IMAGE"
# The runner image's own interpreter, which has the stand-in packages.
IMAGE_PYTHON = "python3"
# Exit status of `docker run` when Docker itself failed to run the container
# (126 and 127 follow for a command that could not be started in it).
DOCKER_RUN_FAILED = 125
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
    """A request whose outcome the engine did not tell: it may have done what
    was asked. ``reason`` is what is known of it."""

    def __init__(self, text: str, reason: str) -> None:
        super().__init__(text)
        self.reason = reason


def find_program(name: str, mode: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise EngineError(f"The {mode} run mode needs `{name}`, which was not found on PATH ({SETUP_HINT}).")
    return path


def _call(argv: list[str], cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    try:
        return subprocess.run(
            argv,
            cwd=cwd,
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
    exists, so whether it still runs can be asked. Fails at once, with
    Docker's message, when the daemon does not answer or does not have the
    image.
    """
    docker = find_program("docker", "docker")
    image = runner_image()
    done = _call([docker, "image", "inspect", "--format", "{{.Id}}", image])
    if done.returncode != 0:
        raise EngineError(f"Docker cannot run the runner image {image}: {_engine_message(done)}")
    groups = [f"--group-add={group}" for group in sorted(set(os.getgroups()) - {os.getgid()})]
    return [
        docker, "run", "--rm", "--pull=never", "--network", "none",
        "--user", f"{os.getuid()}:{os.getgid()}", *groups,
        "--cidfile", str(case_dir / id_file),
        "--mount", _bind_mount(str(case_dir)),
        "--workdir", str(case_dir),
        image,
    ]  # fmt: skip


# -- Slurm ----------------------------------------------------------------------------


# The name of a Slurm job's output file in its job directory, by job id.
SLURM_OUTPUT = "slurm-{}.out"


def _output_pattern(job_dir: Path) -> str:
    """sbatch's output file in ``job_dir``; "%" is sbatch's pattern sign."""
    return str(job_dir).replace("%", "%%") + "/" + SLURM_OUTPUT.format("%j")


def submit_batch_job(
    job_dir: Path, script: str, partition: str = "", name: str | None = None, comment: str | None = None
) -> str:
    """Submit ``job_dir/script`` with sbatch, working in ``job_dir`` and
    writing its output there, as the job ``name`` (by default the folder's
    name) with the Slurm ``comment`` when given. Returns sbatch's own output
    line, e.g. "Submitted batch job 42". The job is never requeued. A
    failure that does not say Slurm refused the job is an
    ``EngineUnanswered`` that says so: Slurm may have taken it."""
    sbatch = find_program("sbatch", "hpc")
    # Never requeued: a job runs its cases at most once (after a node failure
    # Slurm ends it, and its runs are lost), so that no run of it is ever
    # beside a later launch of its cases.
    argv = [
        sbatch,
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
    argv.append(str(job_dir / script))
    done = _call(argv, cwd=job_dir)
    if done.returncode != 0:
        message = _engine_message(done)
        if SBATCH_REFUSED in message and not any(words in message for words in SLURM_UNANSWERED):
            raise EngineError(f"Slurm refused the job {job_dir / script}: {message}")
        raise EngineUnanswered(f"Slurm did not answer whether it took the job {job_dir / script}: {message}", message)
    return done.stdout.strip()
