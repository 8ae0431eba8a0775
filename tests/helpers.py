"""Helpers the tests share: fake skills, a configured-cases set-up, reading
what a working directory holds, waiting for an event with a deadline, and
work done in a forked child or beside a call held open in a thread.
Fixtures live in conftest.py."""

from __future__ import annotations

import fcntl
import itertools
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time
import types
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import brenvik.orvane as orvane_module
from veldra_base import BaseSkill

_counter = itertools.count()

REPO_ROOT = Path(__file__).resolve().parent.parent

# How long something that happens at once (a refusal, a call that returns
# without waiting) may take on a busy machine before it counts as hung. A
# deadline in a test only tells a hang from a slow machine; speeds are
# measured in bench/.
PROMPT_SECONDS = 60.0

# How long a stand-in run, launched detached, may take on a busy machine
# before it counts as hung: what tests that wait for runs give them.
RUN_SECONDS = 120.0

# How long a forked child may take to answer before it counts as hung.
CHILD_SECONDS = 60.0

# The companion file every read-modify-write of the audit file locks.
AUDIT_LOCK = "agent_workflow.json.lock"
# The file whose keys a launch of cases locks: it holds nothing, and a launch
# creates it before it looks whether it may launch.
LAUNCH_LOCKS = "agent_launches.lock"

# What a child process given an environment of its own must still inherit to
# load the modules this process loads, the way it loads them: the module
# path and, in the sanitizer job, the preloaded runtime and its options, and
# the editable install's finder told to stand aside for the sanitized build.
LOADER_VARIABLES = (
    "PYTHONPATH",
    "LD_PRELOAD",
    "PYTHONMALLOC",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "SKBUILD_EDITABLE_SKIP",
    "BRENVIK_CHECKOUT_BUILT",
)


def batch_mode_error(mode: str | None) -> str:
    """Orvane's refusal of a batch launch under ORVANE_RUN_MODE `mode` (None:
    unset): it names the variable, its value and the modes that launch one."""
    now = f'"{mode.strip().lower()}"' if mode and mode.strip() else "unset or empty"
    return (
        "submit_run_batch() is only available when run_mode is Docker, Native, or HPC. The run mode is "
        f'ORVANE_RUN_MODE (now {now}): set it to "native", "docker" or "hpc" in the environment of the process '
        "that launches the runs (for brenvik-mcp, the server's environment when it starts)."
    )


def loader_environment() -> dict[str, str]:
    return {name: os.environ[name] for name in LOADER_VARIABLES if name in os.environ}


def loader_environment_with_repository() -> dict[str, str]:
    """loader_environment(), with the repository first on the module path,
    for a child that runs one of the tests' own modules."""
    inherited = loader_environment()
    return {**inherited, "PYTHONPATH": os.pathsep.join(filter(None, [str(REPO_ROOT), inherited.get("PYTHONPATH")]))}


class TextSubclass(str):
    """A str that is not exactly a str: refused wherever text is required."""


def make_skill(
    name: str,
    *,
    prereq: str | None = None,
    tag: str = "case",
    assets: str | None = None,
    inputs: dict[str, dict[str, Any]] | None = None,
    **members: Any,
) -> BaseSkill:
    """A skill object of the stand-in base class with the given description;
    `members` override methods or attributes on the class."""
    attributes = {
        "name": name,
        "description": f"Test skill {name}",
        "prereq_skill": prereq,
        "case_tag": tag,
        "asset_package": assets,
        "input_info": inputs or {},
    }
    attributes.update(members)
    cls = type(f"Skill_{next(_counter)}", (BaseSkill,), attributes)
    return cls()


def configured_cases(install_agents, work_dir: Path, skill: BaseSkill, inputs: list[dict]) -> types.SimpleNamespace:
    """Registers `skill` as the only skill of agent "uav", constructs an Orvane
    and configures one case per inputs dict: (orv, skill, names, work)."""
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    cases = orv.set_skill_inputs("uav", skill.name, [{"inputs": case_inputs} for case_inputs in inputs])["cases"]
    return types.SimpleNamespace(orv=orv, skill=skill, names=[case["case_name"] for case in cases], work=work_dir)


def read_json(path: Path | str) -> Any:
    return json.loads(Path(path).read_text(encoding="utf-8"))


def read_audit(work: Path | str) -> dict:
    """The parsed audit file of a working directory."""
    return read_json(Path(work) / "agent_workflow.json")


def audit_bytes(work: Path | str) -> bytes:
    return (Path(work) / "agent_workflow.json").read_bytes()


def finished_case(orv, agent: str, skill: str, case: dict) -> str:
    """One case configured, run and monitored to its pass: its name."""
    name = orv.set_skill_inputs(agent, skill, [case])["cases"][0]["case_name"]
    orv.run(agent, skill, [name])
    assert orv.monitor_run(agent, skill, [name])["cases"][0]["monitor_run"]["status"] == "pass"
    return name


def recorded_phases(work: Path | str, case_name: str) -> dict:
    """The phase entries the audit file holds for one case."""
    return read_audit(work)["cases"][case_name]["phases"]


def edit_audit(work: Path | str, change: Callable[[dict], None]) -> None:
    """Changes the audit file as another writer would: under its lock, the
    revision advanced after the rewrite (docs/working-directory.md)."""
    path = Path(work) / "agent_workflow.json"
    lock = os.open(f"{path}.lock", os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        document = json.loads(path.read_text(encoding="utf-8"))
        change(document)
        path.write_text(json.dumps(document, indent=2), encoding="utf-8")
        line = os.pread(lock, 64, 0).split(b"\n")[0]
        revision = b"%d\n" % ((int(line) if line.isdigit() and len(line) <= 18 else 0) + 1)
        os.pwrite(lock, revision, 0)
        os.ftruncate(lock, len(revision))
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        os.close(lock)


def audit_parses(monkeypatch) -> list[str]:
    """Keeps every audit text parsed through the host's json from now on
    (the C++ modules parse through it): the reads of the audit file."""
    parses: list[str] = []
    real_loads = json.loads

    def loads(text, *args, **kwargs):
        if "Orvane audit trail" in text:
            parses.append(text)
        return real_loads(text, *args, **kwargs)

    monkeypatch.setattr(json, "loads", loads)
    return parses


def ended_process_group() -> int:
    """The id of a process group that existed on this machine and has ended."""
    child = subprocess.Popen(["true"], start_new_session=True)
    child.wait()
    return child.pid


def group_exists(group: int) -> bool:
    """Whether a process of group `group` is still there."""
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


def command_line(pid: int | str) -> list[str]:
    """Process `pid`'s arguments; none where it has ended (or is a zombie)."""
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode("utf-8", "replace").split("\0")[:-1]
    except OSError:
        return []


def start_ticks(pid: int) -> int:
    """When process `pid` started, in clock ticks after boot (/proc/PID/stat)."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rfind(")") + 1 :].split()[19])


def wait_until(condition: Callable[[], bool], seconds: float = PROMPT_SECONDS, interval: float = 0.02) -> bool:
    """Polls `condition` until it holds or `seconds` have passed; returns
    whether it held. For events another process brings about."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


# The system calls of a sleep, by machine: nanosleep, clock_nanosleep.
SLEEP_SYSCALLS = {"x86_64": {35, 230}, "aarch64": {101, 115}}


def sleeping_in_the_kernel(native_thread_id: int) -> bool:
    """Whether the thread is blocked in a sleep system call (where a signal
    taken by another thread does not wake it); True where it cannot be told."""
    calls = SLEEP_SYSCALLS.get(os.uname().machine)
    try:
        current = Path(f"/proc/self/task/{native_thread_id}/syscall").read_text().split()[0]
    except (OSError, IndexError):
        return True
    return calls is None or (current.lstrip("-").isdigit() and int(current) in calls)


def waits_for_a_holder(thread: threading.Thread, seconds: float = PROMPT_SECONDS) -> bool:
    """Waits until `thread`, inside a call, sleeps between its tries at a lock
    another holds (as the waits for kernel locks do): True then, False when
    the thread ended first (it did not wait) or `seconds` passed."""
    seen = wait_until(
        lambda: not thread.is_alive() or sleeping_in_the_kernel(thread.native_id), seconds, interval=0.002
    )
    return seen and thread.is_alive()


def run_python(
    *arguments: str, env: dict[str, str] | None = None, prefix: tuple[str, ...] = (), timeout: float = 120
) -> subprocess.CompletedProcess:
    """Runs `python <arguments>` in a child process from the repository root
    (so `tests` imports), with this interpreter, this environment plus `env`,
    and under `prefix` (a command such as setpriv) when given."""
    return subprocess.run(
        [*prefix, sys.executable, *arguments],
        cwd=REPO_ROOT,
        env={**os.environ, **(env or {})},
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# One case's lifecycle call by a fresh Orvane over a working directory.
CASE_CALL = """
import json, sys
import brenvik.orvane as o
print(json.dumps(getattr(o.Orvane(sys.argv[1]), sys.argv[2])(sys.argv[3], sys.argv[4], [sys.argv[5]])))
"""


def case_call_apart(
    work_dir: Path, operation: str, agent: str, skill: str, case_name: str, seconds: float = CHILD_SECONDS
) -> dict:
    """``operation`` (e.g. "monitor_run", "analyze") of one case in a child
    process with a deadline, so that a call that blocks fails the test
    instead of hanging the suite. The case's entry of the result."""
    try:
        done = run_python("-c", CASE_CALL, str(work_dir), operation, agent, skill, case_name, timeout=seconds)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{operation} did not answer within {seconds:g} s") from None
    assert done.returncode == 0, done.stderr
    [case] = json.loads(done.stdout)["cases"]
    return case


# Set in the environment of a test's launcher process, which its children
# inherit: processes_in finds them before they entered the directory.
LAUNCHED_OVER = "BRENVIK_TEST_LAUNCHED_OVER"


def processes_in(directory: Path) -> list[int]:
    """The processes that work in `directory` now: their working directory
    lies there, or they descend from a launcher over it (LAUNCHED_OVER in
    their environment), such as a run not yet in its case directory."""
    inside = str(directory)
    marker = f"{LAUNCHED_OVER}={inside}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            with open(f"/proc/{entry}/environ", "rb") as environ:
                variables = environ.read().split(b"\0")
        except OSError:
            continue
        if cwd == inside or cwd.startswith(inside + "/") or marker in variables:
            found.append(int(entry))
    return found


def batches_going(work_dir: Path) -> bool:
    """Whether a process of a batch of the working directory is still there,
    other than a zombie: as the batch's process record names it, so also
    one not yet in the batch's folder (the last case of a batch is under way
    until its batch is gone). A record that cannot be read names none."""
    return any(map(_batch_goes, Path(work_dir).glob("_run_batches/*/batch_process.json")))


def _batch_goes(record: Path) -> bool:
    try:
        group = json.loads(record.read_text())["pgid"]
    except (OSError, ValueError, KeyError, TypeError):
        return False
    if not isinstance(group, int) or group <= 0 or not group_exists(group):
        return False
    return any(_lives_in(entry, group) for entry in os.listdir("/proc") if entry.isdigit())


def _lives_in(pid: str, group: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    state, _parent, in_group = stat[stat.rfind(")") + 2 :].split()[:3]
    return state != "Z" and int(in_group) == group


def lock_is_free(path: Path) -> bool:
    """Whether the exclusive flock of a lock file can be taken at once (it is
    let go at once)."""
    fd = os.open(path, os.O_RDONLY | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def child_lives(pid_file: Path) -> bool:
    """Whether the process whose id `pid_file` holds still exists."""
    try:
        os.kill(int(pid_file.read_text()), 0)
    except ProcessLookupError:
        return False
    return True


def in_forked_child(work: Callable[[], str], seconds: float = CHILD_SECONDS) -> tuple[str, int]:
    """Forks; the child runs `work` and sends back its text. The text (or
    "(no answer)" when the child gives none within `seconds`, when it is
    killed) and the child's exit code."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # Forking beside a thread is the point of these tests.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_end)
            os.write(write_end, work().encode())
        except BaseException as error:
            os.write(write_end, f"{type(error).__name__}: {error}".encode())
            status = 1
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        ready, _, _ = select.select([pipe], [], [], seconds)
        answer = pipe.read().decode() if ready else "(no answer)"
        if not ready:
            os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    return answer, os.waitstatus_to_exitcode(status)


def joined_and_gone(thread: threading.Thread) -> None:
    """Joins `thread` and waits until it has left the kernel too: joined, it
    may still be ending there, freeing its memory, and a fork then can leave
    the child an allocator lock that nothing will free (a sanitizer's
    allocator takes none for a fork)."""
    thread.join(CHILD_SECONDS)
    task = Path(f"/proc/self/task/{thread.native_id}")
    assert wait_until(lambda: not task.exists(), CHILD_SECONDS), f"thread {thread.name} never ended"


class InsideACall:
    """A thread inside `call` (on an Orvane or a Travenor) that waits, in the
    skill's code, until the `with` block ends; the call's result (or its
    error) once it returns."""

    def __init__(self, call: Callable[[], object]):
        self.entered, self.released = threading.Event(), threading.Event()
        self.outcome: dict[str, object] = {}
        self.thread = threading.Thread(target=self._run, args=(call,))

    def _run(self, call) -> None:
        try:
            self.outcome["result"] = call()
        except BaseException as error:  # reported to the test
            self.outcome["error"] = error

    def wait_in_skill(self) -> None:
        self.entered.set()
        assert self.released.wait(60), "the test never released the call"

    def __enter__(self) -> InsideACall:
        self.thread.start()
        assert self.entered.wait(30), "the call never reached the skill"
        return self

    def __exit__(self, *exc) -> None:
        self.released.set()
        joined_and_gone(self.thread)


class HeldRuns:
    """Holds the held quick agent's shape runs (tests/server/held_server.py),
    whoever starts them, from construction until `release`."""

    def __init__(self, lock_path: Path):
        self.env = {"HELD_RUNS_LOCK": str(lock_path)}
        self._fd: int | None = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(self._fd, fcntl.LOCK_EX)

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def held(self) -> int:
        """How many runs are held in their command: its `flock` has started,
        so a signal to the run's process group now reaches the command too.
        (One sent while the commands' shell is about to start it reaches the
        shell alone, which runs its trap only once the command has ended.)"""
        hold = ["flock", self.env["HELD_RUNS_LOCK"], "true"]
        return sum(command_line(entry.name) == hold for entry in Path("/proc").iterdir() if entry.name.isdigit())


class HeldReads:
    """Holds the held quick agent's reads of the shape's input information
    (tests/server/held_server.py), while held: from construction until
    `release`, and again from `hold`."""

    def __init__(self, lock_path: Path):
        self.env = {"HELD_READS_LOCK": str(lock_path)}
        self._lock = lock_path
        self._fd: int | None = None
        self.hold()

    def hold(self) -> None:
        if self._fd is None:
            self._fd = os.open(self._lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            fcntl.flock(self._fd, fcntl.LOCK_EX)

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def begun(self) -> int:
        """How many held reads have begun."""
        begun = self._lock.with_name(self._lock.name + ".begun")
        return len(begun.read_text().splitlines()) if begun.exists() else 0


# -- the in-flight refusal ------------------------------------------------------


# Why a run nothing here can tell gone cannot be told, unless its skill's
# liveness hook failed (then that failure is named).
NOT_TOLD_WHY = "it runs on another machine, or its skill or engine does not say"
# Why, in the stand-in skills' words, for a run of another machine or of
# other namespaces of this one.
ANOTHER_MACHINE_WHY = "it was started on another machine, {}"
OTHER_NAMESPACE_WHY = (
    "it was started in another {} namespace, whose process ids and start times this process cannot read"
)


def unknown_run_text(subject: str, why: str = NOT_TOLD_WHY) -> str:
    """What ends the wait for a run nothing here can tell gone."""
    return (
        f"Whether {subject} is still going cannot be told from here ({why}), so it stays in flight until it "
        "writes `run_finished.pid`, or until the user, who knows it is gone, writes that file into its case "
        "directory."
    )


def in_flight_refusal(
    agent: str, skill: str, names: list[str], unknown=(), operation: str = "run", why: str = NOT_TOLD_WHY
) -> dict:
    """The answer to a launch of cases in flight, as validate_workflow gives
    it; `unknown`: the cases whose run nothing here can tell gone, for the
    reason `why`. The launching operations raise its message and required
    action, joined by a blank."""

    def quoted(cases):
        return ", ".join(f"`{name}`" for name in cases)

    action = (
        f"Call `monitor_run` for agent `{agent}` and skill `{skill}` using exact case name(s) {quoted(names)} "
        "until it returns `pass` or `warning`, or `fail` for a run that finished or was lost; then call "
        f"`{operation}` again."
    )
    if unknown:
        action += " " + unknown_run_text(f"the run of case(s) {quoted(unknown)}", why)
    return {
        "status": "workflow_order_error",
        "error_scope": "case_names",
        "message": f"Cannot call `{operation}` for case(s) {quoted(names)} while a launch of each is still in flight.",
        "required_action": action,
        "next_tool_call": {
            "tool": "monitor_run",
            "arguments": {"agent": agent, "skill": skill, "case_names": names, "wait": True},
        },
    }


def raised_refusal(answer: dict) -> str:
    """The text a launching operation raises for an in-flight refusal."""
    return f"{answer['message']} {answer['required_action']}"


# -- runs of a case at once --------------------------------------------------------

# Where a run that began while another run of its case was going says so.
OVERLAPS = "overlaps.log"


def holding_run_lock(commands: list[str]) -> list[str]:
    """`commands` as one run command that holds its case's `run.lock` for as
    long as any process it started lives (each inherits the lock; the run
    script itself lets go of it once they are done): a run that finds the
    lock taken, another run of its case still going, writes a line into the
    case's OVERLAPS. In a container as on the host."""
    return ["{ flock -n 9 || echo overlap >> " + OVERLAPS + "\n" + "\n".join(commands) + "\n} 9>>run.lock"]


def runs_at_once(case_dir: Path) -> int:
    """How many runs of the case began while another was going."""
    log = Path(case_dir) / OVERLAPS
    return len(log.read_text().splitlines()) if log.exists() else 0
