"""The judgment of a long line, with no call that holds the interpreter for
long, and the bound on the values one message may hold.

A line is judged in a worker thread, so that the event loop goes on writing
the answers of the calls in progress; but a reader that decodes a line in
one C call (the SDK's, pydantic-core's, or Python's json) holds the
interpreter lock throughout, for seconds over a line of many megabytes,
and the event loop, the signal handlers with it, waits as long. A line of
more than LONG_LINE_BYTES is therefore judged as wire_errors.py judges
every line, to the same answers, in bounded steps:

1. deep_json.py tells whether it is JSON at all (a parse error if not), and
   how many values it holds.
2. A message of more than MAX_MESSAGE_VALUES values is refused undecoded,
   as a message past MAX_MESSAGE_BYTES is refused unread, its id read from
   its first 64 KiB: each value decoded is an object of its own (an empty
   array or object some 70 bytes, more than 20 times the 3 bytes it takes
   on the wire), so that millions of them would take gigabytes, and as many
   seconds to make and to collect.
3. Any other is decoded a window at a time (piecewise_json.py) and checked,
   as a value, for what the SDK's reader refuses (nesting past MAX_NESTING,
   a lone surrogate escape, an integer too long to read, which decodes as
   an infinity), then as a message the SDK reads is checked. The message
   the SDK gets is made from that value.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

import mcp_types as types

from brenvik.mcp_server.deep_json import json_values
from brenvik.mcp_server.piecewise_json import PiecewiseDecoder
from brenvik.mcp_server.wire_errors import (
    DECODER,
    JSON_WHITE_SPACE,
    MAX_NESTING,
    MAY_PASS_A_DOUBLE,
    NESTING_PROBLEM,
    WireError,
    is_response,
    nesting,
    parse_error,
    partly_read_error,
    readable_id,
    request_error,
    wire_error,
)

# A line up to this long is judged and decoded whole: no call over it holds
# the interpreter for more than a few milliseconds.
LONG_LINE_BYTES = 64 * 1024

# Far above any real request (10,000 cases of 100 values each), and what a
# message of 16 MiB (MAX_MESSAGE_BYTES) holds of ordinary values; a message
# of nothing but empty arrays holds 5 million.
MAX_MESSAGE_VALUES = 1_000_000

# What is read of a refused message to find its id in, as of one refused
# unread.
HEAD_CHARACTERS = 64 * 1024

PIECEWISE = PiecewiseDecoder(DECODER)

_SURROGATE = re.compile("[\ud800-\udfff]")
# Only a line with the escape of a surrogate can hold a lone one.
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")
# A line, and each long text of its message, is searched for a pattern a
# stretch at a time, each search reaching into the next stretch far enough
# for the longest match.
_STRETCH = 1 << 16
_LONGEST_MATCH = 256


@dataclass(frozen=True)
class Readable:
    """The message of a long line that the SDK reads, decoded."""

    value: Any


def long_line_judgment(line: str) -> WireError | Readable | None:
    """The error that answers `line` (as the SDK decodes the wire), or its
    message when the SDK reads it; None for a blank line."""
    if _is_blank(line):
        return None
    values = json_values(line)
    if values is None:
        return parse_error("told without decoding it whole, as it is long")
    if values > MAX_MESSAGE_VALUES:
        return partly_read_error(
            line[:HEAD_CHARACTERS],
            f"The message of {values} JSON values was refused undecoded: one message may hold at most "
            f"{MAX_MESSAGE_VALUES} values (MAX_MESSAGE_VALUES).",
        )
    try:
        message = PIECEWISE.decode(line)
    except RecursionError:
        return partly_read_error(line, NESTING_PROBLEM, PIECEWISE.raw_decode)
    except ValueError as error:
        return parse_error(str(error))
    error = _value_error(line, message)
    return Readable(message) if error is None else error


def _value_error(line: str, message: Any) -> WireError | None:
    if is_response(message):
        return None
    ident = readable_id(message.get("id")) if isinstance(message, dict) else None
    if nesting(message) > MAX_NESTING:
        return wire_error(ident, types.INVALID_REQUEST, NESTING_PROBLEM)
    if _found(_SURROGATE_ESCAPE, line) and _holds_a_lone_surrogate(message):
        return wire_error(
            ident,
            types.INVALID_REQUEST,
            "Invalid request: the server cannot read the message (a text holds a lone surrogate escape).",
        )
    return request_error(message, _found(MAY_PASS_A_DOUBLE, line))


def _is_blank(line: str) -> bool:
    return not any(line[start : start + _STRETCH].strip(JSON_WHITE_SPACE) for start in range(0, len(line), _STRETCH))


def _found(pattern: re.Pattern[str], line: str) -> bool:
    return any(
        pattern.search(line, start, start + _STRETCH + _LONGEST_MATCH) for start in range(0, len(line), _STRETCH)
    )


def _holds_a_lone_surrogate(value: Any) -> bool:
    """Whether a text of `value`, a key among them, holds a surrogate that
    an escape left alone: the wire's UTF-8 has none, and a pair of them
    decodes as one character."""
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, str):
            if _found(_SURROGATE, item):
                return True
        elif isinstance(item, dict):
            pending.extend(item)
            pending.extend(item.values())
        elif isinstance(item, list):
            pending.extend(item)
    return False
