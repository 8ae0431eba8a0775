"""Shared helpers of the scenario-engine tests.

`StandInOrvane` is the real Orvane with the validation operations that the
engine calls and that Orvane does not offer yet: `validate_inputs` (the
set_skill_inputs path), `validate_set_skill_inputs_structure`,
`validate_set_skill_inputs` and `build_mcp_input_error`. Everything else (the
pair lookup, `has_skill_context`, the advanced-parameter loader and getter,
`_resolve_skill_inputs`, `work_dir`, the read-tracking sets) is Orvane's own.
Once Orvane validates by itself, the engine tests run against it unchanged.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import brenvik.orvane as orvane_module

DATA = Path(__file__).resolve().parent.parent / "data" / "travenor"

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


def input_value_accepted(meta: dict, value: Any) -> bool:
    if value is None and meta.get("default") is None:
        return True
    check = INPUT_TYPES.get(meta.get("type")) if isinstance(meta.get("type"), str) else None
    return check is not None and check(value)


class StandInOrvane(orvane_module.Orvane):
    """Orvane plus the validators the engine needs (see the module text)."""

    def __init__(self, work_dir: str) -> None:
        super().__init__(work_dir)
        self.validate_inputs_calls: list[dict[str, Any]] = []

    def build_mcp_input_error(self, tool_name, error_scope, problems, correct_format=None, required_action=None):
        if not problems:
            return None
        response = {
            "status": "input_error",
            "error_scope": error_scope,
            "message": f"Invalid `{error_scope}`: " + "; ".join(problems) + ".",
            "required_action": required_action or f"Correct `{error_scope}`, then call `{tool_name}` again.",
        }
        if correct_format is not None:
            response["correct_format"] = correct_format
        return response

    def validate_inputs(
        self,
        tool_name,
        agent=None,
        skill=None,
        cases=None,
        case_names=None,
        parameter_bounds=None,
        n_samples=None,
        pending_prereq_inputs=None,
        analysis_parameters=None,
    ):
        self.validate_inputs_calls.append(
            {"tool_name": tool_name, "agent": agent, "skill": skill, "cases": cases,
             "pending_prereq_inputs": pending_prereq_inputs}
        )
        if tool_name != "set_skill_inputs":
            raise NotImplementedError(f"the stand-in validates only set_skill_inputs, not {tool_name}")
        validation_input = {"agent": agent, "skill": skill, "cases": cases,
                            "pending_prereq_inputs": pending_prereq_inputs}
        structure = self.validate_set_skill_inputs_structure(validation_input)
        if structure is not None:
            return self.build_mcp_input_error(
                tool_name, structure["error_scope"], structure["problems"], structure["correct_format"]
            )
        return self.build_mcp_input_error(tool_name, "cases[]", self.validate_set_skill_inputs(validation_input))

    def validate_set_skill_inputs_structure(self, validation_input):
        cases = validation_input["cases"]
        if not isinstance(cases, list) or not cases or not all(isinstance(case, dict) for case in cases):
            return {
                "error_scope": "cases",
                "problems": ["`cases` must be a non-empty list of case dictionaries"],
                "correct_format": [{"inputs": {"<input name>": "<value>"}}],
            }
        return None

    def validate_set_skill_inputs(self, validation_input):
        agent, skill = validation_input["agent"], validation_input["skill"]
        cases = validation_input["cases"]
        pending = validation_input.get("pending_prereq_inputs")
        agent_obj, skill_obj = self._get_agent_skill_objs(agent, skill)
        input_info = skill_obj.get_input_info()
        prereq = skill_obj.get_prereq_skill()
        try:
            advanced_names = set(self._load_skill_advanced_parameters(skill_obj)[0].get(skill, {}))
        except (ValueError, KeyError, OSError, TypeError):
            advanced_names = set()
        if pending is not None and prereq:
            pending = self._get_agent_skill_objs(agent, prereq)[1].resolve_inputs(pending)
        valid_names = ", ".join(f"`{name}`" for name in sorted(input_info)) or "none"
        if not cases:
            return ["`cases` must contain at least one case dictionary"]
        problems: list[str] = []
        for index, case in enumerate(cases):
            path = f"cases[{index}]"
            if not isinstance(case, dict):
                problems.append(f"`{path}` must be a dict, but received {type(case).__name__}")
                continue
            if "inputs" not in case:
                problems.append(f"`{path}` is missing the required key `inputs` (dict)")
            elif not isinstance(case["inputs"], dict):
                problems.append(f"`{path}.inputs` must be dict, but received {type(case['inputs']).__name__}")
            for key in case:
                if key not in ("inputs", "prereq_case_name"):
                    problems.append(f"`{path}` contains the unexpected key `{key}`; remove it")
            if pending is not None and "prereq_case_name" in case:
                problems.append(
                    f"`{path}` must not contain `prereq_case_name` because the prerequisite `{prereq}` case has not "
                    "been created yet; the travenor binds its exact case name once that case exists"
                )
            elif prereq and pending is None and "prereq_case_name" not in case:
                problems.append(
                    f"`{path}` is missing the conditionally required key `prereq_case_name` (str) because skill "
                    f"`{skill}` requires prerequisite skill `{prereq}`"
                )
            elif not prereq and "prereq_case_name" in case:
                problems.append(
                    f"`{path}` must not contain `prereq_case_name` because skill `{skill}` has no prerequisite skill"
                )
            inputs = case.get("inputs")
            if not isinstance(inputs, dict):
                continue
            before = len(problems)
            for name, value in inputs.items():
                input_path = f"{path}.inputs.{name}"
                if name not in input_info:
                    if name in advanced_names:
                        problems.append(
                            f"`{input_path}` is not a standard input for agent `{agent}` and skill `{skill}`; "
                            f"`{name}` is an advanced parameter. Move it to the matching case's "
                            f"`advanced_parameters.{name}`, call `get_skill_advanced_parameters`, and retry."
                        )
                    else:
                        problems.append(
                            f"`{input_path}` is not a valid input for agent `{agent}` and skill `{skill}`; "
                            f"valid input names are: {valid_names}"
                        )
                elif not input_value_accepted(input_info[name], value):
                    problems.append(
                        f"`{input_path}` must match the skill input type `{input_info[name].get('type')}`, "
                        f"but received {type(value).__name__}: {value!r}"
                    )
            if len(problems) > before:
                continue
            resolved = self._resolve_skill_inputs(agent_obj, skill_obj, inputs, pending)
            for issue in skill_obj.check_inputs(skill_obj.resolve_inputs(resolved)):
                problems.append(f"`{path}.inputs`: {issue}")
        return problems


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
