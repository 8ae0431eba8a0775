"""JSON has no NaN or Infinity: a non-finite number in an answer goes out as
null, in the answer's text as in its structured content, so that a strict
reader takes both. A line that carries such a token is refused as no JSON,
and one that carries a number past the range of a double, which a reader
takes for an infinity, as no request the server can take
(test_malformed_lines.py): so a value the agent sent never comes back as
null, and no file of the server holds one."""

from __future__ import annotations

import json
import math
import sys

import mcp_types as types
import pytest

from brenvik.mcp_server.replies import reply
from tests.server.helpers import MESH, strict_json


def test_a_non_finite_number_is_null_in_the_text_and_in_the_structure():
    result = reply({"a": math.inf, "b": [-math.inf, math.nan, 1.5], "c": "Infinity", "d": {"e": [math.nan]}})
    expected = {"a": None, "b": [None, None, 1.5], "c": "Infinity", "d": {"e": [None]}}
    assert strict_json(result.content[0].text) == result.structured_content == expected


def test_a_result_that_is_only_a_non_finite_number_is_null():
    result = reply(math.nan)
    assert strict_json(result.content[0].text) is None and result.structured_content == {"result": None}


def test_samples_of_bounds_wider_than_a_float_spans_are_finite(raw_server, work_dir):
    # Bounds whose width overflows a float: every sample still lies between them.
    raw_server.send(
        {
            "jsonrpc": "2.0",
            "id": 1,
            "method": "tools/call",
            "params": {
                "name": "generate_lhs_samples",
                "arguments": {"parameter_bounds": {"a": [-1e308, 1e308]}, "n_samples": 3},
            },
        }
    )
    answer = strict_json(raw_server.receive_line())
    result = answer["result"]
    assert not result["isError"]
    assert strict_json(result["content"][0]["text"]) == result["structuredContent"]
    samples = [row["a"] for row in result["structuredContent"]["samples"]]
    assert len(samples) == 3 and all(-1e308 <= sample <= 1e308 for sample in samples)
    written = strict_json((work_dir / result["structuredContent"]["output_file"]).read_bytes())
    assert [row["a"] for row in written["samples"]] == samples


ADVANCED_BUILD = (
    b'{"jsonrpc": "2.0", "id": %d, "method": "tools/call", "params": {"name": "verify_workflow", '
    b'"arguments": {"scenario": "single-skill-single-run", "agent": "airfoil", "skill": '
    b'"generate-cfd-mesh", "payload": {"cases": [{"inputs": {"naca": "0012"}, "advanced_parameters": '
    b'{"growth_rate": %s}}]}}}}'
)


# Floats and integers past the largest double, about 1.8e308: 2 and 308
# zeros, and integers longer than any reader takes as an integer.
PAST_A_DOUBLE = [
    b"1e400",
    b"-1e400",
    b"2" + b"0" * 400 + b".0",
    b"2" + b"0" * 308,
    b"-" + b"9" * 401,
    b"1" + b"0" * 4999,
    str(int(sys.float_info.max) + 1).encode(),
]


@pytest.mark.parametrize(
    "number",
    PAST_A_DOUBLE,
    ids=["1e400", "-1e400", "2e400", "int-2e308", "int-401-digits", "int-5000-digits", "int-largest+1"],
)
def test_a_build_with_a_number_past_a_double_is_refused_on_the_wire(raw_server, work_dir, number):
    for ident, (tool, arguments) in enumerate(
        [
            ("get_skill_input_info", {"agent": "airfoil", "skill": MESH}),
            ("get_pre_context", {"agent": "airfoil", "skill": MESH}),
            ("get_skill_advanced_parameters", {"agent": "airfoil", "skill": MESH}),
        ],
        start=1,
    ):
        assert not raw_server.call_tool(ident, tool, arguments)["result"]["isError"]
    raw_server.send(ADVANCED_BUILD % (7, number))
    answer = strict_json(raw_server.receive_line())
    assert answer["id"] == 7 and answer["error"]["code"] == types.INVALID_REQUEST
    assert answer["error"]["message"] == (
        "Invalid request: `params.arguments.payload.cases[0].advanced_parameters.growth_rate` holds a number past "
        "the range of a double (at most 1.7976931348623157e+308 in magnitude)."
    )
    assert not (work_dir / "agent_state.json").exists()
    # The same request with a number a double holds is built, with the number as sent.
    for ident, held in enumerate([b"1.25e308", str(int(sys.float_info.max)).encode()], start=8):
        raw_server.send(ADVANCED_BUILD % (ident, held))
        built = strict_json(raw_server.receive_line())["result"]["structuredContent"]
        assert built["status"] == "workflow_built"
        payload = built["run_arguments"]["payload"]
        assert payload["cases"][0]["advanced_parameters"] == {"growth_rate": json.loads(held)}
        assert (
            strict_json((work_dir / "agent_state.json").read_bytes())["workflows"][built["workflow_id"]]["payload"]
            == payload
        )
