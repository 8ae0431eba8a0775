"""JSON has no NaN or Infinity: a non-finite number in an answer goes out as
null, in the answer's text as in its structured content, so that a strict
reader takes both. (A line that carries such a token is refused as no JSON:
test_malformed_lines.py.)"""

from __future__ import annotations

import math

from brenvik.mcp_server.replies import reply
from tests.server.helpers import strict_json


def test_a_non_finite_number_is_null_in_the_text_and_in_the_structure():
    result = reply({"a": math.inf, "b": [-math.inf, math.nan, 1.5], "c": "Infinity", "d": {"e": [math.nan]}})
    expected = {"a": None, "b": [None, None, 1.5], "c": "Infinity", "d": {"e": [None]}}
    assert strict_json(result.content[0].text) == result.structured_content == expected


def test_a_result_that_is_only_a_non_finite_number_is_null():
    result = reply(math.nan)
    assert strict_json(result.content[0].text) is None and result.structured_content == {"result": None}


def test_infinite_samples_reach_the_wire_as_null(raw_server):
    # Bounds whose width overflows a float: every sample is infinite.
    raw_server.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "generate_lhs_samples", "arguments": {"parameter_bounds": {"a": [-1e308, 1e308]}, "n_samples": 3}}})
    answer = strict_json(raw_server.receive_line())
    result = answer["result"]
    assert not result["isError"]
    assert strict_json(result["content"][0]["text"]) == result["structuredContent"]
    assert result["structuredContent"]["samples"] == [{"a": None}] * 3
