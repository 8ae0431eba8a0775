"""The root of a case's run: the process its run script becomes.

    python -m veldra_base.run_root [OPTIONS] -- SCRIPT

It runs the case's commands, ``SCRIPT --commands``, in a shell of their own
with their output appended to the run log, and answers for everything they
start until it has all ended: it makes itself the child subreaper of the
run, so what the commands leave is below it whatever they do to their
process group, session or shell (``leftovers``). In a container it also
waits for the container to end. Last, it writes the completion marker,
which names the run (the root's process id, its claim's token, its
container's id) and its exit status, and exits with that status.

A signal that ends it (SIGHUP, SIGINT, SIGTERM, as a cancelled job, a
shutdown or a kill of its process group sends) is passed on to the
commands' shell, which ends once the command it runs has ended: a solver
that winds down is still the run. Its status is then 128 plus the signal's
number, and why it ended is said in the log first: the signal, and under
Slurm the reason Slurm gave in the job's output file, or where to look.
Killed outright (SIGKILL), it leaves no marker, and its run is lost.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import re
import resource
import signal
import subprocess
import sys
import time
from datetime import UTC, datetime
from pathlib import Path

from . import containers, leftovers
from .engines import DOCKER_RUN_FAILED, SLURM_OUTPUT
from .files import replace_text, write_json
from .node_failures import NODE_LIST
from .probes import is_gone
from .run_files import (
    CONTAINER_ID_FILE,
    ENDING_SIGNALS,
    FINISHED_MARKER,
    JOB_NODES_FILE,
    JOB_RECORD,
    RUN_LOG,
    RUN_SCRIPT,
    STATUS_WORD,
)
from .runlog import read_regular

PR_SET_CHILD_SUBREAPER = 36
SLURM_JOB_ID = re.compile(r"[0-9]{1,10}")
SLURM_REASON = re.compile(rb"\*\*\* JOB .* \*\*\*")
SLURM_OUTPUT_TAIL = 64 * 1024
CONTAINER_LOOK_SECONDS = 1.0


def main(argv: list[str] | None = None) -> int:
    options = _parser().parse_args(argv)
    ending = _Ending()
    _become_subreaper()
    log = _RunLog(RUN_LOG)
    if options.slurm:
        _keep_job_nodes(log)
    log.say(f"[{_utc_now()}] {RUN_SCRIPT} started")
    _remove_outcome(options.outcome)
    status = ending.status_if_ended() or _run_commands(options.script, log, ending)
    ending.ignore_from_now_on()
    if ending.signal is not None:
        log.say(f"{RUN_SCRIPT}: ended by {ending.signal.name}{_slurm_reason() if options.slurm else ''}")
    elif options.docker:
        _explain_docker_status(status, log)
    leftovers.Ending(log.say, options.grace).run()
    words = [str(os.getpid()), *([options.claim] if options.claim else [])]
    if options.docker:
        container, container_status = _container_end(options.docker, ending, status, log)
        words += container
        status = container_status if container_status is not None else status
    status = ending.status_if_ended() or status
    replace_text(Path(FINISHED_MARKER), " ".join([*words, f"{STATUS_WORD}{status}"]) + "\n")
    return status


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m veldra_base.run_root")
    parser.add_argument("--outcome", action="append", default=[], help="a result file a run before left: removed")
    parser.add_argument("--claim", help="the token of the launch's claim, named in the marker")
    parser.add_argument("--docker", help="the docker client of a run in a container, whose end is waited for")
    parser.add_argument("--slurm", action="store_true", help="a run submitted to Slurm: its reason is looked for")
    parser.add_argument("--grace", type=float, default=leftovers.LEFTOVER_GRACE_SECONDS)
    parser.add_argument("script", help="the run script, whose commands run as `SCRIPT --commands`")
    return parser


def _become_subreaper() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "the run's root cannot become its child subreaper")
    # A pidfd for each leftover: many may be left.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class _RunLog:
    """The run log, appended to; the root's own output goes there too."""

    def __init__(self, name: str) -> None:
        self.fd = os.open(name, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        for standard in (1, 2):
            os.dup2(self.fd, standard)
        sys.stdout = sys.stderr = open(self.fd, "w", buffering=1, closefd=False)

    def say(self, line: str) -> None:
        os.write(self.fd, f"{line}\n".encode("utf-8", "replace"))


class _Ending:
    """The first signal that ends the run, passed on to the commands'
    shell by a pidfd, which no other process can take over."""

    def __init__(self) -> None:
        self.signal: signal.Signals | None = None
        self.commands: int | None = None
        for ending in ENDING_SIGNALS:
            signal.signal(ending, self._received)

    def _received(self, signum: int, frame) -> None:
        if self.signal is None:
            self.signal = signal.Signals(signum)
        if self.commands is not None:
            try:
                signal.pidfd_send_signal(self.commands, signum)
            except ProcessLookupError:
                pass

    def status_if_ended(self) -> int | None:
        return None if self.signal is None else 128 + self.signal

    def ignore_from_now_on(self) -> None:
        for ending in ENDING_SIGNALS:
            signal.signal(ending, signal.SIG_IGN)


def _run_commands(script: str, log: _RunLog, ending: _Ending) -> int:
    """The commands' exit status, as a shell reports it (128 plus the
    signal's number for one a signal ended)."""
    try:
        commands = subprocess.Popen(
            ["/bin/bash", script, "--commands"], stdin=subprocess.DEVNULL, stdout=log.fd, stderr=log.fd
        )
    except OSError as error:
        log.say(f"{RUN_SCRIPT}: the commands could not be started: {error.strerror or error}")
        return 127
    ending.commands = os.pidfd_open(commands.pid)
    if ending.signal is not None:
        signal.pidfd_send_signal(ending.commands, ending.signal)
    status = commands.wait()
    return 128 - status if status < 0 else status


def _remove_outcome(outcome: list[str]) -> None:
    """The result files a run before left: a folder of them that stands as
    a link (outermost first) goes, never what it points to, and a directory
    in a result's place stays."""
    for name in outcome:
        for folder in reversed(Path(name).parents[:-1]):
            if folder.is_symlink():
                folder.unlink(missing_ok=True)
        path = Path(name)
        if path.is_symlink() or not path.is_dir():
            path.unlink(missing_ok=True)


def _keep_job_nodes(log: _RunLog) -> None:
    """Keeps the job's id and the nodes Slurm gave it beside its record, in
    the folder it was submitted from (a case's, or its batch's), before
    anything runs: once the controller has forgotten the job, a node of it
    that does not answer may still run it (``node_failures``). Slurm's
    variables are used only in their forms, and only a folder that holds a
    job record is written."""
    job = os.environ.get("SLURM_JOB_ID", "")
    nodes = os.environ.get("SLURM_JOB_NODELIST") or os.environ.get("SLURMD_NODENAME", "")
    job_dir = Path(os.environ.get("SLURM_SUBMIT_DIR", ""))
    if not (SLURM_JOB_ID.fullmatch(job) and job_dir.is_absolute() and (job_dir / JOB_RECORD).is_file()):
        return
    if not NODE_LIST.fullmatch(nodes):
        log.say(f"{RUN_SCRIPT}: Slurm names no node list of job {job} here, so where it ran is not kept")
        return
    try:
        write_json(job_dir / JOB_NODES_FILE, {"slurm_job_id": job, "nodes": nodes})
    except OSError as error:
        log.say(f"{RUN_SCRIPT}: where job {job} runs cannot be kept in {JOB_NODES_FILE}: {error.strerror or error}")


def _slurm_reason() -> str:
    """Slurm's reason for ending the job, from the end of its output file
    (sbatch's, in the folder it was submitted from), or where to look."""
    job = os.environ.get("SLURM_JOB_ID", "")
    if not SLURM_JOB_ID.fullmatch(job):
        return ""
    output = Path(os.environ.get("SLURM_SUBMIT_DIR") or os.getcwd(), SLURM_OUTPUT.format(job))
    try:
        data, _ = read_regular(output, SLURM_OUTPUT_TAIL, tail=True)
        found = SLURM_REASON.findall(data)
    except OSError:
        found = []
    if found:
        return f": {found[-1].decode('utf-8', 'replace')}"
    # Named within the working directory: a note is cut short past some
    # characters, and a long path must not cut off the file's name.
    work_dir = Path.cwd().parent
    shown = output.relative_to(work_dir) if output.is_relative_to(work_dir) else output
    return f": Slurm job {job}; see {shown} for what Slurm said"


def _explain_docker_status(status: int, log: _RunLog) -> None:
    """What the status of a failed `docker run` means."""
    prefix = f"{RUN_SCRIPT}: docker run failed with status {status}"
    if status > 128:
        log.say(f"{prefix}: it or its container was killed by signal {status - 128}")
    elif status >= DOCKER_RUN_FAILED:
        log.say(
            f"{prefix} ({DOCKER_RUN_FAILED}: Docker could not run the container; 126, 127: the command could not be "
            "started in it); see the message above."
        )


def _container_end(docker: str, ending: _Ending, status: int, log: _RunLog) -> tuple[list[str], int | None]:
    """Waits for the run's container to end (the client can be killed, or
    lose the daemon, while it goes on), passing on the signal that ended the
    run: the container's id for the marker, and its own exit status where
    its client was killed before it ended. The id file lies in the case
    directory, which the container may write: only a container id's form is
    used, after `--`."""
    try:
        data, whole = read_regular(Path(CONTAINER_ID_FILE), 65)
    except FileNotFoundError:
        return [], None
    except OSError:
        data, whole = b"", False
    container = data.decode("ascii", "replace").strip()
    if not data:
        return [], None
    if not (whole and containers.CONTAINER_ID.fullmatch(container)):
        log.say(f"{RUN_SCRIPT}: {CONTAINER_ID_FILE} holds no container id, so no container is waited for")
        return [], None
    if ending.signal is not None:
        subprocess.run(
            [docker, "kill", "--signal", ending.signal.name[3:], "--", container], capture_output=True, check=False
        )
    own_status = None
    if ending.signal is None and status > 128 and not is_gone(containers.states(docker, [container])[container]):
        own_status = _container_status(docker, container, log)
    while not is_gone(containers.states(docker, [container])[container]):
        time.sleep(CONTAINER_LOOK_SECONDS)
    return [container], own_status


def _container_status(docker: str, container: str, log: _RunLog) -> int | None:
    """The exit status of a container whose client was killed while it went
    on, once it has ended (`docker wait`), or None where the engine does not
    tell it."""
    try:
        waited = subprocess.run(
            [docker, "wait", "--", container], capture_output=True, text=True, errors="replace", check=False
        )
    except OSError:
        return None
    told = waited.stdout.strip()
    if waited.returncode != 0 or not told.isascii() or not told.isdigit() or len(told) > 3:
        log.say(f"{RUN_SCRIPT}: its container went on after its client, and Docker did not tell how it ended")
        return None
    log.say(f"{RUN_SCRIPT}: its container went on after its client, and ended with status {told}")
    return int(told)


def _utc_now() -> str:
    return datetime.now(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


if __name__ == "__main__":
    # At once: the marker says the run has ended, and so it has.
    os._exit(main())
