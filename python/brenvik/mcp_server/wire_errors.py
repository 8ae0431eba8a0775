"""The JSON-RPC errors the transport answers with itself, for the lines the
SDK would drop unanswered: one past MAX_MESSAGE_BYTES, refused unread, and
one the SDK cannot take as a message.

JSON-RPC answers every request, even one that cannot be read: a line that is
no JSON (strict JSON: no NaN, Infinity or -Infinity) with a parse error
(-32700) and the id null, and JSON that is no valid request with an invalid
request error (-32600) that carries the request's `id` when it is a text or
a number the wire can carry back, else null. A request or notification
holding a number past the range of a double (1e400, or an integer such as
2 followed by 308 zeros) is JSON, but a reader takes it for an infinity,
which no file of the server can hold: it is refused as invalid, naming the
member that holds it. A line the SDK takes is left to it. So is a response
of the client, valid or not, whatever its size or depth, since a response
is never answered, and a blank line (nothing but JSON's white space:
spaces, tabs, line feeds and carriage returns), which carries no message.

A line read whole has its `id` read among its top-level members wherever it
stands. A line read in part, one nested too deeply to decode whole (once
deep_json.py has told that it is JSON) or one refused unread (its first
64 KiB), has its top-level members read up to the first that is not whole:
a member too deep to decode, or cut off. Among them a `method` makes it a
request, answered with its id when that was read; else a `result` or an
`error` makes it a response, not answered; else its kind cannot be told,
and the answer carries the id null, which can never answer a request of the
client's a second time.

This module judges a line in calls that each read all of it; a long line is
judged to the same answers in bounded steps (long_lines.py), with the
helpers here.
"""

from __future__ import annotations

import json
import math
import re
import sys
from collections.abc import Callable
from typing import Any

import mcp_types as types
import pydantic_core

from brenvik.mcp_server.deep_json import is_json

# The deepest nesting the SDK reads: its JSON reader (pydantic-core's)
# refuses a value inside more than this many objects and arrays.
MAX_NESTING = 200
NESTING_PROBLEM = (
    f"Invalid request: the message nests a value in more than {MAX_NESTING} objects and arrays; "
    f"the server reads at most {MAX_NESTING}."
)

# JSON's own white space: str.strip would also take a vertical tab, a form
# feed or a no-break space for blank, which no JSON text holds.
JSON_WHITE_SPACE = " \t\n\r"


def _json_integer(digits: str) -> int | float:
    # Past 4300 digits neither the SDK's reader nor Python's int() takes an
    # integer's text; as the float it rounds to (infinite), it never makes
    # the line unreadable, nor a readable id.
    try:
        return int(digits)
    except ValueError:
        return float(digits)


def _no_json_constant(token: str) -> None:
    # Python's reader takes NaN, Infinity and -Infinity; JSON has no such
    # token, and a strict reader fails on the line.
    raise ValueError(f"{token} is no JSON")


# Python's JSON reader, which takes every integer, and no NaN or Infinity.
DECODER = json.JSONDecoder(parse_int=_json_integer, parse_constant=_no_json_constant)

# How a member's value is read: the value at a position, and its end.
RawDecode = Callable[[str, int], tuple[Any, int]]

# The largest integer a double holds, exactly: an integer past it is past
# the range of a double, as a float that reads as an infinity is.
_LARGEST_DOUBLE_INTEGER = int(sys.float_info.max)

# Only a number with an exponent of three digits or more, or with at least
# 210 digits before its point (the exponent then being at most 99), can lie
# past the largest double, about 1.8e308: a line without either holds none,
# and its message is not searched. A run of digits is tried where it begins
# only, so that the search takes time linear in the line's length.
MAY_PASS_A_DOUBLE = re.compile(r"[eE][+-]?0*[1-9][0-9]{2}|[0-9](?<![0-9][0-9])[0-9]{209}")


class WireError(types.JSONRPCError):
    """A JSON-RPC error whose id may be any number: MCP's own ids are texts
    and integers, but a request with the id 1.5 gets that id back too."""

    id: types.RequestId | float | None


def wire_error(ident: Any, code: int, message: str) -> WireError:
    return WireError(jsonrpc="2.0", id=ident, error=types.ErrorData(code=code, message=message))


def oversized_error(head: bytes, size: int, limit: int) -> WireError | None:
    """The error that answers a message of `size` bytes that begins with
    `head`, refused unread; None when it is taken for a response."""
    return partly_read_error(
        head.decode("utf-8", errors="replace"),
        f"The message of {size} bytes was refused unread: one message may hold at most "
        f"{limit} bytes (MAX_MESSAGE_BYTES).",
    )


def malformed_line_error(line: str) -> WireError | None:
    """The error that answers `line` (as the SDK decoded it), or None when
    the SDK takes it as it is."""
    if not line.strip(JSON_WHITE_SPACE):
        return None
    try:
        # The SDK's own reader, so that a line passed on is one it can read,
        # strict: the SDK's would take NaN and Infinity.
        message = pydantic_core.from_json(line, allow_inf_nan=False)
    except ValueError as error:
        return _unreadable_line_error(line, error)
    return request_error(message, MAY_PASS_A_DOUBLE.search(line) is not None)


def _unreadable_line_error(line: str, reader_error: ValueError) -> WireError | None:
    try:
        message = DECODER.decode(line)
    except RecursionError:
        if not is_json(line):
            return parse_error("told without decoding it, which its depth forbids")
        return partly_read_error(line, NESTING_PROBLEM)
    except ValueError:
        return parse_error(str(reader_error))
    if is_response(message):
        return None
    ident = readable_id(message.get("id")) if isinstance(message, dict) else None
    if nesting(message) > MAX_NESTING:
        return wire_error(ident, types.INVALID_REQUEST, NESTING_PROBLEM)
    # An integer of more than 4300 digits, which the SDK's reader refuses
    # without naming its member.
    problem = _infinity_problem(message) if isinstance(message, dict) else None
    if problem is not None:
        return wire_error(ident, types.INVALID_REQUEST, f"Invalid request: {problem}.")
    return wire_error(
        ident, types.INVALID_REQUEST, f"Invalid request: the server cannot read the message ({reader_error})."
    )


def parse_error(detail: str) -> WireError:
    return wire_error(None, types.PARSE_ERROR, f"Parse error: the message is no JSON text ({detail}).")


def partly_read_error(text: str, message: str, raw_decode: RawDecode = DECODER.raw_decode) -> WireError | None:
    """The error that answers the message that `text` holds in part (see
    the module's docstring), or None for a response; `raw_decode` reads the
    members' values."""
    keys, ident = _members_read(text, raw_decode)
    if "method" in keys:
        return wire_error(ident, types.INVALID_REQUEST, message)
    if "result" in keys or "error" in keys:
        return None
    return wire_error(None, types.INVALID_REQUEST, message)


def request_error(message: Any, may_pass_a_double: bool) -> WireError | None:
    if not isinstance(message, dict):
        return wire_error(
            None,
            types.INVALID_REQUEST,
            "Invalid request: a message is one JSON object (a batch of messages is not taken).",
        )
    if is_response(message):
        return None
    problem = _shape_problem(message)
    if problem is None and may_pass_a_double:
        problem = _infinity_problem(message)
    if problem is None:
        return None
    return wire_error(readable_id(message.get("id")), types.INVALID_REQUEST, f"Invalid request: {problem}.")


def is_response(message: Any) -> bool:
    return isinstance(message, dict) and "method" not in message and ("result" in message or "error" in message)


def _shape_problem(message: dict[str, Any]) -> str | None:
    """What keeps a request or notification from the SDK's reading
    (mcp_types.JSONRPCRequest, JSONRPCNotification), or None."""
    if message.get("jsonrpc") != "2.0":
        return '`jsonrpc` must be "2.0"'
    if "method" not in message:
        return "it has no `method`"
    if not isinstance(message["method"], str):
        return "`method` must be a text"
    if message.get("params") is not None and not isinstance(message["params"], dict):
        return "`params` must be an object"
    # A member `id` makes a request, whatever its value: the SDK would take
    # a request with another id for a notification and never answer it.
    if "id" in message and not _is_mcp_id(message["id"]):
        return "`id` must be a text or an integer"
    # The SDK would take it for the client's error response and drop it.
    if "id" in message and "error" in message:
        return "a request carries no `error`"
    return None


def _past_a_double(value: Any) -> bool:
    if isinstance(value, float):
        return math.isinf(value)
    return isinstance(value, int) and not isinstance(value, bool) and abs(value) > _LARGEST_DOUBLE_INTEGER


def _infinity_problem(message: dict[str, Any]) -> str | None:
    """The problem of the first number of `message` past the range of a
    double (a float read as an infinity, or such an integer), naming its
    member; None when there is none."""
    # Each entry: a value and the steps to it, as (steps to its container, step).
    pending: list[tuple[Any, tuple | None]] = [(message, None)]
    while pending:
        value, path = pending.pop()
        if _past_a_double(value):
            return (
                f"`{_path_text(path)}` holds a number past the range of a double (at most "
                f"{1.7976931348623157e308!r} in magnitude)"
            )
        if isinstance(value, dict):
            steps = [(member, (path, f".{key}")) for key, member in value.items()]
        elif isinstance(value, list):
            steps = [(member, (path, f"[{index}]")) for index, member in enumerate(value)]
        else:
            continue
        pending.extend(reversed(steps))
    return None


def _path_text(path: tuple | None) -> str:
    steps = []
    while path is not None:
        path, step = path
        steps.append(step)
    return "".join(reversed(steps)).removeprefix(".")


def _is_mcp_id(value: Any) -> bool:
    return isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool))


def readable_id(value: Any) -> int | float | str | None:
    """The value as the id of an answer: a text or a JSON number; None (the
    answer's null id) for anything else, and for a text with a lone
    surrogate escape, which the wire's UTF-8 cannot carry back."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return None
    return value if _is_mcp_id(value) else None


def nesting(value: Any) -> int:
    """How many objects and arrays enclose the most deeply enclosed value."""
    deepest = 0
    pending = [(value, 0)]
    while pending:
        item, depth = pending.pop()
        members = item.values() if isinstance(item, dict) else item if isinstance(item, list) else ()
        for member in members:
            deepest = max(deepest, depth + 1)
            pending.append((member, depth + 1))
    return deepest


def _members_read(text: str, raw_decode: RawDecode) -> tuple[set[str], int | float | str | None]:
    """The keys of the top-level members of the object that `text` begins
    with, up to the first member that is not whole JSON (too deep to
    decode, cut off, or no JSON), whose key counts, and the readable `id`
    among the whole ones. It never raises."""
    keys: set[str] = set()
    ident = None
    position = _skip_blanks(text, 0)
    if not text.startswith("{", position):
        return keys, None
    position += 1
    try:
        while True:
            key, position = raw_decode(text, _skip_blanks(text, position))
            if not isinstance(key, str):
                break
            keys.add(key)
            position = _skip_blanks(text, position)
            if not text.startswith(":", position):
                break
            value, position = raw_decode(text, _skip_blanks(text, position + 1))
            position = _skip_blanks(text, position)
            # Only a member followed by its delimiter is whole: a number at
            # the end of the head may go on past it.
            if not text.startswith((",", "}"), position):
                break
            if key == "id":
                ident = readable_id(value)
            if not text.startswith(",", position):
                break
            position += 1
    except (ValueError, RecursionError):
        pass
    return keys, ident


def _skip_blanks(text: str, position: int) -> int:
    while position < len(text) and text[position] in JSON_WHITE_SPACE:
        position += 1
    return position
