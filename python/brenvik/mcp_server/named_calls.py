"""The calls an answer names as the way forward.

A refusal, a step's envelope or a paused report names the exact call to
make next (`next_tool_call`, `expected_tool_call`, `resume_tool_call`).
Where that call is a lifecycle tool and the active workflow does not expect
it (a build refused because a case's run was never monitored, a
prerequisite that has not run), the step gate alone would refuse the very
call the answer asked for. The server remembers the calls its last answer
named and admits exactly those as the agent's next call; every other
lifecycle call by hand still has to be the active workflow's expected one.
"""

from __future__ import annotations

from typing import Any

from brenvik.travenor import GATED_TOOLS

NAMING_KEYS = ("next_tool_call", "expected_tool_call", "resume_tool_call")


class NamedCalls:
    """The lifecycle calls the last answer named, each as its tool name and
    the normalised text of its arguments (the step gate's same-call rule)."""

    def __init__(self, engine: Any) -> None:
        self._engine = engine
        self._named: frozenset[tuple[str, str]] = frozenset()
        # Those of the answer before the call being served.
        self._admitted: frozenset[tuple[str, str]] = frozenset()

    def begin_call(self) -> None:
        """A call begins: what the last answer named holds for it only."""
        self._admitted, self._named = self._named, frozenset()

    def forget(self) -> None:
        """A request that is not served uses up what the last answer named.
        The call being served keeps what it was admitted with."""
        self._named = frozenset()

    def remember(self, answer: Any) -> None:
        self._named = frozenset(self._named_in(answer))

    def admits(self, tool: str, arguments: dict[str, Any]) -> bool:
        return bool(self._admitted) and (tool, self._engine._normalize_arguments(arguments)) in self._admitted

    def _named_in(self, answer: Any):
        if not isinstance(answer, dict):
            return
        places = [answer]
        envelope = answer.get("workflow_step")
        if isinstance(envelope, dict):
            places.append(envelope)
        for place in places:
            for key in NAMING_KEYS:
                call = place.get(key)
                if not isinstance(call, dict):
                    continue
                tool, arguments = call.get("tool"), call.get("arguments", {})
                if isinstance(tool, str) and tool in GATED_TOOLS and isinstance(arguments, dict):
                    yield tool, self._engine._normalize_arguments(arguments)
