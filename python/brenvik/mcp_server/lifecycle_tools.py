"""The five lifecycle tools, served one by one only as steps of the active
workflow or as the call the previous answer named, and `get_post_context`,
the step that closes each phase.

A lifecycle call runs through the step gate (`check_expected`, whose refusal
gives way only to a call the previous answer named exactly), the tool's
input validation (`validate_inputs`), the lifecycle-order check
(`validate_workflow`, metadata-read gates on), the operation, and
`advance`, which moves the workflow on and attaches the
`workflow_step` envelope with the exact next call; for `run`, the engine's
run step checks and launches together, taking the cases launched already
(by a server that stopped, or beside the workflow) as its own, except
that a named `run` launches lost runs again. The first refusal is the
answer. A refusal of a named call that is no step of the active workflow
never names a lifecycle call on that workflow's unfinished cases: it names
the workflow's own next call instead.
"""

from __future__ import annotations

from typing import Any

from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.served_tool import AGENT, CASE_NAMES, SKILL, Handler, ServedTool, present
from brenvik.mcp_server.unknown_pair import pair_read

INPUT_CASES = {
    "type": "array",
    "minItems": 1,
    "items": {
        "type": "object",
        "properties": {
            "inputs": {"type": "object", "description": "Input names from `get_skill_input_info` to values."},
            "prereq_case_name": {"type": "string", "description": "Exact finished prerequisite case name."},
        },
        "required": ["inputs"],
    },
}
UPDATE_CASES = {
    "type": "array",
    "minItems": 1,
    "items": {
        "type": "object",
        "properties": {
            "case_name": {"type": "string"},
            "updates": {
                "type": "object",
                "description": "Parameter names from `get_skill_advanced_parameters` to new values.",
            },
        },
        "required": ["case_name", "updates"],
    },
}


def gated(tool_name: str, parameters: tuple[str, ...]) -> Handler:
    """The handler of one lifecycle tool; `parameters` are its operation's."""

    def serve(backend: Backend, arguments: dict[str, Any]) -> Any:
        orvane, engine = backend.orvane, backend.engine
        refusal = engine.check_expected(tool_name, arguments)
        named = refusal is not None
        if named and not backend.named_calls.admits(tool_name, arguments):
            return refusal
        # Admitted: the call is the stored one, so agent and skill are there.
        agent, skill = arguments["agent"], arguments["skill"]
        checked = present(arguments, ("cases", "case_names", "analysis_parameters"))
        refusal = orvane.validate_inputs(tool_name, agent, skill, **checked)
        result = None
        if refusal is None and tool_name == "run":
            # Cases launched already (by a server that stopped, or beside the
            # workflow) are taken as the step's own; the rest are checked and
            # launched. A run an answer named, no step of a workflow, runs
            # again the cases whose runs were lost: that is what it names.
            step = engine._run_step(arguments, relaunch_lost=named)
            refusal, result = step["refusal"], step["result"]
        elif refusal is None:
            checked.pop("analysis_parameters", None)
            refusal = orvane.validate_workflow(tool_name, agent, skill, enforce_metadata_reads=True, **checked)
        if refusal is not None:
            return engine._workflow_cases_answer(refusal) if named else refusal
        if result is None:
            result = getattr(orvane, tool_name)(**present(arguments, parameters))
        return engine.advance(tool_name, arguments, result)

    return serve


@pair_read
def get_post_context(backend: Backend, agent: Any, skill: Any, arguments: dict[str, Any]) -> Any:
    result = backend.orvane.get_post_context(agent, skill)
    # The closing step of a phase when the workflow expects it; otherwise
    # advance hands the answer back untouched.
    return backend.engine.advance("get_post_context", arguments, result)


STEP_NOTE = (
    " Accepted ONLY as the exact `expected_tool_call` or `next_tool_call` of the active workflow, or as the "
    "exact call the previous answer names, made as the next call."
)


def lifecycle_tool(
    name: str, description: str, arguments: dict[str, dict[str, Any]], required: tuple[str, ...]
) -> ServedTool:
    return ServedTool(name, description + STEP_NOTE, arguments, required, gated(name, tuple(arguments)), gated=True)


LIFECYCLE_TOOLS = (
    lifecycle_tool(
        "set_skill_inputs",
        "Configures one new case per element of `cases` and returns their exact case names.",
        {"agent": AGENT, "skill": SKILL, "cases": INPUT_CASES},
        ("agent", "skill", "cases"),
    ),
    lifecycle_tool(
        "set_skill_advanced_parameters",
        "Updates the advanced parameters of configured cases.",
        {"agent": AGENT, "skill": SKILL, "cases": UPDATE_CASES},
        ("agent", "skill", "cases"),
    ),
    lifecycle_tool(
        "run",
        "Launches the configured cases; several cases go out as one batch.",
        {"agent": AGENT, "skill": SKILL, "case_names": CASE_NAMES},
        ("agent", "skill", "case_names"),
    ),
    lifecycle_tool(
        "monitor_run",
        "Reports whether the cases' runs have finished and how they went; with `wait` it waits for them.",
        {
            "agent": AGENT,
            "skill": SKILL,
            "case_names": CASE_NAMES,
            "wait": {"type": "boolean", "default": True, "description": "Wait until the runs finish."},
            "timeout": {"type": ["number", "null"], "description": "Longest wait in seconds (server default)."},
        },
        ("agent", "skill", "case_names"),
    ),
    lifecycle_tool(
        "analyze",
        "Analyzes finished cases and reviews the results.",
        {
            "agent": AGENT,
            "skill": SKILL,
            "case_names": CASE_NAMES,
            "analysis_parameters": {
                "type": ["object", "null"],
                "description": "Existing advanced parameter names to new values for this analysis.",
            },
        },
        ("agent", "skill", "case_names"),
    ),
    ServedTool(
        "get_post_context",
        "The skill's post-analysis instructions (`postcontext`); as a workflow step it also returns the "
        "`workflow_step` with the next call.",
        {"agent": AGENT, "skill": SKILL},
        ("agent", "skill"),
        get_post_context,
    ),
)
