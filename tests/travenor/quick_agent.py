"""A quick agent for tests and benchmarks that run whole workflows many
times: two skills ("shape", and "solve" on a finished shape) whose run is one
shell line through the stand-in launcher, so a run finishes at once and no
interpreter starts. Every launch of a case appends the case's name to
<work_dir>/launches.log, which no case directory copy carries along.

    install()  # makes it (or a variant of its class) the only registered agent of this process
    configure(orv, count)  # configures `count` shape cases: their names
"""

from __future__ import annotations

import sys
import types
from pathlib import Path
from typing import Any

import brenvik.orvane as orvane_module
from veldra_base import BaseAgent, BaseSkill

AGENT, SHAPE, SOLVE = "quick", "shape", "solve"
PACKAGE = "tests_travenor_quick_agent"
ASSETS = "tests.travenor.quick_assets"
LAUNCH_LOG = "launches.log"
RESULT = "result.json"
RUN_COMMAND = f'basename "$PWD" >> ../{LAUNCH_LOG} && echo "{{}}" > {RESULT}'


class QuickSkill(BaseSkill):
    asset_package = ASSETS
    result_files = (RESULT,)

    def build_run_commands(self) -> list[str]:
        return [RUN_COMMAND]

    def compute_metrics(self) -> dict[str, Any]:
        self._read_output(RESULT)
        return {"size": self._case_inputs().get("size")}


class Shape(QuickSkill):
    name = SHAPE
    description = "A shape of a size."
    case_tag = "shape"
    input_info = {"size": {"type": "float", "default": 1.0, "description": "Size in m."}}


class Solve(QuickSkill):
    name = SOLVE
    description = "A solution on a finished shape."
    prereq_skill = SHAPE
    case_tag = "solve"
    input_info = {
        "size": {"type": "float", "default": "$prereq.size", "description": "Size of the shape in m."},
        "angle": {"type": "float", "default": 0.0, "description": "Angle in degrees."},
    }


class QuickAgent(BaseAgent):
    name = AGENT
    skill_classes = (Shape, Solve)


def _registration(agent: type[BaseAgent]) -> tuple[types.ModuleType, list[dict[str, str]]]:
    """The module that holds `agent`, and the agent registry naming it alone."""
    module = types.ModuleType(PACKAGE)
    setattr(module, agent.__name__, agent)
    return module, [{"name": PACKAGE, "class": agent.__name__}]


def install(agent: type[BaseAgent] = QuickAgent) -> None:
    module, registry = _registration(agent)
    sys.modules[PACKAGE] = module
    orvane_module.AGENT_REGISTRY = registry


def install_for_test(monkeypatch, agent: type[BaseAgent] = QuickAgent) -> None:
    """install(), undone by `monkeypatch` when the test ends."""
    module, registry = _registration(agent)
    monkeypatch.setitem(sys.modules, PACKAGE, module)
    monkeypatch.setattr(orvane_module, "AGENT_REGISTRY", registry)


def configure(orv, count: int) -> list[str]:
    """Configures `count` shape cases of sizes 0, 1, ...: their names."""
    return [
        case["case_name"]
        for case in orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {"size": float(index)}} for index in range(count)])[
            "cases"
        ]
    ]


def sweep_request(count: int) -> dict[str, Any]:
    """A solve sweep of `count` angles on one shape: the build arguments."""
    return {
        "scenario": "single-skill-with-prereq-multi-run",
        "agent": AGENT,
        "skill": SOLVE,
        "payload": {
            "prereq_cases": [{"inputs": {"size": 2.0}}],
            "cases": [{"inputs": {"angle": float(index)}} for index in range(count)],
        },
    }


def shape_sweep_request(count: int) -> dict[str, Any]:
    """A sweep of `count` shapes of sizes 0, 1, ..., with no prerequisite:
    the build arguments."""
    return {
        "scenario": "single-skill-multi-run",
        "agent": AGENT,
        "skill": SHAPE,
        "payload": {"cases": [{"inputs": {"size": float(index)}} for index in range(count)]},
    }


def read_metadata(orv) -> None:
    for skill in (SHAPE, SOLVE):
        orv.get_pre_context(AGENT, skill)
        orv.get_skill_input_info(AGENT, skill)


def launch_counts(work_dir: str | Path) -> dict[str, int]:
    """How many times each case was launched."""
    log = Path(work_dir) / LAUNCH_LOG
    counts: dict[str, int] = {}
    for name in log.read_text(encoding="utf-8").split() if log.exists() else []:
        counts[name] = counts.get(name, 0) + 1
    return counts
