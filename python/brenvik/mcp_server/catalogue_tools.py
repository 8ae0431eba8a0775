"""The metadata reads of the skill catalogue. Only these calls record, in
Orvane's read-tracking sets, the reads that the workflow build and the
lifecycle-order check demand. They read through the engine
(`Travenor._read_metadata`), which records each read by the same rule that
its list of the reads a refused build still needs marks them with. A read
of a pair that is not registered is answered with the agents or skills to
choose from (`unknown_pair`)."""

from __future__ import annotations

from typing import Any

from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.served_tool import AGENT, SKILL, ServedTool
from brenvik.mcp_server.unknown_pair import pair_read


def get_skills(backend: Backend, arguments: dict[str, Any]) -> dict[str, Any]:
    return {"skills": backend.orvane.get_skills()}


def metadata_read(tool: str):
    """The handler of the read `tool`, made through the engine."""

    @pair_read
    def read(backend: Backend, agent: Any, skill: Any, arguments: dict[str, Any]) -> Any:
        return backend.engine._read_metadata(tool, agent, skill)

    return read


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
        metadata_read("get_skill_input_info"),
    ),
    ServedTool(
        "get_pre_context",
        "The skill's setup instructions, to read and follow before building its cases.",
        PAIR,
        ("agent", "skill"),
        metadata_read("get_pre_context"),
    ),
    ServedTool(
        "get_skill_advanced_parameters",
        "The skill's advanced parameters with their types and current values (and its prerequisite's).",
        PAIR,
        ("agent", "skill"),
        metadata_read("get_skill_advanced_parameters"),
    ),
)
