"""A long line is judged to the answers a short one gets, in bounded steps:
decoded a window at a time to the value Python's json makes of it, its
values counted before it is decoded, and one of more values than
MAX_MESSAGE_VALUES refused undecoded."""

from __future__ import annotations

import json
from typing import Any
from unittest import mock

import mcp_types as types
from hypothesis import given
from hypothesis import strategies as st

from brenvik.mcp_server import deep_json, long_lines
from brenvik.mcp_server.deep_json import json_values
from brenvik.mcp_server.incoming import Judged, judged
from brenvik.mcp_server.long_lines import MAX_MESSAGE_VALUES, Readable, long_line_judgment
from brenvik.mcp_server.piecewise_json import PiecewiseDecoder
from brenvik.mcp_server.wire_errors import DECODER, malformed_line_error
from tests.server.test_malformed_lines import EDITED, FRAGMENTS, JSON_VALUES, LINES, is_strict_json

# Windows far smaller than the server's, so that short texts are taken
# apart as long lines are.
WINDOWS = st.integers(1, 16)
TEXTS = JSON_VALUES.map(json.dumps) | JSON_VALUES.map(lambda value: json.dumps(value, indent=1)) | EDITED | FRAGMENTS


def outcome(decode: Any, text: str) -> tuple[str, str]:
    try:
        # Through json.dumps: a value of another type or key order differs.
        return "value", json.dumps(decode(text))
    except ValueError:
        return "no JSON", ""


@given(TEXTS, WINDOWS)
def test_a_text_decoded_a_window_at_a_time_is_what_json_makes_of_it(text, window):
    assert outcome(PiecewiseDecoder(DECODER, window).decode, text) == outcome(DECODER.decode, text)


def values_in(value: Any) -> int:
    members = value.values() if isinstance(value, dict) else value if isinstance(value, list) else ()
    return 1 + sum(values_in(member) for member in members)


@given(TEXTS)
def test_the_values_of_a_line_are_counted_before_it_is_decoded(text):
    expected = values_in(json.loads(text)) if is_strict_json(text) else None
    assert json_values(text) == expected


# Runs of blanks and digits long enough to be cut short, in valid and in
# invalid places (a number with a leading zero, blanks within a text).
LONG_RUNS = st.tuples(st.sampled_from(["[1", '["a', "[0", "[-", "[1.", "[1e", '{"k":']), st.sampled_from("0 7\t"))
RUNS = LONG_RUNS.map(lambda pair: pair[0] + pair[1] * 70 + ("]" if pair[0][0] == "[" else "1}")) | LONG_RUNS.map(
    lambda pair: pair[0] + pair[1] * 70 + ('"]' if pair[0] == '["a' else "]")
)


@given(TEXTS | RUNS, st.integers(1, 16))
def test_the_values_of_a_line_are_counted_a_stretch_at_a_time(text, stretch):
    # Stretches far shorter than the server's cut texts, escapes and runs
    # of blanks and digits wherever they can be cut.
    expected = values_in(json.loads(text)) if is_strict_json(text) else None
    with mock.patch.object(deep_json, "_STRETCH", stretch):
        assert json_values(text) == expected


def sdk_reading(reading: Any) -> Any:
    try:
        return reading()
    except ValueError:
        return "refused"


@given(LINES, WINDOWS)
def test_a_long_line_is_judged_as_a_short_one(line, window):
    with mock.patch.object(long_lines, "PIECEWISE", PiecewiseDecoder(DECODER, window)):
        judgment = long_line_judgment(line)
    short = malformed_line_error(line)
    if short is not None:
        assert (type(judgment), judgment.error.code, judgment.id) == (type(short), short.error.code, short.id)
        assert type(judgment.id) is type(short.id)
    elif not line.strip(" \t\n\r"):
        assert judgment is None
    else:
        # What the SDK gets is the message its own reader makes of the line.
        assert isinstance(judgment, Readable)
        made = sdk_reading(lambda: types.jsonrpc_message_adapter.validate_python(judgment.value, by_name=False))
        assert made == sdk_reading(lambda: types.jsonrpc_message_adapter.validate_json(line, by_name=False))


def zeros_call(ident: Any, zeros: int) -> bytes:
    """A call whose argument is a list of `zeros` zeros."""
    call = {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
    return json.dumps(call).replace("{}", '{"a": [' + ",".join(["0"] * zeros) + "]}").encode()


# The values of a zeros_call besides the zeros: the message, its `jsonrpc`,
# `id`, `method` and `params`, the params' `name` and `arguments`, and the
# list.
FRAME_VALUES = 8


def test_a_message_of_more_values_than_the_limit_is_refused_undecoded():
    at_the_limit = judged(zeros_call(5, MAX_MESSAGE_VALUES - FRAME_VALUES))
    assert at_the_limit.answer is None and at_the_limit.message.params["arguments"]["a"] == [0] * (
        MAX_MESSAGE_VALUES - FRAME_VALUES
    )

    past = judged(zeros_call(6, MAX_MESSAGE_VALUES - FRAME_VALUES + 1))
    assert past.message is None and (past.answer.id, past.answer.error.code) == (6, types.INVALID_REQUEST)
    assert past.answer.error.message == (
        f"The message of {MAX_MESSAGE_VALUES + 1} JSON values was refused undecoded: one message may hold at most "
        f"{MAX_MESSAGE_VALUES} values (MAX_MESSAGE_VALUES)."
    )
    # A client's response is dropped unanswered, as one past MAX_MESSAGE_BYTES.
    response = b'{"jsonrpc": "2.0", "id": 7, "result": {"a": [' + b",".join([b"0"] * MAX_MESSAGE_VALUES) + b"]}}"
    assert judged(response) == Judged()
