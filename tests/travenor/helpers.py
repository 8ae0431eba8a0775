"""Shared helpers of the scenario-engine tests.

`RecordingOrvane` is the real Orvane, validators included, that also keeps
the arguments of every `validate_inputs` call the engine makes, so a test can
see what the engine handed over.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import brenvik.orvane as orvane_module

DATA = Path(__file__).resolve().parent.parent / "data" / "travenor"

# The type-string rule as written, the oracle of the engine's type match.
INPUT_TYPES = {
    "str": lambda v: isinstance(v, str),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "float": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "list[str]": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
    "list[float]": lambda v: isinstance(v, list)
    and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v),
    "list[list[float]]": lambda v: isinstance(v, list)
    and all(
        isinstance(row, list) and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in row)
        for row in v
    ),
}


class RecordingOrvane(orvane_module.Orvane):
    """The real Orvane; `validate_inputs_calls` lists what the engine passed."""

    def __init__(self, work_dir: str) -> None:
        super().__init__(work_dir)
        self.validate_inputs_calls: list[dict[str, Any]] = []

    def validate_inputs(self, tool_name, agent=None, skill=None, cases=None, case_names=None, parameter_bounds=None,
                        n_samples=None, pending_prereq_inputs=None, analysis_parameters=None):
        self.validate_inputs_calls.append(
            {"tool_name": tool_name, "agent": agent, "skill": skill, "cases": cases,
             "pending_prereq_inputs": pending_prereq_inputs}
        )
        return super().validate_inputs(tool_name, agent, skill, cases, case_names, parameter_bounds, n_samples,
                                       pending_prereq_inputs, analysis_parameters)


def read_all_inputs(orv, agent: str, *skills: str) -> None:
    """Records the input-information reads the build's gates ask for."""
    for skill in skills:
        orv.get_skill_input_info(agent, skill)


def golden(name: str) -> str:
    return (DATA / name).read_text(encoding="utf-8")


def json_text(value: Any) -> str:
    """The layout of the golden files: the host's json with two-space indent."""
    return json.dumps(value, indent=2) + "\n"


def workflow_record(
    workflow_id: str,
    *,
    scenario: str = "single-skill-single-run",
    agent: str = "airfoil",
    skill: str = "generate-cfd-mesh",
    status: str = "active",
    pause_reason: str | None = None,
    **changes: Any,
) -> dict[str, Any]:
    """A workflow record with its seventeen members in order; `changes`
    replace members (or add odd ones)."""
    record = {
        "workflow_id": workflow_id,
        "scenario": scenario,
        "agent": agent,
        "skill": skill,
        "prereq_skill": None,
        "phase": "main",
        "payload": {"cases": [{"inputs": {}}]},
        "status": status,
        "bindings": {},
        "expected_tool_call": {"tool": "set_skill_inputs",
                               "arguments": {"agent": agent, "skill": skill, "cases": [{"inputs": {}}]}},
        "monitor_attempts": 0,
        "created_at": "2025-03-01T12:00:00+00:00",
        "history": [],
        "pause_reason": pause_reason,
        "failed_cases": [],
        "recovery_of": None,
        "recovery_attempt": 1,
    }
    record.update(changes)
    return record
