"""The scenario tools: the rules and the catalogue, the payload detail, and
the build, run and resume of a whole scenario workflow."""

from __future__ import annotations

from typing import Any

from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.missing_reads import with_missing_reads
from brenvik.mcp_server.rules import RULES
from brenvik.mcp_server.served_tool import AGENT, PAYLOAD, SCENARIO, SKILL, ServedTool, present

RUN_ARGUMENT_NAMES = ("scenario", "agent", "skill", "payload")


def must_call_first(backend: Backend, arguments: dict[str, Any]) -> dict[str, Any]:
    return {
        "rules": list(RULES),
        "scenarios": backend.engine.get_scenario_summaries(),
        "skills": backend.orvane.get_skills(),
    }


def get_scenario_payload_info(backend: Backend, arguments: dict[str, Any]) -> Any:
    return backend.engine.get_scenario_payload_info(arguments["scenario"])


def verify_workflow(backend: Backend, arguments: dict[str, Any]) -> Any:
    answer = backend.engine.build_workflow(
        *(arguments[name] for name in RUN_ARGUMENT_NAMES), **present(arguments, ("user_approved_recovery",))
    )
    answer = with_missing_reads(backend, arguments["agent"], arguments["skill"], arguments["payload"], answer)
    if isinstance(answer, dict) and answer.get("status") == "workflow_built":
        # What run_workflow must receive unchanged: the reviewed values, as given.
        answer["run_arguments"] = {name: arguments[name] for name in RUN_ARGUMENT_NAMES}
    return answer


def run_workflow(backend: Backend, arguments: dict[str, Any]) -> Any:
    # Review and pass run under one turn of the lock: nothing can rebuild the
    # workflow between them.
    refusal = backend.engine.validate_run_arguments(*(arguments[name] for name in RUN_ARGUMENT_NAMES))
    if refusal is not None:
        return with_differing_arguments(backend, arguments, refusal)
    return backend.engine.execute()


def with_differing_arguments(backend: Backend, arguments: dict[str, Any], refusal: Any) -> Any:
    """The review's refusal, with the names of the arguments that differ
    from the reviewed ones (JSON value equality, as the review compares)."""
    if not (
        isinstance(refusal, dict)
        and refusal.get("status") == "workflow_review_error"
        and refusal.get("error_scope") == "run_arguments"
    ):
        return refusal
    reviewed = backend.engine._active_workflow()
    differing = [name for name in RUN_ARGUMENT_NAMES if not arguments[name] == reviewed[name]]
    if differing:
        refusal["differing_arguments"] = differing
    return refusal


def resume_workflow(backend: Backend, arguments: dict[str, Any]) -> Any:
    return backend.engine.execute()


SCENARIO_TOOLS = (
    ServedTool(
        "must_call_first",
        "FIRST tool of every user request. Returns the numbered workflow `rules`, the `scenarios` (one line each "
        "on when to use it) and the `skills` list (agent, skill, description, `prereq_skill`, `has_pre_context`).",
        {},
        (),
        must_call_first,
    ),
    ServedTool(
        "get_scenario_payload_info",
        "The payload detail of one scenario: `payload_example`, `payload_format` and the `payload_notes` that "
        "every payload for it must follow.",
        {"scenario": SCENARIO},
        ("scenario",),
        get_scenario_payload_info,
    ),
    ServedTool(
        "verify_workflow",
        "Validates a whole scenario request upfront and, when it passes, stores it as the active workflow and "
        "answers `workflow_built` with the numbered `plan` and the `run_arguments` to pass unchanged to "
        "`run_workflow`. Nothing runs yet. A refusal says what to call next.",
        {
            "scenario": SCENARIO,
            "agent": AGENT,
            "skill": SKILL,
            "payload": PAYLOAD,
            "user_approved_recovery": {
                "type": "boolean",
                "default": False,
                "description": "true ONLY after the user explicitly approved retrying failed work.",
            },
        },
        RUN_ARGUMENT_NAMES,
        verify_workflow,
    ),
    ServedTool(
        "run_workflow",
        "Runs the workflow that `verify_workflow` built, server-side, up to its end or to a pause, and returns "
        "one report. Takes EXACTLY the `run_arguments` that `verify_workflow` returned.",
        {"scenario": SCENARIO, "agent": AGENT, "skill": SKILL, "payload": PAYLOAD},
        RUN_ARGUMENT_NAMES,
        run_workflow,
    ),
    ServedTool(
        "resume_workflow",
        "Continues the active workflow after a pause (`batch_submitted` or `monitor_timeout`). Call it ONLY "
        "WHEN the user asks to check the status.",
        {},
        (),
        resume_workflow,
    ),
)
