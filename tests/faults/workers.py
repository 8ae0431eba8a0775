"""Work done in child processes by the data-safety tests: an agent whose one
skill configures without assets and whose run only records its commands
through the stand-in launcher (taking the audit file's lock), a
configure-and-run loop that reports every call it got an answer for, and a
loop of configurations that each fail once their directory is made (the
skill refuses the binding), which makes a ready file after its first one
and ends once a stop file appears.

    python -m tests.faults.workers loop <work_dir> <tag> <count>
    python -m tests.faults.workers refuse <work_dir> <ready_file> <stop_file>
"""

from __future__ import annotations

import sys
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


def install() -> None:
    """Makes the light agent the only installed agent of this process."""
    module = types.ModuleType(PACKAGE)
    module.LightAgent = LightAgent
    sys.modules[PACKAGE] = module
    orvane_module.AGENT_REGISTRY = [{"name": PACKAGE, "class": "LightAgent"}]


def configure(orv, label: str) -> str:
    return orv.set_skill_inputs(AGENT, SKILL, [{"inputs": {"label": label}}])["cases"][0]["case_name"]


def loop(work_dir: str, tag: str, count: int, acknowledge=print) -> None:
    """Configures and runs `count` cases, acknowledging each answered call
    as "configured <case>" or "ran <case>"."""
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


if __name__ == "__main__":
    install()
    command, *arguments = sys.argv[1:]
    if command == "loop":
        loop(arguments[0], arguments[1], int(arguments[2]), acknowledge=lambda line: print(line, flush=True))
    elif command == "refuse":
        refuse(arguments[0], arguments[1], arguments[2])
    else:
        raise SystemExit(f"unknown command {command}")
