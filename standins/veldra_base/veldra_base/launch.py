"""Case run scripts: writing, staging, audit recording and detached start."""

from __future__ import annotations

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
from collections.abc import Callable
from datetime import UTC, datetime
from pathlib import Path

from . import claims
from .engines import DOCKER_RUN_FAILED, IMAGE_PYTHON, SLURM_OUTPUT
from .files import replace_text
from .jobs import CONTAINER_ID_FILE, FINISHED_MARKER
from .locks import close_lock_file, lock_exclusive, open_lock_file

RUN_SCRIPT = "Allrun.sh"
RUN_LOG = "log_run.txt"
STAGED_MARKER = "run_batch_staged.json"
RUN_MODE_ENV = "ORVANE_RUN_MODE"
WORKFLOW_ENV = "ORVANE_WORKFLOW_FILE"
STAGED_MODES = ("docker", "native", "hpc")
# The signals that end a run script: it exits with 128 + the signal's
# number, as a shell reports a command that a signal ended.
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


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


# What the run script does once its commands are done, before its marker:
# it ends what they left running and waits for it to end. A process of the
# run is a child of the script (in whatever process group or session), or
# one of the script's process group where the script leads it (a run of its
# own, or a Slurm job's script) or where the group is its batch's: Orvane's
# batch script, which leads its group, names it in BATCH_GROUP_ENV to the
# case scripts it runs one after another, so that all of the group but the
# batch script and the script's ancestors in it (what runs the script) is
# this case's, whatever variables it carries. A daemon that a command
# started in a session of its own is not the run's. They are looked for in
# /proc, only where /proc shows the script's own pid namespace (one made
# without a /proc of its own shows the host's): elsewhere the script ends
# its own background jobs. Each gets SIGTERM once; one still there
# LEFTOVER_GRACE_SECONDS later gets SIGKILL. Both are said in the run's log,
# in lines that begin with ENDING_TAG, so that a run that waits can be told
# what for.
BATCH_GROUP_ENV = "ORVANE_BATCH_GROUP"
LEFTOVER_GRACE_SECONDS = 5
ENDING_TAG = f"{RUN_SCRIPT}: ending process "
END_OF_RUN = r"""run_leftovers() {
    [ /proc/self -ef "/proc/$BASHPID" ] || { jobs -rp; return 0; }
    local line fields group spared=" " pid stat
    read -r line < "/proc/$$/stat" || return 0
    fields=(${line##*) })
    group=${fields[2]}
    if [ "$group" != "$$" ]; then
        [ "$group" = "$batch_group" ] || group=
        spared+="$group "
        pid=${fields[1]}
        while [ -n "$group" ] && [ "$pid" -gt 1 ] && read -r line 2>/dev/null < "/proc/$pid/stat"; do
            fields=(${line##*) })
            [ "${fields[2]}" = "$group" ] || break
            spared+="$pid "
            pid=${fields[1]}
        done
    fi
    for stat in /proc/[0-9]*/stat; do
        pid=${stat#/proc/}
        pid=${pid%/stat}
        [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] && read -r line 2>/dev/null < "$stat" || continue
        fields=(${line##*) })
        [ "${fields[0]}" != Z ] || continue
        [ "${fields[1]}" = "$$" ] || { [ "${fields[2]}" = "$group" ] && [[ "$spared" != *" $pid "* ]]; } || continue
        echo "$pid"
    done
}
say_ending() {
    local name=
    [ /proc/self -ef "/proc/$BASHPID" ] && read -r name 2>/dev/null < "/proc/$1/comm"
    TZ=UTC0 printf 'ENDING_TAG%s%s, %s: %s sent at %(%Y-%m-%dT%H:%M:%SZ)T\n' "$1" "${name:+ (\`$name\`)}" "$2" "$3" -1
}
end_leftovers() {
    local left pid
    local -A asked=() killed=()
    while left=$(run_leftovers) && [ -n "$left" ]; do
        for pid in $left; do
            if [ -z "${asked[$pid]-}" ]; then
                asked[$pid]=$SECONDS
                say_ending "$pid" "which its commands left running" SIGTERM
                kill -TERM "$pid" 2>/dev/null
            elif [ -z "${killed[$pid]-}" ] && (( SECONDS - asked[$pid] > GRACE )); then
                killed[$pid]=1
                say_ending "$pid" "which did not end within GRACE s of SIGTERM" SIGKILL
                kill -KILL "$pid" 2>/dev/null
            fi
        done
        sleep 0.1
    done
}""".replace("ENDING_TAG", ENDING_TAG).replace("GRACE", str(LEFTOVER_GRACE_SECONDS))
# The container's part: once `docker run` has ended, the container named by
# the id file must have ended too (the client can be killed, or lose the
# daemon, while the container goes on). A script ended by a signal passes
# it on to the container first. The id file lies in the case directory,
# which the container may write: only a container id's form is used, after
# `--`, and a file that holds anything else (or more) is named in the log
# and not waited on, as no container can be told by it.
END_OF_CONTAINER = r"""end_container() {
    local container state
    [ -s "$case_dir/CID_FILE" ] || return 0
    container=$(head -c 65 -- "$case_dir/CID_FILE")
    if ! [[ "$container" =~ ^[0-9a-f]{12,64}$ ]]; then
        echo "RUN_SCRIPT: CID_FILE holds no container id, so no container is waited for"
        return 0
    fi
    [ -z "$ending" ] || DOCKER kill --signal "$ending" -- "$container" >/dev/null 2>&1
    while :; do
        state=$(DOCKER container inspect --format '{{.State.Running}}' -- "$container" 2>&1)
        case "$state" in
            false | *"No such container"*) return 0 ;;
        esac
        sleep 1
    done
}"""


# What the script writes into the run log when a signal ends it, so that a
# failed run's review says why: the signal, and for a script submitted to
# Slurm the reason Slurm gave in the job's output file (sbatch's, in the
# folder it was submitted from: "*** JOB 42 ON node CANCELLED AT ... DUE TO
# TIME LIMIT ***"), or where to look for one.
ENDED_BY = r"""ended_by() {
    local output reason=
SLURM_REASON    echo "RUN_SCRIPT: ended by SIG$1$reason"
}""".replace("RUN_SCRIPT", RUN_SCRIPT)
SLURM_REASON = r"""    if [ -n "${SLURM_JOB_ID:-}" ]; then
        output="${SLURM_SUBMIT_DIR:-$PWD}/SLURM_OUTPUT"
        if [ -f "$output" ]; then
            reason=$(tail -c 65536 -- "$output" | grep -a -o '[*][*][*] JOB .* [*][*][*]' | tail -n 1) || reason=
        fi
        # Named within the working directory: a note is cut short past some
        # characters, and a long path must not cut off the file's name.
        reason=": ${reason:-Slurm job $SLURM_JOB_ID; see ${output#"${case_dir%/*}/"} for what Slurm said}"
    fi
""".replace("SLURM_OUTPUT", SLURM_OUTPUT.format("$SLURM_JOB_ID"))


def _ended_by() -> list[str]:
    """The script's ``ended_by``: Slurm's reason is looked for only in a
    script of the "hpc" mode (a run started from within a Slurm job of the
    user's own is no job of this launch)."""
    return ENDED_BY.replace("SLURM_REASON", SLURM_REASON if run_mode() == "hpc" else "").splitlines()


def write_run_script(
    case_dir: Path,
    commands: list[str],
    container: list[str] | None = None,
    claim: str | None = None,
    outcome: tuple[str, ...] = (),
) -> Path:
    """Write ``Allrun.sh``: it runs ``commands`` in the case directory with
    their output appended to the run log, exits non-zero on the first
    failure and leaves the completion marker behind once nothing it started
    runs any more: it ends what its commands left running (END_OF_RUN) and,
    in a container, waits for the container to end (END_OF_CONTAINER). A
    signal that ends it (SIGHUP, SIGINT, SIGTERM, as a cancelled job gets)
    ends it only once the command it runs has ended, so a solver that winds
    down for a while is still this run: its marker comes after. Killed
    outright (SIGKILL), it leaves no marker, and its run is lost.

    The marker names the run that wrote it: the script's process id, its
    claim's token and its container's id, so that a marker the user wrote by
    hand is never taken for the end of a job that still runs.

    Before its commands it removes what a run before left as its outcome,
    ``outcome`` (the skill's result files, relative to the case directory):
    a batch may run its case more than once, and each run is judged by what
    it leaves itself.

    With ``claim`` (the token of a case's own Slurm job's claim, see
    ``claims``) the script first takes that claim, and ends at once without
    a marker when it was given up or taken before.

    With ``container`` (a ``docker run`` command up to the image) the
    commands run inside that container. The marker is still written out
    here, on the host, so a container that never starts still ends the run.
    The script enters its case directory by absolute path: under Slurm it
    runs as a copy in the scheduler's spool, away from the case.
    """
    body, container_ending = (list(commands), []) if container is None else _in_container(commands, container)
    ending_names = " ".join(ending.name[3:] for ending in ENDING_SIGNALS)
    finished = "$$" + (f" {claim}" if claim is not None else "")
    if container is not None:
        finished += f' "$(head -c 65 -- "$case_dir/{CONTAINER_ID_FILE}" 2>/dev/null)"'
    lines = [
        "#!/bin/bash",
        "# Generated run script for this case.",
        f"cd {shlex.quote(str(case_dir))} || exit 1",
        *(claims.script_lines(case_dir, claim) if claim is not None else []),
        'case_dir="$PWD"',
        # Told only to this script: what it runs never takes the batch's group for its own.
        f"batch_group=${{{BATCH_GROUP_ENV}-}}; unset {BATCH_GROUP_ENV}",
        *END_OF_RUN.splitlines(),
        *container_ending,
        *_ended_by(),
        "ending=",
        # Bash runs a trap once the command in the foreground has ended.
        *(
            f"trap 'ending={ending.name[3:]}; ended_by {ending.name[3:]}; exit {128 + ending}' {ending.name[3:]}"
            for ending in ENDING_SIGNALS
        ),
        # Ignored from then on: the script waits for what it left running.
        f'trap \'status=$?; set +eo pipefail; trap "" {ending_names}; {{ end_leftovers; wait; }} 2>/dev/null; '
        f"{'end_container; ' if container_ending else ''}"
        f'echo {finished} > "$case_dir/{FINISHED_MARKER}"; exit $status\' EXIT',
        "set -eo pipefail",
        f"exec >> {RUN_LOG} 2>&1",
        f'echo "[$(date -u +%Y-%m-%dT%H:%M:%SZ)] {RUN_SCRIPT} started"',
        *_outcome_removal(outcome),
        *body,
        "",
    ]
    script = case_dir / RUN_SCRIPT
    replace_text(script, "\n".join(lines), mode=0o755)
    return script


def _outcome_removal(outcome: tuple[str, ...]) -> list[str]:
    """The lines that remove the result files ``outcome`` before a run: a
    folder of them that stands as a link (outermost first) goes, never what
    it points to, and a directory in a result's place stays."""
    lines = []
    for name in outcome:
        for folder in reversed(Path(name).parents[:-1]):
            lines.append(f"[ ! -L {shlex.quote(str(folder))} ] || rm -f -- {shlex.quote(str(folder))}")
        quoted = shlex.quote(name)
        lines.append(f"if [ -L {quoted} ] || [ ! -d {quoted} ]; then rm -f -- {quoted}; fi")
    return lines


def _in_container(commands: list[str], container: list[str]) -> tuple[list[str], list[str]]:
    """The lines that run ``commands`` in the container, and the script's
    function that waits for the container to end."""
    # Docker's init passes a signal to the commands' shell and the solver it
    # runs; the shell ends once the solver has (a trap runs after the command
    # in the foreground), so the container outlives a solver that winds down.
    traps = [f"trap 'exit {128 + ending}' {ending.name[3:]}" for ending in ENDING_SIGNALS]
    inner = [*container, "/bin/bash", "-eo", "pipefail", "-c", "\n".join([*traps, *commands])]
    body = [
        # Docker refuses to write the id file of a new container over an old one.
        f"rm -f -- {CONTAINER_ID_FILE}",
        f"{shlex.join(inner)} || {{",
        "    status=$?",
        '    if [ "$status" -gt 128 ]; then',
        # The status is the container's, or that of the client itself killed
        # (its container then goes on, and is waited for below).
        f'        echo "{RUN_SCRIPT}: docker run failed with status $status: it or its container was killed by signal'
        ' $((status - 128))"',
        f'    elif [ "$status" -ge {DOCKER_RUN_FAILED} ]; then',
        f'        echo "{RUN_SCRIPT}: docker run failed with status $status ({DOCKER_RUN_FAILED}: Docker could not run'
        ' the container; 126, 127: the command could not be started in it); see the message above."',
        "    fi",
        '    exit "$status"',
        "}",
    ]
    ending = (
        END_OF_CONTAINER.replace("CID_FILE", CONTAINER_ID_FILE)
        .replace("RUN_SCRIPT", RUN_SCRIPT)
        .replace("DOCKER", shlex.quote(container[0]))
    )
    return body, ending.splitlines()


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
