"""A launcher in a process of its own, for the tests of launches made from
several processes: an Orvane over WORK_DIR with the quick agent
(tests/travenor/quick_agent.py; its shape runs held while HELD_RUNS_LOCK is
set, tests/server/held_server.py) calls `run` on the shape cases NAMES (a
JSON list) and prints one JSON line: {"launched": [...], "batch_name": ...}
or {"refused": <the in-flight refusal>}.

    python -m tests.orvane.launcher WORK_DIR NAMES [HOW]

HOW, when given: "stopped-inside" stops the process (SIGSTOP) inside the
skill's launcher, holding the cases' launch locks; "killed-after-start"
kills it (SIGKILL) once the skill's launcher has started the run, before
Orvane records the launch; "killed-inside" kills it inside the skill's
launcher, before the case's script starts; "slow-probe:<file>" makes
the skill's is_job_alive touch <file>.asked and wait until <file> exists, as
an engine that answers slowly, while the launch holds the locks;
"fails-inside:<file>" makes the skill's launcher touch <file>.asked, wait
until <file> exists and fail, so the launch fails after it held the locks;
"forks-then-killed-inside:<file>" makes another thread fork a child inside
the skill's launcher, while the launch holds the cases' locks (the child
writes its id to <file> and lives on for a minute), then kills the process
(SIGKILL).
Two hold the launch back: the process prints a line "ready" once its Orvane
is made, then "at-go:<file>" waits until <file> exists, "after-pending"
until WORK_DIR holds a batch's launch record. Without HOW it launches at once.
With RUN_COMMANDS set (a JSON list), the runs run those command lines.
With HOLDING_RUN_LOCKS set, each run holds its case's run lock
(tests/helpers.py: holding_run_lock), so that a run beside another of its
case says so.

In a test, `launcher_command(...)` runs it, in the environment
`launcher_env(WORK_DIR, ...)` builds.
"""

from __future__ import annotations

import json
import os
import signal
import sys
import threading
import time
from pathlib import Path

from tests.helpers import LAUNCHED_OVER, holding_run_lock, loader_environment_with_repository
from tests.server.held_server import HeldQuickAgent
from tests.travenor import quick_agent

HOLDING_RUN_LOCKS = "HOLDING_RUN_LOCKS"
RUN_COMMANDS = "RUN_COMMANDS"


def launcher_command(work_dir: Path, names: list[str], how: str = "") -> list[str]:
    return [sys.executable, "-m", "tests.orvane.launcher", str(work_dir), json.dumps(names), *([how] if how else [])]


def launcher_env(work_dir: Path, **variables: str) -> dict[str, str]:
    """The environment of a launching child over `work_dir`: what loads the
    modules as this process does, the repository on the module path, runs
    native, this process's PATH and HOME beside the working directory;
    `variables` add to it or take the place of those."""
    return {
        **loader_environment_with_repository(),
        "ORVANE_RUN_MODE": "native",
        "PATH": os.environ["PATH"],
        "HOME": str(Path(work_dir).parent),
        LAUNCHED_OVER: str(work_dir),
        **variables,
    }


def stop_inside(skill) -> None:
    launcher = skill._execute_commands

    def stopped(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGSTOP)
        return launcher(*args, **kwargs)

    skill._execute_commands = stopped


def killed_inside(skill) -> None:
    skill._execute_commands = lambda *args, **kwargs: os.kill(os.getpid(), signal.SIGKILL)


def killed_after_start(skill) -> None:
    launcher = skill._execute_commands

    def started_then_killed(*args, **kwargs):
        launcher(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGKILL)

    skill._execute_commands = started_then_killed


def forks_then_killed_inside(skill, pid_file: Path) -> None:
    """A child forked by another thread (as multiprocessing forks) while the
    launch holds its locks, which outlives the launcher."""

    def fork() -> None:
        if os.fork() == 0:
            # Off the launcher's output, which its reader waits on.
            null = os.open(os.devnull, os.O_RDWR)
            for stream in (0, 1, 2):
                os.dup2(null, stream)
            pid_file.write_text(f"{os.getpid()}\n")
            time.sleep(600)  # ended with the test (outliving_child)
            os._exit(0)

    def forked_then_killed(*args, **kwargs):
        forking = threading.Thread(target=fork)
        forking.start()
        forking.join()
        while not pid_file.exists():
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGKILL)

    skill._execute_commands = forked_then_killed


def held_at(gate: Path) -> None:
    """Says it got here, then waits until the test lets it go on."""
    gate.with_name(gate.name + ".asked").touch()
    while not gate.exists():
        time.sleep(0.01)


def slow_probe(skill, gate: Path) -> None:
    probe = skill.is_job_alive

    def slow(job_dir):
        held_at(gate)
        return probe(job_dir)

    skill.is_job_alive = slow


def fails_inside(skill, gate: Path) -> None:
    def failing(*args, **kwargs):
        held_at(gate)
        raise RuntimeError("the engine refused the run")

    skill._execute_commands = failing


def held_back(work: str, how: str) -> None:
    """Says it is ready, then waits for what `how` names before it launches."""
    print("ready", flush=True)
    if how == "after-pending":
        # The pending record, or on a busy machine the record the batch took.
        while not list(Path(work).glob("_run_batches/*/batch_*.json")):
            pass
    else:
        go = Path(how.split(":", 1)[1])
        while not go.exists():
            time.sleep(0.001)


def main() -> None:
    work, names = sys.argv[1], json.loads(sys.argv[2])
    how = sys.argv[3] if len(sys.argv) > 3 else ""
    quick_agent.install(HeldQuickAgent if os.environ.get("HELD_RUNS_LOCK") else quick_agent.QuickAgent)
    import brenvik.orvane as orvane_module

    orv = orvane_module.Orvane(work)
    skill = orv.agents[quick_agent.AGENT].get_skill(quick_agent.SHAPE)
    if os.environ.get(RUN_COMMANDS):
        chosen = json.loads(os.environ[RUN_COMMANDS])
        skill.build_run_commands = lambda: list(chosen)
    if os.environ.get(HOLDING_RUN_LOCKS):
        commands = skill.build_run_commands
        skill.build_run_commands = lambda: holding_run_lock(commands())
    if how == "stopped-inside":
        stop_inside(skill)
    elif how == "killed-inside":
        killed_inside(skill)
    elif how == "killed-after-start":
        killed_after_start(skill)
    elif how.startswith("slow-probe:"):
        slow_probe(skill, Path(how.split(":", 1)[1]))
    elif how.startswith("fails-inside:"):
        fails_inside(skill, Path(how.split(":", 1)[1]))
    elif how.startswith("forks-then-killed-inside:"):
        forks_then_killed_inside(skill, Path(how.split(":", 1)[1]))
    elif how == "after-pending" or how.startswith("at-go:"):
        held_back(work, how)
    try:
        result = orv.run(quick_agent.AGENT, quick_agent.SHAPE, names)
    except RuntimeError as error:
        print(json.dumps({"refused": str(error)}), flush=True)
        return
    print(
        json.dumps(
            {"launched": [case["case_name"] for case in result["cases"]], "batch_name": result.get("batch_name")}
        ),
        flush=True,
    )


if __name__ == "__main__":
    main()
