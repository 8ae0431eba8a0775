"""Work done in child processes by the data-safety tests: an agent whose one
skill configures without assets and whose run only records its commands
through the stand-in launcher (taking the audit file's lock), a
configure-and-run loop that reports every call it got an answer for, and a
loop of configurations that each fail once their directory is made (the
skill refuses the binding), which makes a ready file after its first one
and ends once a stop file appears; and a program whose main thread exits
while daemon threads are inside calls (configure-and-run loops, or waiting
monitors), which acknowledges every call answered to a loop in a file.

    python -m tests.faults.workers loop <work_dir> <tag> <count>
    python -m tests.faults.workers refuse <work_dir> <ready_file> <stop_file>
    python -m tests.faults.workers exit <loop|monitor> <work_dir> <acknowledgements> <threads> <shared|own> <status>
"""

from __future__ import annotations

import os
import sys
import threading
import types
from pathlib import Path

import brenvik.orvane as orvane_module
from veldra_base import BaseAgent, BaseSkill, launch

AGENT = "uav"
SKILL = "light"
PACKAGE = "tests_faults_light_agent"


class LightSkill(BaseSkill):
    name = SKILL
    description = "Configures without assets; its run only records its commands."
    case_tag = "light"
    input_info = {"label": {"type": "str", "description": "Any text."}}

    def run(self) -> str:
        launch.record_phase_commands(Path(self.case_dir), "run", ["Allrun.sh"])
        return "recorded"


class LightAgent(BaseAgent):
    name = AGENT
    skill_classes = (LightSkill,)


def install(agent_class: type = LightAgent) -> None:
    """Makes the light agent (or `agent_class` in its place) the only
    installed agent of this process."""
    module = types.ModuleType(PACKAGE)
    module.LightAgent = agent_class
    sys.modules[PACKAGE] = module
    orvane_module.AGENT_REGISTRY = [{"name": PACKAGE, "class": "LightAgent"}]


def configure(orv, label: str) -> str:
    return orv.set_skill_inputs(AGENT, SKILL, [{"inputs": {"label": label}}])["cases"][0]["case_name"]


def loop(work_dir: str, tag: str, count: int, acknowledge=print, orv=None) -> None:
    """Configures and runs `count` cases (on `orv`, or on an Orvane of its
    own), acknowledging each answered call as "configured <case>" or
    "ran <case>"."""
    if orv is None:
        orv = orvane_module.Orvane(work_dir)
    for index in range(count):
        case = configure(orv, f"{tag}-{index}")
        acknowledge(f"configured {case}")
        orv.run(AGENT, SKILL, [case])
        acknowledge(f"ran {case}")


class Refused(Exception):
    """The binding a refusing skill turns down."""


def refuse(work_dir: str, ready_file: str, stop_file: str) -> None:
    """Configures cases whose binding the skill refuses, each taking its new
    directory back, until `stop_file` exists; `ready_file` is made once the
    first has failed."""
    orv = orvane_module.Orvane(work_dir)
    skill = orv._get_agent_skill_objs(AGENT, SKILL)[1]

    def refused(case_dir):
        raise Refused(case_dir)

    skill.bind_case_dir = refused
    while not Path(stop_file).exists():
        try:
            configure(orv, "refused")
        except Refused:
            pass
        Path(ready_file).touch()


class PollInterval:
    """The waiting monitors' poll interval: short, so that a waiting thread
    takes the interpreter lock back all the time; reading it tells that a
    monitor waits."""

    def __init__(self, waiting: threading.Semaphore) -> None:
        self.waiting = waiting

    def __float__(self) -> float:
        self.waiting.release()
        return 0.001


def exit_inside_calls(mode: str, work_dir: str, acknowledgements: str, threads: int, shared: bool, status: int) -> None:
    """Starts `threads` daemon threads, each on an Orvane of its own or all on
    one (`shared`), and exits with `status` while they are inside calls
    (every answered configuration or run written into `acknowledgements` at
    once): once each loop has been answered twice, or once each monitor
    waits for a run that never ends (on a shared instance, the first one,
    the others waiting for their turn)."""
    fd = os.open(acknowledgements, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def write(line: str) -> None:
        os.write(fd, f"{line}\n".encode())  # in the kernel once written

    under_way = threading.Semaphore(0)
    orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = PollInterval(under_way)
    orvane_module.WAIT_FOR_RUN_TIMEOUT_SECONDS = 3600.0
    common = orvane_module.Orvane(work_dir) if shared else None

    def looping(tag: str) -> None:
        answers = 0

        def acknowledge(line: str) -> None:
            nonlocal answers
            write(line)
            answers += 1
            if answers == 2:
                under_way.release()

        loop(work_dir, tag, 1_000_000, acknowledge, common)

    def monitoring(tag: str) -> None:
        orv = common if common is not None else orvane_module.Orvane(work_dir)
        case = configure(orv, tag)
        write(f"configured {case}")
        orv.monitor_run(AGENT, SKILL, [case], wait=True)

    for index in range(threads):
        threading.Thread(target=looping if mode == "loop" else monitoring, args=(f"t{index}",), daemon=True).start()
    for _ in range(1 if mode == "monitor" and shared else threads):
        under_way.acquire()
    sys.exit(status)


if __name__ == "__main__":
    install()
    command, *arguments = sys.argv[1:]
    if command == "loop":
        loop(arguments[0], arguments[1], int(arguments[2]), acknowledge=lambda line: print(line, flush=True))
    elif command == "refuse":
        refuse(arguments[0], arguments[1], arguments[2])
    elif command == "exit":
        exit_inside_calls(
            arguments[0], arguments[1], arguments[2], int(arguments[3]), arguments[4] == "shared", int(arguments[5])
        )
    else:
        raise SystemExit(f"unknown command {command}")
