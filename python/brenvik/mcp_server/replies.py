"""How the value a tool's handler returns reaches the calling agent.

A refusal (a recovery response, a step-gate or review error, a request for
the user's approval, an integrity report) is an error result, as the
protocol marks tool errors: `isError` true, with the whole response both as
JSON text content and as structured content, so the agent reads the exact
next call it carries. Every other answer is a plain result in the same two
forms, both strict JSON (a non-finite number is null). An exception raised
inside an operation is an error result with its message.
"""

from __future__ import annotations

import json
from typing import Any

import mcp_types as types

import brenvik.travenor as travenor_module
from brenvik.orvane import MAX_QUOTED_LENGTH, shortened_text

# The refusals that can stand in place of a step's result, and the engine's
# answers that stop a build or a pass without doing the requested work.
REFUSAL_STATUSES = frozenset(travenor_module.ERROR_STATUSES) | {
    "workflow_internal_error",
    "workflow_review_error",
    "confirmation_required",
    "recovery_exhausted",
}


# An error message is shortened only past this many characters: it may quote
# a few caller values, each already shortened to MAX_QUOTED_LENGTH.
MESSAGE_LIMIT = 8 * MAX_QUOTED_LENGTH


def reply(value: Any) -> types.CallToolResult:
    text = json.dumps(value, indent=2, ensure_ascii=False, default=str)
    # Structured content is the JSON read back from that text: whatever a
    # plug-in put into a result, the wire then carries plain JSON only.
    # JSON has no NaN or Infinity, which Python's writer puts in the text
    # as bare words: a non-finite number is null, in the text too.
    non_finite: list[str] = []

    def null(token: str) -> None:
        non_finite.append(token)

    structured = json.loads(text, parse_constant=null)
    if non_finite:
        text = json.dumps(structured, indent=2, ensure_ascii=False)
    if not isinstance(structured, dict):
        structured = {"result": structured}
    return types.CallToolResult(
        content=[types.TextContent(type="text", text=text)],
        structured_content=structured,
        is_error=is_refusal(structured),
    )


def is_refusal(value: dict[str, Any]) -> bool:
    status = value.get("status")
    return isinstance(status, str) and status in REFUSAL_STATUSES


def failure(message: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(type="text", text=message)], is_error=True)


def exception_failure(error: Exception) -> types.CallToolResult:
    return failure(error_text(error))


def error_text(error: Exception) -> str:
    # A plug-in's message may quote a caller's value whole.
    return f"{type(error).__name__}: {shortened_message(error)}"


def shortened_message(message: Any) -> str:
    return shortened_text(message, MESSAGE_LIMIT)
