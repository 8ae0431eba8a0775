"""One line of the wire, judged and made into the message the SDK reads.

Both run in a worker thread, never on the event loop: a line of many
megabytes takes seconds to judge and decode, while the answers of the calls
in progress go on being written. A line up to LONG_LINE_BYTES is judged
whole (wire_errors.py) and read as the SDK's own stdio reader reads it; a
longer one is decoded from the wire's UTF-8, judged and decoded in bounded
steps (long_lines.py), so that no step holds the interpreter, and with it
the event loop and the signal handlers, for long.
"""

from __future__ import annotations

import codecs
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import mcp_types as types

from brenvik.mcp_server.long_lines import LONG_LINE_BYTES, PIECEWISE, Readable, long_line_judgment
from brenvik.mcp_server.wire_errors import WireError, malformed_line_error

# What the SDK's own stdio reader makes a line into.
_ADAPTER = types.jsonrpc_message_adapter


@dataclass(frozen=True)
class Judged:
    """What becomes of a line: the transport's own answer to it, or the
    message the SDK gets (a JSON-RPC message, or the exception its reading
    raised, as the SDK's reader hands on), or neither (a blank line)."""

    answer: WireError | None = None
    message: Any = None


def judged(line: bytes) -> Judged:
    text = _decoded(line)
    if len(line) <= LONG_LINE_BYTES:
        error = malformed_line_error(text)
        if error is not None:
            return Judged(answer=error)
        return Judged(message=_read(lambda: _ADAPTER.validate_json(text, by_name=False)))
    verdict = long_line_judgment(text)
    if isinstance(verdict, Readable):
        return Judged(message=_read(lambda: _ADAPTER.validate_python(verdict.value, by_name=False)))
    return Judged(answer=verdict)


def read_again(line: bytes) -> Any:
    """The message of a line judged before, read anew: a request that waited
    for its turn as the bytes it came in."""
    text = _decoded(line)
    if len(line) <= LONG_LINE_BYTES:
        return _read(lambda: _ADAPTER.validate_json(text, by_name=False))
    return _read(lambda: _ADAPTER.validate_python(PIECEWISE.decode(text), by_name=False))


def _decoded(line: bytes) -> str:
    # As the SDK decodes the wire; a long line a piece at a time.
    if len(line) <= LONG_LINE_BYTES:
        return line.decode("utf-8", errors="replace")
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    pieces = [decoder.decode(line[start : start + LONG_LINE_BYTES]) for start in range(0, len(line), LONG_LINE_BYTES)]
    pieces.append(decoder.decode(b"", final=True))
    return "".join(pieces)


def _read(reading: Callable[[], Any]) -> Any:
    try:
        return reading()
    except Exception as error:
        return error
