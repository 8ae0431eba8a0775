"""Case run scripts: writing, staging, audit recording and detached start."""

from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
import sys
from collections.abc import Callable
from datetime import UTC, datetime
from importlib import resources
from pathlib import Path

from . import claims
from .engines import IMAGE_PYTHON
from .files import replace_text
from .leftovers import ENDING_TAG as ENDING_TAG
from .leftovers import LEFTOVER_GRACE_SECONDS
from .locks import close_lock_file, lock_exclusive, open_lock_file
from .run_files import CONTAINER_ID_FILE, ENDING_SIGNALS, RUN_SCRIPT
from .run_files import FINISHED_MARKER as FINISHED_MARKER
from .run_files import RUN_LOG as RUN_LOG

STAGED_MARKER = "run_batch_staged.json"
RUN_MODE_ENV = "ORVANE_RUN_MODE"
WORKFLOW_ENV = "ORVANE_WORKFLOW_FILE"
STAGED_MODES = ("docker", "native", "hpc")


def run_mode() -> str:
    return os.environ.get(RUN_MODE_ENV, "").strip().lower()


def python_executable() -> str:
    """Absolute path of a Python interpreter for the run scripts.

    ``sys.executable`` normally; when Python is embedded in a host program
    it may name that program instead, so fall back to the prefix's python3.
    """
    exe = sys.executable
    if exe and os.path.basename(exe).startswith("python"):
        return os.path.abspath(exe)
    candidate = os.path.join(sys.prefix, "bin", "python3")
    if os.access(candidate, os.X_OK):
        return candidate
    return shutil.which("python3") or exe


def interpreter() -> str:
    """The Python of the run commands, as a shell word: in "docker" mode the
    runner image's own, which has the stand-in packages; else this one."""
    return IMAGE_PYTHON if run_mode() == "docker" else shlex.quote(python_executable())


# The run script's part before its commands, the same for every run
# (run_script.sh); the head written for each case sets its values.
RUN_SCRIPT_BODY = "run_script.sh"


def _root_options(container: list[str] | None, claim: str | None, outcome: tuple[str, ...]) -> list[str]:
    """The options the run script passes to its root (``run_root``)."""
    options = [option for name in outcome for option in ("--outcome", name)]
    if claim is not None:
        options += ["--claim", claim]
    if container is not None:
        options += ["--docker", container[0]]
    if run_mode() == "hpc":
        # A run started from within a Slurm job of the user's own is no job of
        # this launch: Slurm's reason is looked for in an hpc run alone.
        options.append("--slurm")
    return [*options, "--grace", f"{LEFTOVER_GRACE_SECONDS:g}"]


def write_run_script(
    case_dir: Path,
    commands: list[str],
    container: list[str] | None = None,
    claim: str | None = None,
    outcome: tuple[str, ...] = (),
) -> Path:
    """Write ``Allrun.sh``: it becomes the run's root (``run_root``), which
    runs ``commands`` in the case directory, in a shell of their own, with
    their output appended to the run log; they stop at the first failure.
    The root ends what they left running, in a container waits for the
    container to end, and leaves the completion marker, with the run's exit
    status, once nothing the run started runs any more. A signal that ends
    it (SIGHUP, SIGINT, SIGTERM, as a cancelled job gets) ends it only once
    the command it runs has ended, so a solver that winds down for a while
    is still this run: its marker comes after. Killed outright (SIGKILL),
    it leaves no marker, and its run is lost.

    The marker names the run that wrote it: the root's process id, its
    claim's token and its container's id, so that a marker the user wrote by
    hand is never taken for the end of a job that still runs.

    Before its commands the root removes what a run before left as its
    outcome, ``outcome`` (the skill's result files, relative to the case
    directory): a batch may run its case more than once, and each run is
    judged by what it leaves itself.

    With ``claim`` (the token of a case's own Slurm job's claim, see
    ``claims``) the script first takes that claim, and ends at once without
    a marker when it was given up or taken before.

    With ``container`` (a ``docker run`` command up to the image) the
    commands run inside that container. The marker is still written out
    here, on the host, so a container that never starts still ends the run.
    The script enters its case directory by absolute path: under Slurm it
    runs as a copy in the scheduler's spool, away from the case.
    """
    options = _root_options(container, claim, outcome)
    head = {"case_dir": str(case_dir), "python": python_executable()}
    if claim is not None:
        head |= {state: str(claims.claim_file(case_dir, claim, suffix)) for state, suffix in CLAIM_FILES}
    lines = [
        "#!/bin/bash",
        "# Generated run script for this case.",
        *(f"{name}={shlex.quote(value)}" for name, value in head.items()),
        f"root_options=({shlex.join(options)})",
        (resources.files(__package__) / RUN_SCRIPT_BODY).read_text(encoding="utf-8").rstrip("\n"),
        *(list(commands) if container is None else _in_container(commands, container)),
        "",
    ]
    script = case_dir / RUN_SCRIPT
    replace_text(script, "\n".join(lines), mode=0o755)
    return script


# The claim's files the script renames, by its variable's name.
CLAIM_FILES = (("claim_pending", claims.PENDING), ("claim_started", claims.STARTED))


def _in_container(commands: list[str], container: list[str]) -> list[str]:
    """The lines that run ``commands`` in the container. Docker's init
    passes a signal to the commands' shell and the solver it runs; the shell
    ends once the solver has (a trap runs after the command in the
    foreground), so the container outlives a solver that winds down."""
    traps = [f"trap 'exit {128 + ending}' {ending.name[3:]}" for ending in ENDING_SIGNALS]
    inner = [*container, "/bin/bash", "-eo", "pipefail", "-c", "\n".join([*traps, *commands])]
    # Docker refuses to write the id file of a new container over an old one.
    return [f"rm -f -- {CONTAINER_ID_FILE}", shlex.join(inner)]


def write_staged_marker(case_dir: Path) -> Path:
    marker = case_dir / STAGED_MARKER
    staged_at = datetime.now(UTC).isoformat(timespec="seconds")
    replace_text(marker, json.dumps({"script": RUN_SCRIPT, "staged_at": staged_at}, indent=2) + "\n")
    return marker


def start_detached(case_dir: Path, record: Callable[[int], None], script: str = RUN_SCRIPT) -> int:
    """Start ``bash ./script`` in ``case_dir`` detached from the caller, as the
    leader of a new session and process group, and return its id.

    It starts only once ``record(leader)`` has returned, so that whatever
    ``record`` keeps of it exists before the script does anything: should the
    caller die first, or ``record`` raise, the process exits unstarted. The
    short-lived outer ``sh`` backgrounds the leader and exits; it is reaped
    here, so no zombie stays in the host, and the leader is re-parented. The
    leader says its id once ``setsid`` has made it lead its session and
    group, so the group exists before anyone asks about it; it then runs the
    script itself, so it lives exactly as long as the run's script.

    A go line that cannot be written (the pipe broke, or the write failed)
    fails the start with its error: the leader, which never got it, ends
    unstarted once the pipe is closed, so nothing of the run goes.
    """
    gate = (
        'echo "$$" >&4 && exec 4>&- && IFS= read -r go <&3 && [ "$go" = go ] && '
        f"exec bash ./{shlex.quote(script)} </dev/null 3<&-"
    )
    shell = subprocess.Popen(
        ["/bin/sh", "-c", f"exec 3<&0 4>&1; setsid /bin/sh -c {shlex.quote(gate)} </dev/null >/dev/null 2>&1 &"],
        cwd=case_dir,
        start_new_session=True,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    try:
        said = shell.stdout.readline()
        shell.wait()
        if not said.strip().isdigit():
            raise RuntimeError(f"The run of {case_dir} could not be started (`setsid` and `sh` are needed).")
        leader = int(said)
        record(leader)
        try:
            # One write, past the stream's buffer: no flush at the close below
            # can send the line after all.
            os.write(shell.stdin.fileno(), b"go\n")
        except OSError as exc:
            raise RuntimeError(
                f"The run of {case_dir} could not be started: the line that starts it could not be "
                f"sent ({exc.strerror or exc}), so it ends without running."
            ) from exc
    finally:
        # Without the go line the pipe's end stops the leader before it starts.
        for stream in (shell.stdin, shell.stdout):
            try:
                stream.close()
            except OSError:
                pass
    return leader


def record_phase_commands(case_dir: Path, phase: str, commands: list[str]) -> bool:
    """Set ``cases[<case>]["phases"][phase]["commands"]`` in the workflow
    audit file named by ``ORVANE_WORKFLOW_FILE``. A missing or unreadable
    file is left alone. Returns whether the file was updated."""
    return record_commands([(case_dir, phase, commands)])


def record_commands(records: list[tuple[Path, str, list[str]]]) -> bool:
    """``record_phase_commands`` for each (case directory, phase, commands)
    in turn, in one rewrite of the audit file: a batch of cases costs one
    rewrite, not one per case. A record whose place in the file is not an
    object is skipped, as it would be on its own. Returns whether the file
    was updated.

    The whole read-modify-write holds the exclusive lock of the audit file's
    companion ``<file>.lock``, which Orvane takes for each of its own, so no
    writer's change is lost to another's, and advances the revision kept in
    the lock file once the file is replaced, so that no reader takes the
    document it read before for the file's content. The lock dies with this
    process, whatever children another thread forks meanwhile (``locks``).
    A lock another process keeps past the patience of ``locks`` (one stopped
    while it holds it) raises ``locks.LockHeld``, the file left alone."""
    path = os.environ.get(WORKFLOW_ENV, "").strip()
    if not path or not records:
        return False
    target = Path(path)
    if not target.is_file():
        return False
    try:
        lock = open_lock_file(f"{path}.lock")
    except OSError:
        return False
    try:
        lock_exclusive(lock, f"{path}.lock", "the run's commands could not be recorded in the audit file")
        try:
            doc = json.loads(target.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return False
        if not isinstance(doc, dict):
            return False
        changed = [_set_commands(doc, case_dir.name, phase, commands) for case_dir, phase, commands in records]
        if not any(changed):
            return False
        try:
            text = json.dumps(doc, indent=2, allow_nan=False)
        except ValueError:
            # A NaN or an infinity, which strict JSON has not: the file is
            # left alone rather than made unreadable to other tools.
            return False
        replace_text(target, text)
        _advance_revision(lock)
        return True
    finally:
        close_lock_file(lock)


def _advance_revision(lock: int) -> None:
    """The lock file holds ``<decimal revision>\n``; anything else counts as
    revision 0. Written in place: the lock belongs to this very file."""
    first_line = os.pread(lock, 64, 0).split(b"\n", 1)[0]
    revision = int(first_line) if first_line.isdigit() and len(first_line) <= 18 else 0
    text = b"%d\n" % (revision + 1)
    os.pwrite(lock, text, 0)
    os.ftruncate(lock, len(text))


def _set_commands(doc: dict, case_name: str, phase: str, commands: list[str]) -> bool:
    node = doc
    for key in ("cases", case_name, "phases", phase):
        child = node.setdefault(key, {})
        if not isinstance(child, dict):
            return False
        node = child
    node["commands"] = list(commands)
    return True
