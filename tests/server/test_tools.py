"""The tool list: what a client sees before its first call."""

from __future__ import annotations

import json
import re

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module
from tests.server.helpers import call, expect_ok, in_process, read_for_build, unknown_tool_refusal

pytestmark = pytest.mark.anyio

# Each tool and the operation whose arguments it takes. must_call_first and
# resume_workflow take none: the rules and `execute()` without a budget.
OPERATIONS = {
    "get_scenario_payload_info": travenor_module.Travenor.get_scenario_payload_info,
    "verify_workflow": travenor_module.Travenor.build_workflow,
    "run_workflow": travenor_module.Travenor.validate_run_arguments,
    **{
        name: getattr(orvane_module.Orvane, name)
        for name in (
            "set_skill_inputs",
            "set_skill_advanced_parameters",
            "run",
            "monitor_run",
            "analyze",
            "get_post_context",
            "get_skills",
            "get_skill_input_info",
            "get_pre_context",
            "get_skill_advanced_parameters",
            "generate_lhs_samples",
            "set_custom_vsp_design_vars",
        )
    },
}

# Every tool the system's texts and tool-call records name: the recovery
# responses' next calls, the engine's expected and resume calls, the
# scenario notes and the rules.
NAMED_TOOLS = {
    "must_call_first",
    "get_scenario_payload_info",
    "verify_workflow",
    "run_workflow",
    "resume_workflow",
    "set_skill_inputs",
    "set_skill_advanced_parameters",
    "run",
    "monitor_run",
    "analyze",
    "get_post_context",
    "get_skills",
    "get_skill_input_info",
    "get_pre_context",
    "get_skill_advanced_parameters",
    "generate_lhs_samples",
}

JSON_TYPES = {"string", "number", "integer", "boolean", "object", "array", "null"}


def operation_parameters(operation) -> tuple[list[str], list[str]]:
    """(all, required) parameter names from the binding's signature line."""
    signature = operation.__doc__.splitlines()[0]
    parameters = [part.strip() for part in signature[signature.index("(") + 1 : signature.rindex(")")].split(",")]
    parameters = [part for part in parameters if not part.startswith("self")]
    names = [re.match(r"\w+", part).group() for part in parameters]
    return names, [name for name, part in zip(names, parameters) if "=" not in part]


async def listed_tools(backend):
    async with in_process(backend) as client:
        return (await client.list_tools()).tools


async def test_the_scenario_tools_come_first_and_every_named_tool_is_served(backend):
    names = [tool.name for tool in await listed_tools(backend)]
    assert names[:5] == [
        "must_call_first",
        "get_scenario_payload_info",
        "verify_workflow",
        "run_workflow",
        "resume_workflow",
    ]
    assert NAMED_TOOLS <= set(names)
    assert len(names) == len(set(names))


async def test_every_schema_lists_the_operation_arguments_with_types_and_required_ones(backend):
    tools = {tool.name: tool for tool in await listed_tools(backend)}
    for name, tool in tools.items():
        schema = tool.input_schema
        assert tool.description, name
        assert schema["type"] == "object" and schema["additionalProperties"] is False, name
        for argument, argument_schema in schema["properties"].items():
            types = argument_schema["type"]
            assert set(types if isinstance(types, list) else [types]) <= JSON_TYPES, (name, argument)
        if name in OPERATIONS:
            names, required = operation_parameters(OPERATIONS[name])
            assert list(schema["properties"]) == names, name
            assert schema["required"] == required, name
        else:
            assert schema["properties"] == {} and schema["required"] == [], name


@pytest.mark.parametrize(
    ("tool", "argument", "json_type"),
    [
        ("verify_workflow", "payload", "object"),
        ("verify_workflow", "user_approved_recovery", "boolean"),
        ("set_skill_inputs", "cases", "array"),
        ("run", "case_names", "array"),
        ("monitor_run", "wait", "boolean"),
        ("monitor_run", "timeout", ["number", "null"]),
        ("analyze", "analysis_parameters", ["object", "null"]),
        ("generate_lhs_samples", "n_samples", "integer"),
        ("get_skill_input_info", "agent", "string"),
    ],
)
async def test_argument_types(backend, tool, argument, json_type):
    tools = {tool.name: tool for tool in await listed_tools(backend)}
    assert tools[tool].input_schema["properties"][argument]["type"] == json_type


def argument_refusal(tool, argument, message, required_action):
    return {
        "status": "input_error",
        "error_scope": argument,
        "message": message,
        "required_action": f"Call `{tool}` again {required_action}, as the tool's input schema declares.",
    }


@pytest.mark.parametrize(
    ("tool", "arguments", "refusal"),
    [
        (
            "get_pre_context",
            {"agent": "airfoil"},
            argument_refusal(
                "get_pre_context", "skill", "Tool `get_pre_context` needs the argument(s) `skill`.", "with `skill`"
            ),
        ),
        (
            "get_skill_input_info",
            {},
            argument_refusal(
                "get_skill_input_info",
                "agent",
                "Tool `get_skill_input_info` needs the argument(s) `agent`, `skill`.",
                "with `agent`, `skill`",
            ),
        ),
        (
            "get_skills",
            {"agent": "airfoil"},
            argument_refusal(
                "get_skills",
                "agent",
                "Tool `get_skills` has no argument(s) `agent`; it takes no arguments.",
                "without `agent`",
            ),
        ),
        (
            "verify_workflow",
            {"scenario": "x", "agent": "a", "skill": "s", "payload": {}, "approved": True, "dry_run": True},
            argument_refusal(
                "verify_workflow",
                "approved",
                "Tool `verify_workflow` has no argument(s) `approved`, `dry_run`; its arguments are "
                "`scenario`, `agent`, `skill`, `payload`, `user_approved_recovery`.",
                "without `approved`, `dry_run`",
            ),
        ),
    ],
)
async def test_a_call_that_misses_or_invents_arguments_is_refused_by_name(backend, tool, arguments, refusal):
    async with in_process(backend) as client:
        assert await call(client, tool, arguments) == (True, refusal)


async def test_a_call_of_an_unknown_tool_is_refused_as_every_call_is(backend):
    async with in_process(backend) as client:
        assert await call(client, "no_such_tool", {}) == (True, unknown_tool_refusal("no_such_tool"))


def type_refusal(tool, argument, expected, received, optional=False):
    leave_out = " (or without it)" if optional else ""
    return {
        "status": "input_error",
        "error_scope": argument,
        "message": f"Argument `{argument}` of tool `{tool}` must be {expected}, but received {received}.",
        "required_action": f"Call `{tool}` again with `{argument}` as {expected}{leave_out}, as the tool's input "
        "schema declares.",
    }


BUILD = {
    "scenario": "single-skill-single-run",
    "agent": "airfoil",
    "skill": "generate-cfd-mesh",
    "payload": {"cases": [{"inputs": {}}]},
}

# (tool, arguments, the argument named, what it must be, what was received)
WRONG_TYPES = [
    ("verify_workflow", {**BUILD, "agent": 5}, "agent", "a string", "integer: 5"),
    ("verify_workflow", {**BUILD, "payload": "cases"}, "payload", "an object", 'string: "cases"'),
    ("verify_workflow", {**BUILD, "scenario": None}, "scenario", "a string", "null: null"),
    (
        "get_scenario_payload_info",
        {"scenario": ["single-skill-single-run"]},
        "scenario",
        "a string",
        'array: ["single-skill-single-run"]',
    ),
    ("get_skill_input_info", {"agent": "airfoil", "skill": 7}, "skill", "a string", "integer: 7"),
    (
        "get_post_context",
        {"agent": {"name": "airfoil"}, "skill": "x"},
        "agent",
        "a string",
        'object: {"name": "airfoil"}',
    ),
    (
        "generate_lhs_samples",
        {"parameter_bounds": {"a": [0, 1]}, "n_samples": 2.5},
        "n_samples",
        "an integer",
        "number: 2.5",
    ),
    ("run_workflow", {**BUILD, "skill": True}, "skill", "a string", "boolean: true"),
    (
        "monitor_run",
        {"agent": "airfoil", "skill": "generate-cfd-mesh", "case_names": ["airfoil_mesh_0000"], "timeout": "5"},
        "timeout",
        "a number or null",
        'string: "5"',
    ),
]


@pytest.mark.parametrize(
    ("tool", "arguments", "argument", "expected", "received"),
    WRONG_TYPES,
    ids=[f"{row[0]}-{row[2]}" for row in WRONG_TYPES],
)
async def test_an_argument_of_another_json_type_is_an_input_error(
    backend, tool, arguments, argument, expected, received
):
    optional = argument in ("timeout", "user_approved_recovery")
    async with in_process(backend) as client:
        assert await call(client, tool, arguments) == (True, type_refusal(tool, argument, expected, received, optional))
    assert backend.engine.workflows == {} and backend.orvane.case_dirs == {}


async def test_only_a_boolean_approves_a_recovery(backend):
    async with in_process(backend) as client:
        await read_for_build(client, "airfoil", "generate-cfd-mesh")
        failed = (await expect_ok(client, "verify_workflow", BUILD))["workflow_id"]
        backend.engine.workflows[failed].update(
            status="done", pause_reason="recovery_required", failed_cases=["airfoil_mesh_0000"]
        )
        backend.engine.active_workflow_id = None
        for approval in ("yes", 1, "true"):
            received = json.dumps(approval)
            kind = "integer" if approval == 1 else "string"
            assert await call(client, "verify_workflow", {**BUILD, "user_approved_recovery": approval}) == (
                True,
                type_refusal(
                    "verify_workflow", "user_approved_recovery", "a boolean", f"{kind}: {received}", optional=True
                ),
            )
        for left_out in ({}, {"user_approved_recovery": None}, {"user_approved_recovery": False}):
            is_error, refusal = await call(client, "verify_workflow", {**BUILD, **left_out})
            assert is_error and refusal["status"] == "confirmation_required"
        built = await expect_ok(client, "verify_workflow", {**BUILD, "user_approved_recovery": True})
        assert backend.engine.workflows[built["workflow_id"]]["recovery_attempt"] == 2


def test_an_argument_of_another_json_type_is_not_logged(raw_server, tmp_path):
    for ident, (tool, arguments, *_) in enumerate(WRONG_TYPES, start=1):
        answer = raw_server.call_tool(ident, tool, arguments)
        assert answer["result"]["isError"]
        assert json.loads(answer["result"]["content"][0]["text"])["status"] == "input_error"
    assert raw_server.close() == 0
    log = (tmp_path / "server.log").read_text()
    assert "Traceback" not in log and "ERROR" not in log
