"""Every line a client sends gets what JSON-RPC asks for, and the server goes
on serving: a line that is no JSON (strict JSON: no NaN or Infinity) is
answered with a parse error and the id null, JSON that is no request the
server can read with an invalid request error carrying the request's id
wherever it can be read, and a valid notification or a client's response,
whatever its size or depth, with nothing. Whatever the line, the judgment
never fails and its answer is one the wire can carry."""

from __future__ import annotations

import json
import sys
from typing import Any

import mcp_types as types
import pytest
from hypothesis import given
from hypothesis import strategies as st

from brenvik.mcp_server.deep_json import is_json
from brenvik.mcp_server.wire_errors import MAX_NESTING, malformed_line_error
from tests.server.helpers import strict_json
from tests.server.raw_server import RawServer


def nested_arguments(ident: int, levels: int) -> bytes:
    """A call of get_skills whose argument `a` holds `levels` lists, one in
    the other; the call itself wraps them in three objects."""
    call = {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
    return json.dumps(call).replace("{}", '{"a": ' + "[" * levels + "]" * levels + "}").encode()


# The deepest argument the server reads: its innermost list stands in
# MAX_NESTING objects and lists.
DEEPEST_LISTS = MAX_NESTING - 2

PARSE, INVALID = types.PARSE_ERROR, types.INVALID_REQUEST

# White space to str.strip, but none to JSON.
NO_JSON_WHITE_SPACE = {
    "a vertical tab": "\v",
    "a form feed": "\f",
    "a no-break space": "\u00a0",
    "a line separator": "\u2028",
}
# Past what the SDK's reader and Python's int() take.
HUGE_INTEGER = b"7" * 5000
# Lists too deep for Python's json, around a text whose brackets and escaped
# quote count for nothing.
TOO_DEEP_FOR_THE_HOST = b"[" * 100_000 + b'"]}\\"["' + b"]" * 100_000
# What JSON has no token for.
NON_FINITE = ("NaN", "Infinity", "-Infinity")
# JSON numbers past the range of a double, which a reader takes for infinities.
PAST_A_DOUBLE = {
    "1e400": b"1e400",
    "-1e400": b"-1E+0400",
    "1.8e308": b"1.8e308",
    "400 digits and a fraction": b"-" + b"9" * 400 + b".5",
    "an integer 2e308": b"2" + b"0" * 308,
    "the largest double's integer plus one": str(int(sys.float_info.max) + 1).encode(),
    "an integer of 5000 digits": HUGE_INTEGER,
}
PAST_A_DOUBLE_PROBLEM = "holds a number past the range of a double (at most 1.7976931348623157e+308 in magnitude)"


def deep_call(ident: int, inner: bytes) -> bytes:
    """A call whose argument `a` holds `inner` inside lists 100,000 deep, too
    deep for Python's json."""
    return (
        b'{"jsonrpc": "2.0", "id": %d, "method": "tools/call", "params": {"name": "get_skills", "arguments": '
        b'{"a": ' % ident + b"[" * 100_000 + inner + b"]" * 100_000 + b"}}}"
    )


# (line, the answer's code, its id, what its message says)
MALFORMED = {
    "params no object": (
        b'{"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": 7}',
        INVALID,
        1,
        "`params` must be an object",
    ),
    "params a list": (
        b'{"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": [1]}',
        INVALID,
        2,
        "`params` must be an object",
    ),
    "one list past the deepest": (
        nested_arguments(3, DEEPEST_LISTS + 1),
        INVALID,
        3,
        f"nests a value in more than {MAX_NESTING} objects and arrays",
    ),
    "200 lists deep": (nested_arguments(4, 200), INVALID, 4, "nests a value in more than"),
    "deeper than the host's json reads": (
        b'{"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"a": '
        + b"[" * 100_000
        + b"]" * 100_000
        + b"}}",
        INVALID,
        5,
        "nests a value in more than",
    ),
    "an id and no method": (b'{"jsonrpc": "2.0", "id": "r-6"}', INVALID, "r-6", "it has no `method`"),
    "method no text": (b'{"jsonrpc": "2.0", "id": 7, "method": 7}', INVALID, 7, "`method` must be a text"),
    "jsonrpc 1.0": (b'{"jsonrpc": "1.0", "id": 8, "method": "tools/list"}', INVALID, 8, '`jsonrpc` must be "2.0"'),
    "no jsonrpc": (b'{"id": 9, "method": "tools/list"}', INVALID, 9, '`jsonrpc` must be "2.0"'),
    "id a fraction": (
        b'{"jsonrpc": "2.0", "id": 10.5, "method": "ping"}',
        INVALID,
        10.5,
        "`id` must be a text or an integer",
    ),
    "id a boolean": (
        b'{"jsonrpc": "2.0", "id": true, "method": "ping"}',
        INVALID,
        None,
        "`id` must be a text or an integer",
    ),
    "id null": (
        b'{"jsonrpc": "2.0", "id": null, "method": "ping"}',
        INVALID,
        None,
        "`id` must be a text or an integer",
    ),
    "id with a lone surrogate": (
        b'{"jsonrpc": "2.0", "id": "\\ud800", "method": "ping"}',
        INVALID,
        None,
        "cannot read the message",
    ),
    "argument with a lone surrogate": (
        b'{"jsonrpc": "2.0", "id": 11, "method": "tools/call", "params": '
        b'{"name": "get_skills", "arguments": {"a": "\\udc00"}}}',
        INVALID,
        11,
        "cannot read the message",
    ),
    "notification with params 7": (
        b'{"jsonrpc": "2.0", "method": "notifications/initialized", "params": 7}',
        INVALID,
        None,
        "`params` must be an object",
    ),
    "a batch": (b'[{"jsonrpc": "2.0", "id": 12, "method": "ping"}]', INVALID, None, "one JSON object"),
    "a number": (b"12", INVALID, None, "one JSON object"),
    "truncated JSON": (b'{"jsonrpc": "2.0", "id": 13, "method": "tools/li', PARSE, None, "Parse error"),
    "no JSON": (b"hello", PARSE, None, "Parse error"),
    "JSON and more": (b'{"jsonrpc": "2.0", "id": 14, "method": "ping"} x', PARSE, None, "Parse error"),
    **{f"{name} alone": (char.encode(), PARSE, None, "Parse error") for name, char in NO_JSON_WHITE_SPACE.items()},
    "a request with an error": (
        b'{"jsonrpc": "2.0", "id": 17, "method": "ping", "error": {"code": -32601, "message": "no"}}',
        INVALID,
        17,
        "a request carries no `error`",
    ),
    "an argument of 5000 digits": (
        b'{"jsonrpc": "2.0", "id": 18, "method": "tools/call", "params": {"name": '
        b'"get_skills", "arguments": {"n": ' + HUGE_INTEGER + b"}}}",
        INVALID,
        18,
        f"Invalid request: `params.arguments.n` {PAST_A_DOUBLE_PROBLEM}.",
    ),
    "an id of 5000 digits": (
        b'{"jsonrpc": "2.0", "id": ' + HUGE_INTEGER + b', "method": "ping"}',
        INVALID,
        None,
        f"Invalid request: `id` {PAST_A_DOUBLE_PROBLEM}.",
    ),
    "an id before a member deeper than the host's json reads": (
        b'{"jsonrpc": "2.0", "method": "tools/call", "id": 19, "params": {"a": ' + TOO_DEEP_FOR_THE_HOST + b"}}",
        INVALID,
        19,
        "nests a value in more than",
    ),
    # The search for the id ends at the member too deep to decode.
    "an id after a member deeper than the host's json reads": (
        b'{"jsonrpc": "2.0", "method": "tools/call", "params": {"a": ' + TOO_DEEP_FOR_THE_HOST + b'}, "id": 20}',
        INVALID,
        None,
        "nests a value in more than",
    ),
    # Neither a `method` nor a `result` or `error` among the members read:
    # the answer names no id, so that it can never answer one of the
    # client's requests a second time.
    "no method before a member deeper than the host's json reads": (
        b'{"jsonrpc": "2.0", "id": 21, "params": ' + TOO_DEEP_FOR_THE_HOST + b"}",
        INVALID,
        None,
        "nests a value in more than",
    ),
    **{
        f"{token} in an argument": (
            b'{"jsonrpc": "2.0", "id": 22, "method": "tools/call", "params": {"name": '
            b'"get_skills", "arguments": {"a": %s}}}' % token.encode(),
            PARSE,
            None,
            "Parse error",
        )
        for token in NON_FINITE
    },
    **{
        f"{token} as the id": (
            b'{"jsonrpc": "2.0", "id": %s, "method": "ping"}' % token.encode(),
            PARSE,
            None,
            "Parse error",
        )
        for token in NON_FINITE
    },
    "NaN in a response": (b'{"jsonrpc": "2.0", "id": "s-9", "result": {"a": NaN}}', PARSE, None, "Parse error"),
    **{
        f"{name} in an argument": (
            b'{"jsonrpc": "2.0", "id": 30, "method": "tools/call", "params": {"name": '
            b'"get_skills", "arguments": {"a": {"b": [1, %s]}}}}' % token,
            INVALID,
            30,
            f"Invalid request: `params.arguments.a.b[1]` {PAST_A_DOUBLE_PROBLEM}.",
        )
        for name, token in PAST_A_DOUBLE.items()
    },
    "1e400 in a notification": (
        b'{"jsonrpc": "2.0", "method": "notifications/initialized", "params": {"a": 1e400}}',
        INVALID,
        None,
        f"`params.a` {PAST_A_DOUBLE_PROBLEM}",
    ),
    "NaN past the depth the host's json reads": (deep_call(23, b"NaN"), PARSE, None, "Parse error"),
    "garbage past the depth the host's json reads": (deep_call(24, b"x"), PARSE, None, "Parse error"),
    "a text that never ends past the depth the host's json reads": (
        deep_call(25, b'"' + b'\\"' * 100_000),
        PARSE,
        None,
        "Parse error",
    ),
    "a bracket that closes another kind": (deep_call(26, b"[}"), PARSE, None, "Parse error"),
    "a key in a list past the depth the host's json reads": (deep_call(27, b'"k": 1'), PARSE, None, "Parse error"),
    "a member without its key past the depth the host's json reads": (
        deep_call(28, b'{"k": 1, 2}'),
        PARSE,
        None,
        "Parse error",
    ),
    "a list that does not close": (deep_call(29, b"["), PARSE, None, "Parse error"),
}

# Lines that get no answer: nothing in them asks for one.
UNANSWERED = {
    "a valid notification": b'{"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 99}}',
    "a client's result": b'{"jsonrpc": "2.0", "id": "s-1", "result": {}}',
    "a client's error": b'{"jsonrpc": "2.0", "id": "s-2", "error": {"code": -32601, "message": "no"}}',
    "a malformed response": b'{"jsonrpc": "2.0", "id": "s-3", "result": 7}',
    "a blank line": b"  ",
    "a line of JSON's white space": b" \t\r \t",
    "a response holding an integer of 5000 digits": b'{"jsonrpc": "2.0", "id": "s-4", "result": {"n": '
    + HUGE_INTEGER
    + b"}}",
    "a response holding 1e400": b'{"jsonrpc": "2.0", "id": "s-5", "result": {"n": 1e400}}',
}

# A client's responses that the server cannot read whole; `ID` stands for
# the id of a request of the client's own, sent right after.
TOO_BIG_TO_READ = 17 * 1024 * 1024
RESPONSES = {
    "a result nested 100,000 deep": b'{"jsonrpc": "2.0", "id": ID, "result": {"a": '
    + b"[" * 100_000
    + b"]" * 100_000
    + b"}}",
    "an error nested 100,000 deep": b'{"jsonrpc": "2.0", "id": ID, "error": {"code": 1, "message": "m", "data": '
    + b"[" * 100_000
    + b"]" * 100_000
    + b"}}",
    "a result nested 100,000 deep before its id": b'{"jsonrpc": "2.0", "result": '
    + b"[" * 100_000
    + b"]" * 100_000
    + b', "id": ID}',
    "a result of 17 MiB": b'{"jsonrpc": "2.0", "id": ID, "result": {"p": "' + b"p" * TOO_BIG_TO_READ + b'"}}',
    "an error of 17 MiB": b'{"jsonrpc": "2.0", "id": ID, "error": {"code": 1, "message": "'
    + b"m" * TOO_BIG_TO_READ
    + b'"}}',
}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One server for the module: each line's test also shows it still serves."""
    directory = tmp_path_factory.mktemp("malformed")
    (directory / "work").mkdir()
    served = RawServer(directory / "work", directory / "server.log")
    yield served
    assert served.close() == 0


def answers_before_a_ping(server: RawServer, line: bytes, ping: str) -> list[dict[str, Any]]:
    """What the server writes for `line` before its answer to a ping sent
    after it with the id `ping`, which must come, and come once: the answers
    up to those of a second ping."""
    server.send(line)
    server.send({"jsonrpc": "2.0", "id": ping, "method": "ping"})
    server.send({"jsonrpc": "2.0", "id": "last ping", "method": "ping"})
    answers = []
    while (answer := server.receive())["id"] != "last ping":
        answers.append(answer)
    assert answers.pop() == {"jsonrpc": "2.0", "id": ping, "result": {}}
    assert ping not in [answer["id"] for answer in answers]
    return answers


@pytest.mark.parametrize(("line", "code", "ident", "says"), MALFORMED.values(), ids=MALFORMED.keys())
def test_a_malformed_line_is_answered_with_its_error(server, line, code, ident, says, request):
    answers = answers_before_a_ping(server, line, f"ping after {request.node.callspec.id}")
    assert [(answer.get("error", {}).get("code"), answer["id"]) for answer in answers] == [(code, ident)]
    [answer] = answers
    assert set(answer) == {"jsonrpc", "id", "error"} and answer["jsonrpc"] == "2.0"
    assert type(answer["id"]) is type(ident)
    assert says in answer["error"]["message"]


@pytest.mark.parametrize("line", UNANSWERED.values(), ids=UNANSWERED.keys())
def test_a_line_that_asks_for_nothing_gets_no_answer(server, line, request):
    assert answers_before_a_ping(server, line, f"ping after {request.node.callspec.id}") == []


@pytest.mark.parametrize("line", RESPONSES.values(), ids=RESPONSES.keys())
def test_a_response_too_deep_or_too_big_to_read_is_not_answered(server, line, request):
    """Client and server ids are separate spaces: the client's own request
    with the id of its response gets its one answer."""
    ident = f"both {request.node.callspec.id}"
    assert answers_before_a_ping(server, line.replace(b"ID", json.dumps(ident).encode()), ident) == []


def test_the_deepest_arguments_are_served(server):
    [answer] = answers_before_a_ping(server, nested_arguments(15, DEEPEST_LISTS), "ping after the deepest")
    assert answer["id"] == 15 and answer["result"]["isError"]
    assert answer["result"]["structuredContent"]["message"].startswith("Tool `get_skills` has no argument(s) `a`")


# Texts with every character, lone surrogates included.
ANY_TEXT = st.text(st.characters(exclude_categories=[]), max_size=8)
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | ANY_TEXT,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(ANY_TEXT, inner, max_size=3),
    max_leaves=8,
)
MESSAGES = st.fixed_dictionaries(
    {},
    optional={
        "jsonrpc": st.just("2.0") | JSON_VALUES,
        "id": st.integers() | ANY_TEXT | JSON_VALUES,
        "method": st.sampled_from(["ping", "tools/list"]) | JSON_VALUES,
        "params": st.dictionaries(ANY_TEXT, JSON_VALUES, max_size=3) | JSON_VALUES,
        "result": JSON_VALUES,
        "error": JSON_VALUES | st.fixed_dictionaries({"code": st.integers(), "message": ANY_TEXT}),
    },
).map(json.dumps)
# A line as the wire decodes it: bytes that are no UTF-8 (a lone surrogate's
# among them) arrive as U+FFFD.
WIRE_TEXT = ANY_TEXT.map(lambda text: text.encode("utf-8", "surrogatepass").decode("utf-8", "replace"))
LINES = MESSAGES | MESSAGES.flatmap(lambda text: st.integers(0, len(text)).map(lambda end: text[:end])) | WIRE_TEXT


@given(LINES)
def test_a_line_is_answered_or_taken_by_the_sdk_as_it_was_sent(line):
    error = malformed_line_error(line)
    if error is not None:
        assert strict_json(error.model_dump_json(by_alias=True, exclude_unset=True))["error"]["code"] in (
            types.PARSE_ERROR,
            types.INVALID_REQUEST,
        )
        return
    if not line.strip(" \t\n\r"):
        return
    # Only strict JSON is passed on.
    sent = strict_json(line)
    if "method" not in sent and ("result" in sent or "error" in sent):
        return  # a response, never answered
    taken = types.jsonrpc_message_adapter.validate_json(line, by_name=False)
    # A request stays a request: none is taken for a notification.
    assert isinstance(taken, types.JSONRPCRequest) == ("id" in sent)


# Texts near JSON: fragments of it, with the tokens JSON has not.
FRAGMENTS = st.lists(
    st.sampled_from(
        [
            *'[]{},:"\\ \t\n\v01-.eE+',
            "true",
            "null",
            "NaN",
            "Infinity",
            "x",
            '"a"',
            '"k":',
            "\x01",
            "\x1f",
            "\\u12ab",
            "\\n",
            "\u00a0",
        ]
    ),
    max_size=30,
).map("".join)
EDITED = st.tuples(
    JSON_VALUES.map(json.dumps),
    st.integers(0, 200),
    st.sampled_from(["", ",", "]", "}", "[", "{", ":", '"', "\\", "x", " ", "1"]),
    st.booleans(),
).map(lambda edit: edit[0][: edit[1]] + edit[2] + edit[0][edit[1] + edit[3] :])


def is_strict_json(text: str) -> bool:
    try:
        strict_json(text)
    except ValueError:
        return False
    return True


@given(JSON_VALUES.map(json.dumps) | EDITED | FRAGMENTS)
def test_a_line_too_deep_for_the_host_is_json_exactly_when_its_innermost_value_is(text):
    """Whether a line nested past what Python's json decodes is JSON is told
    as Python's strict reader tells it of the value inside."""
    expected = is_strict_json(text)
    assert is_json(text) == expected
    assert is_json('[{"a": ' * 1000 + text + "}]" * 1000) == expected
