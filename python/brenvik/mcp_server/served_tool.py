"""What one tool is: its name, description, argument schema and the handler
that serves it, and the schema pieces the tools share."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import mcp_types as types

from brenvik.orvane import shortened_text

if TYPE_CHECKING:
    from brenvik.mcp_server.backend import Backend

Handler = Callable[["Backend", dict[str, Any]], Any]


@dataclass(frozen=True)
class ServedTool:
    """One served tool. `handler(backend, arguments)` runs in a worker thread
    holding the backend's lock and returns the reply value. A gated tool's
    arguments go to the step gate exactly as the caller sent them, so the
    gate, not this layer, answers a call that differs from the expected one."""

    name: str
    description: str
    arguments: Mapping[str, dict[str, Any]]
    required: tuple[str, ...]
    handler: Handler
    gated: bool = False

    def tool(self) -> types.Tool:
        return types.Tool(name=self.name, description=self.description, input_schema=self.input_schema())

    def input_schema(self) -> dict[str, Any]:
        return {
            "type": "object",
            "properties": {name: dict(schema) for name, schema in self.arguments.items()},
            "required": list(self.required),
            "additionalProperties": False,
        }

    def argument_problem(self, arguments: Mapping[str, Any]) -> str | None:
        """Names a missing or unknown argument; types are left to the
        operation's own entry checks, which word them exactly."""
        if self.gated:
            return None
        missing = [name for name in self.required if name not in arguments]
        if missing:
            return f"Tool `{self.name}` needs the argument(s) {_names(missing)}."
        unknown = [name for name in arguments if name not in self.arguments]
        if unknown:
            takes = f"its arguments are {_names(self.arguments)}" if self.arguments else "it takes no arguments"
            return f"Tool `{self.name}` has no argument(s) {_names(unknown)}; {takes}."
        return None


def _names(names) -> str:
    return ", ".join(f"`{shortened_text(name)}`" for name in names)


def present(arguments: Mapping[str, Any], names) -> dict[str, Any]:
    """The named arguments the caller gave with a value: a top-level null
    stands for an argument left out, as in the step gate's comparison, so
    the operation applies its own default."""
    return {name: arguments[name] for name in names if arguments.get(name) is not None}


# Schema pieces shared by the tools.
AGENT = {"type": "string", "description": "Public agent name, as in the `skills` list (e.g. \"airfoil\")."}
SKILL = {"type": "string", "description": "Skill name under that agent, as in the `skills` list."}
CASE_NAMES = {
    "type": "array",
    "items": {"type": "string"},
    "minItems": 1,
    "description": "Exact case names returned by `set_skill_inputs` (e.g. \"airfoil_mesh_0000\").",
}
SCENARIO = {"type": "string", "description": "Exact scenario name from the `scenarios` list of `must_call_first`."}
PAYLOAD = {
    "type": "object",
    "description": "The scenario payload, shaped as `get_scenario_payload_info` describes.",
}
