"""The metadata reads of the skill catalogue. Only these calls record, in
Orvane's read-tracking sets, the reads that the workflow build and the
lifecycle-order check demand. A read of a pair that is not registered is
answered with the agents or skills to choose from (`unknown_pair`)."""

from __future__ import annotations

from typing import Any

from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.served_tool import AGENT, SKILL, ServedTool
from brenvik.mcp_server.unknown_pair import pair_read


def get_skills(backend: Backend, arguments: dict[str, Any]) -> dict[str, Any]:
    return {"skills": backend.orvane.get_skills()}


@pair_read
def get_skill_input_info(backend: Backend, agent: Any, skill: Any, arguments: dict[str, Any]) -> Any:
    answer = backend.orvane.get_skill_input_info(agent, skill)
    prereq_skill = answer.get("prereq_skill")
    if prereq_skill:
        # Read through Orvane, which records the prerequisite pair as read: the
        # scenario notes tell the agent to build the prerequisite cases from
        # this answer, and the build demands that read.
        answer["prereq_input_info"] = backend.orvane.get_skill_input_info(agent, prereq_skill)["input_info"]
    return answer


@pair_read
def get_pre_context(backend: Backend, agent: Any, skill: Any, arguments: dict[str, Any]) -> Any:
    return backend.orvane.get_pre_context(agent, skill)


@pair_read
def get_skill_advanced_parameters(backend: Backend, agent: Any, skill: Any, arguments: dict[str, Any]) -> Any:
    return backend.orvane.get_skill_advanced_parameters(agent, skill)


PAIR = {"agent": AGENT, "skill": SKILL}

CATALOGUE_TOOLS = (
    ServedTool(
        "get_skills",
        "Every agent-skill pair: its description, its `prereq_skill` and whether it has a pre-context.",
        {},
        (),
        get_skills,
    ),
    ServedTool(
        "get_skill_input_info",
        "The skill's inputs (`input_info`: type, default, description); for a skill with a prerequisite also "
        "the prerequisite skill's inputs as `prereq_input_info`.",
        PAIR,
        ("agent", "skill"),
        get_skill_input_info,
    ),
    ServedTool(
        "get_pre_context",
        "The skill's setup instructions, to read and follow before building its cases.",
        PAIR,
        ("agent", "skill"),
        get_pre_context,
    ),
    ServedTool(
        "get_skill_advanced_parameters",
        "The skill's advanced parameters with their types and current values (and its prerequisite's).",
        PAIR,
        ("agent", "skill"),
        get_skill_advanced_parameters,
    ),
)
