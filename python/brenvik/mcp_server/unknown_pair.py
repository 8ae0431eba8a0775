"""A metadata read for an agent or skill that is not registered.

The read raises its own error (`ValueError: Unknown agent: wings`); that is
the caller's mistake, not the server's. The answer keeps the error and adds
what the caller can choose from: the registered agents, or the skills of
the agent named. Nothing is logged.
"""

from __future__ import annotations

from typing import Any

from brenvik.mcp_server.callers_mistake import CallersMistake
from brenvik.mcp_server.replies import error_text, reply


class UnknownPair(CallersMistake):
    """Raised by a read's handler in place of the read's own error; the
    server answers `answer` as an error result."""

    def __init__(self, answer: dict[str, Any]) -> None:
        super().__init__(reply(answer).model_copy(update={"is_error": True}))


def choices(orvane: Any, agent: Any, skill: Any) -> dict[str, list[str]] | None:
    """What to choose from when the pair is not registered, else None."""
    agents = list(orvane.agents)
    if not isinstance(agent, str) or agent not in agents:
        return {"valid_agents": agents}
    skills = [row["skill"] for row in orvane.get_skills() if row["agent"] == agent]
    if not isinstance(skill, str) or skill not in skills:
        return {"valid_skills": skills}
    return None


def pair_read(read):
    """Wraps `read(backend, agent, skill, arguments)`: its ValueError for a
    pair that is not registered becomes an UnknownPair."""

    def serve(backend: Any, arguments: dict[str, Any]) -> Any:
        agent, skill = arguments["agent"], arguments["skill"]
        try:
            return read(backend, agent, skill, arguments)
        except ValueError as error:
            found = choices(backend.orvane, agent, skill)
            if found is None:
                raise
            raise UnknownPair({"error": error_text(error), **found}) from error

    return serve
