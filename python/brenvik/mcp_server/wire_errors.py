"""The JSON-RPC errors the transport answers with itself, for the lines the
SDK would drop unanswered: one past MAX_MESSAGE_BYTES, refused unread, and
one the SDK cannot take as a message.

JSON-RPC answers every request, even one that cannot be read: a line that is
no JSON with a parse error (-32700) and the id null, and JSON that is no
valid request with an invalid request error (-32600) that carries the
request's `id` when it is a text or a number the wire can carry back, else
null. The id is read among the object's top-level members wherever it
stands, a member nested too deeply to decode passed over, up to the first
member that is no JSON; in a line refused unread, among the members its
head holds whole. A line the SDK takes is left to it. So is a response of
the client, valid or not, since a response is never answered, and a blank
line (nothing but JSON's white space: spaces, tabs, line feeds and carriage
returns), which carries no message.
"""

from __future__ import annotations

import json
import math
import re
from typing import Any

import mcp_types as types
import pydantic_core

# The deepest nesting the SDK reads: its JSON reader (pydantic-core's)
# refuses a value inside more than this many objects and arrays.
MAX_NESTING = 200

# JSON's own white space: str.strip would also take a vertical tab, a form
# feed or a no-break space for blank, which no JSON text holds.
_JSON_WHITE_SPACE = " \t\n\r"


def _json_integer(digits: str) -> int | float:
    # Past 4300 digits neither the SDK's reader nor Python's int() takes an
    # integer's text; as the float it rounds to (infinite), it never makes
    # the line unreadable, nor a readable id.
    try:
        return int(digits)
    except ValueError:
        return float(digits)


# Python's JSON reader, which takes every integer.
_DECODER = json.JSONDecoder(parse_int=_json_integer)


class WireError(types.JSONRPCError):
    """A JSON-RPC error whose id may be any number: MCP's own ids are texts
    and integers, but a request with the id 1.5 gets that id back too."""

    id: types.RequestId | float | None


def wire_error(ident: Any, code: int, message: str) -> WireError:
    return WireError(jsonrpc="2.0", id=ident, error=types.ErrorData(code=code, message=message))


def oversized_error(head: bytes, size: int, limit: int) -> WireError:
    return wire_error(request_id(head), types.INVALID_REQUEST,
                      f"The message of {size} bytes was refused unread: one message may hold at most {limit} bytes "
                      "(MAX_MESSAGE_BYTES).")


def malformed_line_error(line: str) -> WireError | None:
    """The error that answers `line` (as the SDK decoded it), or None when
    the SDK takes it as it is."""
    if not line.strip(_JSON_WHITE_SPACE):
        return None
    try:
        # The SDK's own reader, so that a line passed on is one it can read.
        message = pydantic_core.from_json(line)
    except ValueError as error:
        return _unreadable_line_error(line, error)
    return _request_error(message)


def _unreadable_line_error(line: str, reader_error: ValueError) -> WireError | None:
    try:
        message = _DECODER.decode(line)
    except RecursionError:
        return _nesting_error(_id_in(line))
    except ValueError:
        return wire_error(None, types.PARSE_ERROR, f"Parse error: the message is no JSON text ({reader_error}).")
    if _is_response(message):
        return None
    ident = _readable_id(message.get("id")) if isinstance(message, dict) else None
    if _nesting(message) > MAX_NESTING:
        return _nesting_error(ident)
    return wire_error(ident, types.INVALID_REQUEST,
                      f"Invalid request: the server cannot read the message ({reader_error}).")


def _nesting_error(ident: Any) -> WireError:
    return wire_error(ident, types.INVALID_REQUEST,
                      f"Invalid request: the message nests a value in more than {MAX_NESTING} objects and arrays; "
                      f"the server reads at most {MAX_NESTING}.")


def _request_error(message: Any) -> WireError | None:
    if not isinstance(message, dict):
        return wire_error(None, types.INVALID_REQUEST,
                          "Invalid request: a message is one JSON object (a batch of messages is not taken).")
    if _is_response(message):
        return None
    problem = _shape_problem(message)
    if problem is None:
        return None
    return wire_error(_readable_id(message.get("id")), types.INVALID_REQUEST, f"Invalid request: {problem}.")


def _is_response(message: Any) -> bool:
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


def _is_mcp_id(value: Any) -> bool:
    return isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool))


def _readable_id(value: Any) -> int | float | str | None:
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


def _nesting(value: Any) -> int:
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


def request_id(head: bytes) -> int | float | str | None:
    """The `id` of the JSON object whose text begins with `head`, when it
    stands among the members that `head` holds whole; else None (JSON-RPC's
    answer to a request whose id cannot be told)."""
    return _id_in(head.decode("utf-8", errors="replace"))


def _id_in(text: str) -> int | float | str | None:
    """The `id` among the top-level members of the object that `text`
    begins with, up to the first member that is no JSON (one too deep to
    decode is passed over). It never raises."""
    position = _skip_blanks(text, 0)
    if not text.startswith("{", position):
        return None
    position += 1
    try:
        while True:
            position = _skip_blanks(text, position)
            key, position = _DECODER.raw_decode(text, position)
            position = _skip_blanks(text, position)
            if not text.startswith(":", position):
                return None
            start = _skip_blanks(text, position + 1)
            try:
                value, position = _DECODER.raw_decode(text, start)
            except RecursionError:
                # Too deep for the decoder: passed over, and no id.
                value, position = None, _end_of_nested(text, start)
            position = _skip_blanks(text, position)
            # Only a member followed by its delimiter is whole: a number at
            # the end of the head may go on past it.
            whole = text.startswith((",", "}"), position)
            if key == "id" and whole:
                return _readable_id(value)
            if not text.startswith(",", position):
                return None
            position += 1
    except (ValueError, RecursionError):
        return None


# What the search for the end of a nested value stops at: a run of opening
# brackets, a run of closing ones, or the opening quote of a text.
_NESTING_MARK = re.compile(r'[\[{]+|[\]}]+|"')
# The rest of a text after its opening quote, up to its closing one.
_REST_OF_TEXT = re.compile(r'[^"\\]*(?:\\.[^"\\]*)*"', re.DOTALL)


def _end_of_nested(text: str, position: int) -> int:
    """Where the array or object that starts at `position` ends, found
    without recursion by counting its brackets outside its texts. Raises
    ValueError when it does not end within `text`."""
    depth = 0
    while (found := _NESTING_MARK.search(text, position)) is not None:
        position, mark = found.end(), found.group()
        if mark == '"':
            rest = _REST_OF_TEXT.match(text, position)
            if rest is None:
                break
            position = rest.end()
        elif mark[0] in "[{":
            depth += len(mark)
        elif len(mark) < depth:
            depth -= len(mark)
        else:
            return found.start() + depth
    raise ValueError("the array or object does not end")


def _skip_blanks(text: str, position: int) -> int:
    while position < len(text) and text[position] in _JSON_WHITE_SPACE:
        position += 1
    return position
