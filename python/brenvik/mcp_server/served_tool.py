"""What one tool is: its name, description, argument schema and the handler
that serves it, and the schema pieces the tools share."""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import mcp_types as types

from brenvik.orvane import shortened_text

if TYPE_CHECKING:
    from brenvik.mcp_server.backend import Backend

Handler = Callable[["Backend", dict[str, Any]], Any]

# The JSON types of the schemas, as the wire's reader makes their values, and
# how a refusal names them.
_JSON_TYPES: dict[str, tuple[Callable[[Any], bool], str]] = {
    "string": (lambda value: isinstance(value, str), "a string"),
    "integer": (lambda value: isinstance(value, int) and not isinstance(value, bool), "an integer"),
    "number": (lambda value: isinstance(value, (int, float)) and not isinstance(value, bool), "a number"),
    "boolean": (lambda value: isinstance(value, bool), "a boolean"),
    "object": (lambda value: isinstance(value, dict), "an object"),
    "array": (lambda value: isinstance(value, list), "an array"),
    "null": (lambda value: value is None, "null"),
}


@dataclass(frozen=True)
class ServedTool:
    """One served tool. `handler(backend, arguments)` runs in a worker thread
    holding the backend's lock and returns the reply value. A gated tool's
    arguments go to the step gate exactly as the caller sent them, so the
    gate, not this layer, answers a call that differs from the expected one
    (a missing or unknown argument among them); only an argument of another
    JSON type than the schema declares, which no expected call holds, is
    answered here for every tool."""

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

    def argument_refusal(self, arguments: Mapping[str, Any]) -> dict[str, Any] | None:
        """An `input_error` for the first missing argument, else the first
        unknown one, naming it; types are type_refusal's."""
        if self.gated:
            return None
        missing = [name for name in self.required if name not in arguments]
        if missing:
            return input_error(
                missing[0],
                f"Tool `{self.name}` needs the argument(s) {_names(missing)}.",
                f"Call `{self.name}` again with {_names(missing)}, as the tool's input schema declares.",
            )
        unknown = [name for name in arguments if name not in self.arguments]
        if unknown:
            takes = f"its arguments are {_names(self.arguments)}" if self.arguments else "it takes no arguments"
            return input_error(
                unknown[0],
                f"Tool `{self.name}` has no argument(s) {_names(unknown)}; {takes}.",
                f"Call `{self.name}` again without {_names(unknown)}, as the tool's input schema declares.",
            )
        return None

    def type_refusal(self, arguments: Mapping[str, Any]) -> dict[str, Any] | None:
        """An `input_error` for the first argument whose JSON type is not the
        one the schema declares: the caller's mistake, answered before any
        operation sees it (an operation's own check would raise). A null for
        an argument that may be left out stands for one left out."""
        for name, value in arguments.items():
            schema = self.arguments.get(name)
            if schema is None or (value is None and name not in self.required):
                continue
            declared = [schema["type"]] if isinstance(schema["type"], str) else schema["type"]
            if any(_JSON_TYPES[kind][0](value) for kind in declared):
                continue
            expected = " or ".join(_JSON_TYPES[kind][1] for kind in declared)
            leave_out = "" if name in self.required else " (or without it)"
            return input_error(
                name,
                f"Argument `{name}` of tool `{self.name}` must be {expected}, but received {_received(value)}.",
                f"Call `{self.name}` again with `{name}` as {expected}{leave_out}, as the tool's "
                "input schema declares.",
            )
        return None


def input_error(scope: str, message: str, required_action: str) -> dict[str, Any]:
    """The caller's mistake in `scope` (an argument, the tool's name, a file
    the call needs), answered as a refusal before any operation sees it."""
    return {
        "status": "input_error",
        "error_scope": shortened_text(scope),
        "message": message,
        "required_action": required_action,
    }


def _received(value: Any) -> str:
    """A received value as a refusal quotes it: its JSON type (an integer is
    named before a number) and its JSON text, shortened."""
    kind = next((kind for kind, (matches, _) in _JSON_TYPES.items() if matches(value)), type(value).__name__)
    try:
        text = json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError):
        # No JSON text (a value a Python client handed over): its own.
        text = value
    return f"{kind}: {shortened_text(text)}"


def _names(names) -> str:
    return ", ".join(f"`{shortened_text(name)}`" for name in names)


def present(arguments: Mapping[str, Any], names) -> dict[str, Any]:
    """The named arguments the caller gave with a value: a top-level null
    stands for an argument left out, as in the step gate's comparison, so
    the operation applies its own default."""
    return {name: arguments[name] for name in names if arguments.get(name) is not None}


# Schema pieces shared by the tools.
AGENT = {"type": "string", "description": 'Public agent name, as in the `skills` list (e.g. "airfoil").'}
SKILL = {"type": "string", "description": "Skill name under that agent, as in the `skills` list."}
CASE_NAMES = {
    "type": "array",
    "items": {"type": "string"},
    "minItems": 1,
    "description": 'Exact case names returned by `set_skill_inputs` (e.g. "airfoil_mesh_0000").',
}
SCENARIO = {"type": "string", "description": "Exact scenario name from the `scenarios` list of `must_call_first`."}
PAYLOAD = {
    "type": "object",
    "description": "The scenario payload, shaped as `get_scenario_payload_info` describes.",
}
