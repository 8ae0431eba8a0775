"""What one request may cost the server: a message past MAX_MESSAGE_BYTES is
refused unread with a JSON-RPC error while the server goes on serving, and a
huge caller value comes back shortened in the answer and in the log."""

from __future__ import annotations

import io
import json
import re
import threading
import time
from typing import Any

import anyio
import mcp_types as types
import pytest

from brenvik.mcp_server import Backend, transport
from brenvik.mcp_server.incoming import Judged, judged
from brenvik.mcp_server.replies import exception_failure
from brenvik.mcp_server.server import logged_traceback
from brenvik.mcp_server.transport import MAX_MESSAGE_BYTES, BoundedLines
from brenvik.mcp_server.wire_errors import oversized_error
from brenvik.orvane import MAX_LHS_SAMPLES, MAX_LHS_VALUES
from tests.helpers import PROMPT_SECONDS, RUN_SECONDS
from tests.server.helpers import call, in_process, unknown_tool_refusal

HUGE = "n" * 10**7
SHORT = "n" * 1000 + "... (10000000 characters)"


def test_a_message_past_the_limit_is_refused_unread_and_serving_goes_on(raw_server):
    assert MAX_MESSAGE_BYTES == 16 * 1024 * 1024
    oversized = json.dumps(
        {
            "jsonrpc": "2.0",
            "id": 7,
            "method": "tools/call",
            "params": {"name": "get_skills", "arguments": {"padding": "p" * MAX_MESSAGE_BYTES}},
        }
    )
    started = time.monotonic()
    raw_server.send(oversized.encode())
    answer = raw_server.receive()
    assert time.monotonic() - started < PROMPT_SECONDS
    assert answer == {
        "jsonrpc": "2.0",
        "id": 7,
        "error": {
            "code": types.INVALID_REQUEST,
            "message": f"The message of {len(oversized)} bytes was refused unread: one message may hold at most "
            f"{MAX_MESSAGE_BYTES} bytes (MAX_MESSAGE_BYTES).",
        },
    }
    served = raw_server.call_tool(8, "get_skills", {})
    assert served["id"] == 8 and not served["result"]["isError"]
    assert raw_server.close() == 0


def nested_to_the_limit(inner: bytes) -> bytes:
    """A call whose argument holds `inner` as deep as a message within the
    limit lets it, in arrays and objects in turn."""
    call = (
        b'{"jsonrpc": "2.0", "id": 12, "method": "tools/call", "params": {"name": "get_skills", '
        b'"arguments": {"a": %s}}}'
    )
    levels = (MAX_MESSAGE_BYTES - len(call) - len(inner)) // len(b'[{"": ' + b"}]")
    return call % (b'[{"": ' * levels + inner + b"}]" * levels)


@pytest.mark.parametrize(
    ("inner", "code", "ident"),
    [(b"0", types.INVALID_REQUEST, 12), (b"x", types.PARSE_ERROR, None), (b"0]", types.PARSE_ERROR, None)],
    ids=["JSON", "garbage inside", "a bracket too many"],
)
def test_a_message_nested_as_deep_as_the_limit_lets_it_is_answered_and_serving_goes_on(raw_server, inner, code, ident):
    raw_server.send(nested_to_the_limit(inner))
    answer = raw_server.receive()
    assert (answer["id"], answer["error"]["code"]) == (ident, code)
    served = raw_server.call_tool(8, "get_skills", {})
    assert served["id"] == 8 and not served["result"]["isError"]
    assert raw_server.close() == 0


def test_a_message_within_the_limit_is_served(raw_server):
    # Just under the limit once framed: the padding is read and the tool
    # answers that it takes no such argument.
    frame = len(
        json.dumps(
            {
                "jsonrpc": "2.0",
                "id": 9,
                "method": "tools/call",
                "params": {"name": "get_skills", "arguments": {"padding": ""}},
            }
        )
    )
    answer = raw_server.call_tool(9, "get_skills", {"padding": "p" * (MAX_MESSAGE_BYTES - frame)})
    assert answer["result"]["isError"]
    assert answer["result"]["structuredContent"]["message"].startswith("Tool `get_skills` has no argument(s) `padding`")


# Parameter names of the shapes that make the largest replies for their
# size: one short name as many times as a set may hold rows, quotes (which
# the reply's text escapes twice over), control characters, many names.
LHS_NAMES = {
    "one short name": ["x"],
    "quotes": [f'"{index}' + '"' * 254 for index in range(10)],
    "control characters": [f"{index}" + "\x01" * 255 for index in range(10)],
    "many names": [f"p{index}" for index in range(1000)],
}


@pytest.mark.parametrize("names", list(LHS_NAMES.values()), ids=list(LHS_NAMES))
def test_the_largest_sample_set_one_request_may_ask_for_fits_in_one_reply(raw_server, orv, names):
    """A sample set is bounded (MAX_LHS_SET_BYTES) so that its reply, which
    holds it twice, fits within MAX_MESSAGE_BYTES: the client reads it."""
    # Values as long as a float's text gets: "-1.2345678901234567e-301".
    bounds = {name: [-1e-300, -1e-301] for name in names}
    most, limit = min((MAX_LHS_SAMPLES, "MAX_LHS_SAMPLES"), (MAX_LHS_VALUES // len(names), "MAX_LHS_VALUES"))
    for problem in orv.validate_lhs_input(bounds, most):
        most, limit = int(re.fullmatch(r"`n_samples` must be at most (\d+) .*", problem).group(1)), "MAX_LHS_SET_BYTES"

    raw_server.send(
        {
            "jsonrpc": "2.0",
            "id": 4,
            "method": "tools/call",
            "params": {"name": "generate_lhs_samples", "arguments": {"parameter_bounds": bounds, "n_samples": most}},
        }
    )
    line = raw_server.receive_line(RUN_SECONDS)
    assert len(line) <= MAX_MESSAGE_BYTES
    answer = json.loads(line)["result"]
    assert not answer["isError"] and len(answer["structuredContent"]["samples"]) == most

    refused = raw_server.call_tool(5, "generate_lhs_samples", {"parameter_bounds": bounds, "n_samples": most + 1})
    assert refused["result"]["isError"] and refused["result"]["structuredContent"]["message"].endswith(f"({limit}).")


def test_a_huge_name_is_shortened_in_the_answer(raw_server, tmp_path):
    answer = raw_server.call_tool(3, "get_skill_input_info", {"agent": HUGE, "skill": "generate-cfd-mesh"})
    assert answer["result"]["isError"]
    assert answer["result"]["structuredContent"] == {
        "error": f"ValueError: Unknown agent: {SHORT}",
        "valid_agents": ["airfoil", "wing"],
    }
    assert raw_server.close() == 0
    assert len((tmp_path / "server.log").read_text()) < 10000


@pytest.mark.anyio
async def test_huge_tool_and_argument_names_are_shortened(work_dir):
    async with in_process(Backend(str(work_dir))) as client:
        assert await call(client, HUGE) == (True, unknown_tool_refusal(SHORT))
        is_error, refused = await call(client, "get_skills", {HUGE: 1})
        assert is_error and (refused["error_scope"], refused["message"]) == (
            SHORT,
            f"Tool `get_skills` has no argument(s) `{SHORT}`; it takes no arguments.",
        )


def test_a_plug_in_message_is_shortened_in_the_answer_and_the_log():
    error = ValueError(HUGE)
    result = exception_failure(error)
    assert result.is_error and result.content[0].text == f"ValueError: {'n' * 8000}... (10000000 characters)"
    try:
        raise error
    except ValueError as raised:
        logged = logged_traceback(raised)
    assert logged.endswith(f"ValueError: {'n' * 7988}... (10000012 characters)") and len(logged) < 9000
    # A message that quotes a few shortened values stays whole.
    assert exception_failure(ValueError(SHORT * 3)).content[0].text == f"ValueError: {SHORT * 3}"


# The answer to a message refused unread that is taken for a response.
NO_ANSWER = "no answer"


@pytest.mark.parametrize(
    ("head", "expected"),
    [
        (b'{"jsonrpc": "2.0", "id": 12, "method": "tools/call", "params": {"x": "', 12),
        (b' {"method":"tools/call","id":"r-1","params":{', "r-1"),
        (b'{"jsonrpc":"2.0","method":"x","params":{"a":"trunc', None),
        (b'{"params": {"id": 5}, "id": 6, "method": "', 6),
        (b'{"id": true, "method": "x"', None),
        (b'[{"id": 1}]', None),
        (b"not json", None),
        (b'{"a": ' + b"[" * 60000, None),
        (b'{"id": ' + b"[" * 60000, None),
        (b'{"id": 3, "method": "x", "a": ' + b"[" * 60000, 3),
        # The search ends at a member too deep to decode.
        (b'{"method": "x", "a": ' + b"[" * 60000 + b'"]"' + b"]" * 60000 + b', "id": 4, "a": "', None),
        (b'{"a": ' + b"7" * 5000 + b', "id": 5, "method": "', 5),
        (b'{"method": "x", "id": 12', None),  # the number may go on past the head
        (b'{"method": "x", "id": 12}', 12),
        (b'{"id": 1.5, "method": "x"', 1.5),
        (b'{"id": NaN, "method": "x"', None),
        (b'{"id": "\\ud800", "method": "x"', None),  # no UTF-8 can carry it back
        # No `method` among the members read: the id is not carried back,
        # lest it answer a response of the client's.
        (b'{"jsonrpc": "2.0", "id": 3, "a": ' + b"[" * 60000, None),
        (b'{"jsonrpc": "2.0", "id": 7, "params": {"x": "', None),
        # A response, whose `result` or `error` is among the members read.
        (b'{"jsonrpc": "2.0", "id": 8, "result": {"p": "', NO_ANSWER),
        (b'{"jsonrpc": "2.0", "id": 9, "error": {"code": 1, "message": "', NO_ANSWER),
        (b'{"jsonrpc": "2.0", "result": ' + b"[" * 60000, NO_ANSWER),
        (b'{"jsonrpc": "2.0", "id": 10, "result": {}, "x": "', NO_ANSWER),
        (b'{"jsonrpc": "2.0", "id": 11, "method": "x", "result": {"p": "', 11),
    ],
)
def test_the_answer_to_a_refused_message_is_read_from_its_head(head, expected):
    error = oversized_error(head, 100_000_000, MAX_MESSAGE_BYTES)
    assert (NO_ANSWER if error is None else error.id) == expected


def test_a_message_past_the_limit_whose_head_nests_deeply_is_refused_with_no_id(raw_server):
    raw_server.send(b'{"a": ' + b"[" * 60000 + b"x" * MAX_MESSAGE_BYTES + b', "id": 5}')
    answer = raw_server.receive()
    assert (answer["id"], answer["error"]["code"]) == (None, types.INVALID_REQUEST)
    served = raw_server.call_tool(8, "get_skills", {})
    assert served["id"] == 8 and not served["result"]["isError"]
    assert raw_server.close() == 0


class Trickle(io.BytesIO):
    """A pipe that hands over at most `step` bytes per read."""

    def __init__(self, data: bytes, step: int) -> None:
        super().__init__(data)
        self.step = step

    def read1(self, size: int = -1) -> bytes:
        return super().read1(min(size, self.step))


class Sink:
    def __init__(self) -> None:
        self.sent: list[Any] = []

    async def answer(self, error: Any) -> None:
        self.sent.append(error)


def request_line(ident: int | str, method: str) -> bytes:
    return json.dumps({"jsonrpc": "2.0", "id": ident, "method": method}, separators=(",", ":")).encode()


@pytest.mark.anyio
@pytest.mark.parametrize("step", [1, 3, 7, 64 * 1024])
async def test_lines_past_the_limit_are_dropped_whatever_the_reads(step):
    exact = request_line(1, "x" * 12)  # 48 bytes: at the limit
    over = request_line(2, "x" * 13)  # 49 bytes
    response = json.dumps({"jsonrpc": "2.0", "id": 4, "result": {"y": "y" * 50}}).encode()  # never answered
    data = b"\n".join([exact, over, request_line("s", "y" * 50), response, request_line(4, "m"), request_line(5, "m")])
    sink = Sink()
    lines = BoundedLines(Trickle(data, step), sink.answer, limit=48)
    assert [line async for line in lines] == [exact + b"\n", request_line(4, "m") + b"\n", request_line(5, "m")]
    assert [(error.id, error.error.message) for error in sink.sent] == [
        (2, "The message of 49 bytes was refused unread: one message may hold at most 48 bytes (MAX_MESSAGE_BYTES)."),
        ("s", "The message of 88 bytes was refused unread: one message may hold at most 48 bytes (MAX_MESSAGE_BYTES)."),
    ]


def test_malformed_lines_are_answered_and_not_passed_on():
    ping = request_line(1, "ping")
    judgments = [judged(line) for line in [b"hello\n", ping + b"\n", b"\n", b'{"jsonrpc":"2.0","id":3}']]
    assert [(judgment.answer.id, judgment.answer.error.code) for judgment in judgments if judgment.answer] == [
        (None, types.PARSE_ERROR),
        (3, types.INVALID_REQUEST),
    ]
    # The blank line carries no message: the SDK gets what its reading
    # raised, and drops it.
    [_, taken, blank, _] = [judgment.message for judgment in judgments]
    assert taken == types.JSONRPCRequest(jsonrpc="2.0", id=1, method="ping")
    assert isinstance(blank, ValueError)


class Taken:
    """An intake that notes what it is handed."""

    def __init__(self) -> None:
        self.taken: list[Any] = []

    async def take(self, line: bytes, message: Any) -> None:
        self.taken.append((line, message))


@pytest.mark.anyio
async def test_the_event_loop_goes_on_while_a_line_is_judged(monkeypatch):
    """However long one line takes to judge, the replies of the calls in
    progress still go out meanwhile: here the judgment lasts until the loop
    has ticked on beside it."""
    loop_thread = threading.get_ident()
    ticked = threading.Event()
    judged_on: list[int] = []

    def slow_judgment(line: bytes) -> Judged:
        judged_on.append(threading.get_ident())
        # Judged on the loop's own thread, it holds the loop: no tick could
        # come, so the test fails at once rather than wait for one.
        if judged_on[-1] != loop_thread:
            ticked.wait(PROMPT_SECONDS)
        return Judged(message="the message")

    monkeypatch.setattr(transport, "judged", slow_judgment)
    ping = request_line(1, "ping")
    intake = Taken()
    ticks = 0

    async def tick() -> None:
        nonlocal ticks
        while True:
            await anyio.sleep(0.01)
            ticks += 1
            if ticks == 5:
                ticked.set()

    async with anyio.create_task_group() as group:
        group.start_soon(tick)
        assert await transport._take_next(BoundedLines(Trickle(ping, 64 * 1024), Sink().answer), intake, Sink().answer)
        group.cancel_scope.cancel()
    assert intake.taken == [(ping, "the message")]
    assert judged_on and loop_thread not in judged_on
    assert ticked.is_set()


@pytest.mark.anyio
async def test_a_last_line_past_the_limit_without_its_newline_is_refused():
    sink = Sink()
    lines = BoundedLines(Trickle(b'{"id": 9, "method": "m", "a": "' + b"z" * 100, 5), sink.answer, limit=20)
    assert [line async for line in lines] == []
    assert [error.id for error in sink.sent] == [9]
