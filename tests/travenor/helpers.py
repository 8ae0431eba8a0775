"""Shared helpers of the scenario-engine tests.

`StandInOrvane` is the real Orvane with the validation operations that the
engine calls and that Orvane does not offer yet: `validate_inputs` (the
set_skill_inputs path and the case-name path of run, monitor_run and
analyze), `validate_set_skill_inputs_structure`, `validate_set_skill_inputs`,
`validate_case_names`, `build_case_names_input_error`,
`validate_analysis_parameters`, `validate_workflow`, `build_mcp_input_error`
and `build_skill_selection_error`. Everything else (the pair lookup,
`has_skill_context`, the advanced-parameter loader and getter,
`_resolve_skill_inputs`, `_load_workflow`, `get_prerequisite_case_state`,
`work_dir`, `case_dirs`, the read-tracking sets) is Orvane's own. Once Orvane
validates by itself, the engine tests run against it unchanged.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

import brenvik.orvane as orvane_module

DATA = Path(__file__).resolve().parent.parent / "data" / "travenor"

# The members of a workflow record and of a "workflow_built" answer, in order.
RECORD_KEYS = [
    "workflow_id", "scenario", "agent", "skill", "prereq_skill", "phase", "payload", "status", "bindings",
    "expected_tool_call", "monitor_attempts", "created_at", "history", "pause_reason", "failed_cases",
    "recovery_of", "recovery_attempt",
]
BUILT_KEYS = ["status", "workflow_id", "scenario", "agent", "skill", "plan", "instruction", "next_tool_call"]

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
        if tool_name in ("run", "monitor_run", "analyze"):
            return self._validate_case_name_tool(tool_name, agent, skill, case_names, analysis_parameters)
        if tool_name == "set_skill_advanced_parameters":
            return self.build_mcp_input_error(tool_name, "cases[]", self._advanced_update_problems(skill, cases))
        if tool_name != "set_skill_inputs":
            raise NotImplementedError(f"the stand-in does not validate {tool_name}")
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


    # -- the case-name path of run, monitor_run and analyze --------------------

    def _validate_case_name_tool(self, tool_name, agent, skill, case_names, analysis_parameters):
        if not self._is_valid_case_names_shape(case_names):
            problems = (self.validate_case_names(agent, skill, case_names) if isinstance(case_names, list)
                        else ["`case_names` must be a non-empty list of case names"])
            return self.build_case_names_input_error(tool_name, agent, skill, case_names, problems)
        selection = self.build_skill_selection_error(agent, skill)
        if selection is not None:
            return selection
        names_error = self.build_case_names_input_error(
            tool_name, agent, skill, case_names, self.validate_case_names(agent, skill, case_names))
        if names_error is not None:
            return names_error
        if tool_name == "analyze":
            return self.validate_analysis_parameters(agent, skill, case_names, analysis_parameters)
        return None

    def build_skill_selection_error(self, agent, skill):
        known = agent in self.agents
        if known:
            try:
                self.agents[agent].get_skill(skill)
                return None
            except ValueError:
                pass
        rows = [row for row in self.get_skills() if not known or row["agent"] == agent]
        first = (f"Skill `{skill}` is not registered for agent `{agent}`." if known
                 else f"Agent `{agent}` is not registered.")
        return {
            "status": "skill_selection_error",
            "error_code": "unknown_skill_for_agent",
            "error_scope": "skill",
            "message": first + " Do not call a lifecycle tool or retry with case inputs until you select a "
                               "registered agent-skill pair.",
            "required_action": "Call `get_skills` and choose one of the returned agent-skill pairs.",
            "valid_skills": [{"agent": row["agent"], "skill": row["skill"], "description": row["description"]}
                             for row in rows],
            "next_tool_call": {"tool": "get_skills", "arguments": {}},
        }

    @staticmethod
    def _is_valid_case_names_shape(case_names):
        return (isinstance(case_names, list) and bool(case_names)
                and all(isinstance(name, str) and name.strip() for name in case_names))

    def validate_case_names(self, agent, skill, case_names):
        if not isinstance(case_names, list) or not case_names:
            return ["`case_names` must be a non-empty list of case names"]
        problems = []
        for index, name in enumerate(case_names):
            if not isinstance(name, str) or not name.strip():
                problems.append(f"`case_names[{index}]` must be a non-empty string")
                continue
            entry = self.case_dirs.get(os.path.join(self.work_dir, name))
            if entry is None:
                problems.append(f"`case_names[{index}]` refers to unknown case `{name}`; use the exact "
                                "`case_name` returned by `set_skill_inputs`")
            elif entry.get("agent") != agent:
                problems.append(f"case `{name}` belongs to agent `{entry.get('agent')}`, not `{agent}`")
            elif skill not in entry.get("skills", set()):
                problems.append(f"case `{name}` is not registered for skill `{skill}`")
        return problems

    def build_case_names_input_error(self, tool_name, agent, skill, case_names, problems):
        if not self._is_valid_case_names_shape(case_names) or not problems:
            return self.build_mcp_input_error(tool_name, "case_names", problems)
        for name in case_names:
            entry = self.case_dirs.get(os.path.join(self.work_dir, name))
            if entry is None or (entry.get("agent") == agent and skill in entry.get("skills", set())):
                continue
            skills = ", ".join(f"`{s}`" for s in sorted(entry.get("skills", set()))) or "none"
            return {
                "status": "workflow_order_error",
                "error_code": "skill_not_configured_for_case",
                "error_scope": "case_names",
                "message": f"Do not retry `{tool_name}` with different inputs or case names. Case `{name}` is "
                           f"configured for agent `{entry.get('agent')}` and skill(s) {skills}, not agent "
                           f"`{agent}` and skill `{skill}`.",
                "required_action": f"Configure `{skill}` with `set_skill_inputs` as a new downstream case and use "
                                   f"only its newly returned `case_name`. Do not call `{tool_name}`, `monitor_run`, "
                                   f"or `analyze` for `{skill}` first.",
                "next_tool_call": {"tool": "get_pre_context", "arguments": {"agent": agent, "skill": skill}},
            }
        configured = sorted(
            name for name, entry in self._load_workflow().get("cases", {}).items()
            if isinstance(entry, dict) and entry.get("agent") == agent and entry.get("skill") == skill
            and entry.get("phases", {}).get("set_skill_inputs", {}).get("status") == "pass")
        if not configured:
            response = self.build_mcp_input_error(
                tool_name, "case_names", problems,
                required_action=f"Call `set_skill_inputs` now. Do not call `{tool_name}`, `monitor_run`, or "
                                "`analyze` until it returns a successful case name.")
            response["message"] = (f"Cannot call `{tool_name}` because `set_skill_inputs` has not completed "
                                   f"successfully for agent `{agent}` and skill `{skill}`. No configured case exists.")
            response["next_tool_call"] = {"tool": "set_skill_inputs", "arguments": {"agent": agent, "skill": skill}}
            return response
        if len(configured) == 1:
            response = self.build_mcp_input_error(
                tool_name, "case_names", problems,
                required_action=f"`set_skill_inputs` already completed successfully for agent `{agent}` and skill "
                                f"`{skill}`. Do not call `set_skill_inputs` again. Call `{tool_name}` using the "
                                f"exact configured case name `{configured[0]}`.")
            response["next_tool_call"] = {"tool": tool_name, "arguments": {
                "agent": agent, "skill": skill, "case_names": [configured[0]]}}
            return response
        response = self.build_mcp_input_error(
            tool_name, "case_names", problems,
            required_action=f"`set_skill_inputs` already completed successfully for multiple `{skill}` cases. Do "
                            "not call `set_skill_inputs` again and do not infer a case name. Select the intended "
                            f"exact case name from `configured_case_names`, then call `{tool_name}` again.")
        response["configured_case_names"] = configured
        return response

    def validate_analysis_parameters(self, agent, skill, case_names, analysis_parameters):
        if analysis_parameters is None:
            return None
        if not isinstance(analysis_parameters, dict):
            return self.build_mcp_input_error("analyze", "analysis_parameters", ["must be a dict"])
        problems = []
        for name in case_names:
            path = os.path.join(self.work_dir, name, "advanced_parameters.json")
            try:
                with open(path, encoding="utf-8") as handle:
                    block = json.load(handle).get(skill, {})
            except (OSError, ValueError) as error:
                problems.append(f"cannot load advanced parameters for case `{name}`: {error}")
                continue
            problems.extend(f"`analysis_parameters.{parameter}` is not an advanced parameter for case `{name}`"
                            for parameter in analysis_parameters if parameter not in block)
        return self.build_mcp_input_error("analyze", "analysis_parameters", problems)

    # -- advanced-parameter updates ----------------------------------------------

    def _advanced_update_problems(self, skill, cases):
        problems = []
        for index, case in enumerate(cases):
            path = os.path.join(self.work_dir, case["case_name"], "advanced_parameters.json")
            try:
                with open(path, encoding="utf-8") as handle:
                    block = json.load(handle).get(skill, {})
            except (OSError, ValueError) as error:
                problems.append(f"`cases[{index}]`: cannot load advanced parameters: {error}")
                continue
            for name, value in case["updates"].items():
                meta = block.get(name)
                if not isinstance(meta, dict) or "value" not in meta:
                    problems.append(f"`cases[{index}].updates.{name}` is not an advanced parameter")
                elif not (value is None and meta["value"] is None) and not input_value_accepted(meta, value):
                    problems.append(f"`cases[{index}].updates.{name}` must match advanced parameter type "
                                    f"`{meta.get('type')}`")
        return problems

    # -- lifecycle order -------------------------------------------------------

    def validate_workflow(self, operation, agent, skill, cases=None, case_names=None, enforce_metadata_reads=True):
        if operation == "set_skill_advanced_parameters":
            if enforce_metadata_reads and (agent, skill) not in self.skill_advanced_parameter_reads:
                return {
                    "status": "workflow_order_error",
                    "error_scope": "advanced_parameters",
                    "message": f"Cannot call `set_skill_advanced_parameters` for agent `{agent}` and skill `{skill}` "
                               "before `get_skill_advanced_parameters` has been called.",
                    "required_action": "Call `get_skill_advanced_parameters`, use its returned `advanced_parameters` "
                                       "to build `updates`, then retry `set_skill_advanced_parameters`.",
                    "next_tool_call": {"tool": "get_skill_advanced_parameters",
                                       "arguments": {"agent": agent, "skill": skill}},
                }
            return self._configuration_gate(operation, agent, skill, [case["case_name"] for case in cases], "cases[]")
        if operation == "run":
            return self._configuration_gate(operation, agent, skill, case_names, "case_names")
        if operation == "set_skill_inputs":
            if enforce_metadata_reads and (agent, skill) not in self.skill_input_info_reads:
                return {
                    "status": "workflow_order_error",
                    "error_scope": "input_info",
                    "message": f"Cannot call `set_skill_inputs` for agent `{agent}` and skill `{skill}` before "
                               "`get_skill_input_info` has been called.",
                    "required_action": "Call `get_skill_input_info`, use its returned `input_info` to build "
                                       "`cases`, then retry `set_skill_inputs`.",
                    "next_tool_call": {"tool": "get_skill_input_info", "arguments": {"agent": agent, "skill": skill}},
                }
            prereq_skill = self._get_agent_skill_objs(agent, skill)[1].get_prereq_skill()
            if not prereq_skill:
                return None
            for case in cases:
                state = self.get_prerequisite_case_state(case["prereq_case_name"])
                if state != "ready":
                    return self._prerequisite_not_ready(agent, skill, prereq_skill, case["prereq_case_name"], state)
            return None
        if operation not in ("monitor_run", "analyze"):
            raise NotImplementedError(f"the stand-in does not order {operation}")
        cases_recorded = self._load_workflow()["cases"]
        for name in case_names:
            phases = cases_recorded.get(name, {}).get("phases", {})
            run_status = phases.get("run", {}).get("status")
            monitor_status = phases.get("monitor_run", {}).get("status")
            if run_status is None:
                return self._build_workflow_phase_error_response(operation, agent, skill, name, "run")
            if operation == "monitor_run" or monitor_status in ("pass", "warning"):
                continue
            if monitor_status in (None, "timeout"):
                return self._build_workflow_phase_error_response(operation, agent, skill, name, "monitor_run")
            return {
                "status": "workflow_order_error",
                "error_scope": "case_names",
                "message": f"Cannot call `analyze` for case `{name}` because `monitor_run` returned `fail`.",
                "required_action": "Resolve the reported run failure, rerun the exact case, and wait for "
                                   "`monitor_run` to return `pass` or `warning` before calling `analyze`.",
            }
        return None

    def _configuration_gate(self, operation, agent, skill, names, error_scope):
        cases_recorded = self._load_workflow()["cases"]
        for name in names:
            phases = cases_recorded.get(name, {}).get("phases", {})
            if phases.get("set_skill_inputs", {}).get("status") != "pass":
                return {
                    "status": "workflow_order_error",
                    "error_scope": error_scope,
                    "message": f"Cannot call `{operation}` for case `{name}` before `set_skill_inputs` has completed.",
                    "required_action": f"Call `set_skill_inputs` successfully for agent `{agent}` and skill `{skill}` "
                                       f"first. Then call `{operation}` using the exact `case_name` returned by that "
                                       "successful configuration.",
                }
        return None

    @staticmethod
    def _prerequisite_not_ready(agent, skill, prereq_skill, prereq_case_name, state):
        response = {
            "status": "prerequisite_not_ready",
            "error_scope": "prerequisite",
            "message": f"Prerequisite skill `{prereq_skill}` for downstream skill `{skill}` is not ready.",
            "prerequisite": {"agent": agent, "skill": prereq_skill, "case_name": prereq_case_name, "state": state},
        }
        arguments = {"agent": agent, "skill": prereq_skill, "case_names": [prereq_case_name]}
        if state == "configured_not_run":
            response["required_action"] = (
                f"Prerequisite case `{prereq_case_name}` is configured but has not run. Call `run` for agent `{agent}` "
                f"and skill `{prereq_skill}` using that exact case name, then call `monitor_run` until it returns "
                "`pass` or `warning`. Only then retry `set_skill_inputs` for the downstream skill.")
            response["next_tool_call"] = {"tool": "run", "arguments": arguments}
        elif state == "running":
            response["required_action"] = (
                f"Prerequisite case `{prereq_case_name}` is still running or awaiting completion. Call `monitor_run` "
                f"for agent `{agent}` and skill `{prereq_skill}` using that exact case name. Retry `set_skill_inputs` "
                "only after it returns `pass` or `warning`.")
            response["next_tool_call"] = {"tool": "monitor_run", "arguments": {**arguments, "wait": True}}
        else:
            response["required_action"] = (
                f"Prerequisite case `{prereq_case_name}` failed. Resolve its failure, rerun and successfully monitor "
                "that exact prerequisite case before retrying `set_skill_inputs` for the downstream skill.")
        return response

    @staticmethod
    def _build_workflow_phase_error_response(tool_name, agent, skill, case_name, required_phase):
        arguments = {"agent": agent, "skill": skill, "case_names": [case_name]}
        if required_phase == "monitor_run":
            arguments["wait"] = True
        return {
            "status": "workflow_order_error",
            "error_scope": "case_names",
            "message": f"Cannot call `{tool_name}` for case `{case_name}` before `{required_phase}`.",
            "required_action": f"Call `{required_phase}` for agent `{agent}` and skill `{skill}` using exact case "
                               f"name `{case_name}`, then call `{tool_name}` again.",
            "next_tool_call": {"tool": required_phase, "arguments": arguments},
        }


def phase(count, skill, *, advanced=None, wait=None):
    """The expected unnumbered plan lines of one phase: `advanced` names the
    advanced-parameter step ("the requested", ...), `wait` the monitor step."""
    lines = [f"set_skill_inputs \u2014 configure {count} `{skill}` case(s) in one call"]
    if advanced:
        lines.append(f"set_skill_advanced_parameters \u2014 apply {advanced} `{skill}` advanced parameters")
    lines.append(f"run \u2014 submit all {count} `{skill}` case(s) in one call")
    wait = count == 1 if wait is None else wait
    lines.append("monitor_run \u2014 wait until the run finishes" if wait
                 else "monitor_run \u2014 stop first, then check the status once the user asks")
    lines.append("analyze \u2014 analyze the finished case(s) and review the results")
    lines.append("get_post_context \u2014 read and follow the post-analysis instructions")
    return lines


def numbered(*phases):
    """The plan: the phases' lines numbered from 1."""
    lines = [line for lines in phases for line in lines]
    return [f"{index}. {line}" for index, line in enumerate(lines, start=1)]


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
