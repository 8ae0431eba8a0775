"""A client may write its whole conversation at once and close stdin right
after it, as scripts and test harnesses do: every request read before the
end of the input is answered in full, then the server exits with status 0.
The end waits for every request delivered to the SDK, however it came, and
ends every wait for it once they have all settled."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path
from typing import Any

import anyio
import mcp_types as types
import pytest
from mcp.shared.message import ServerMessageMetadata, SessionMessage

from brenvik.mcp_server.open_requests import OpenRequests
from tests.server.helpers import FAST_SERVER_ENV, SERVER_COMMAND
from tests.server.raw_server import ANSWER_SECONDS, INITIALIZE, INITIALIZED, RawServer
from tests.server.served_process import HELD_SERVER, ServedProcess, start_held_sweep

# The answers race the end of the input: one lucky run proves little.
TRIES = 3


def call(ident: Any, tool: str, **arguments: Any) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}


def ping(ident: Any) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": ident, "method": "ping"}


def encoded(message: dict[str, Any] | bytes) -> bytes:
    return message if isinstance(message, bytes) else json.dumps(message).encode()


# What follows the handshake; each line asks for one answer.
CONVERSATIONS = {
    "tools and a ping": [
        {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
        call(2, "get_skills"),
        call(3, "must_call_first"),
        ping(4),
    ],
    "an id used twice": [call(5, "must_call_first"), call(5, "get_skills")],
    "a malformed line with the id of a call in progress": [
        call("c", "must_call_first"),
        b'{"jsonrpc": "2.0", "id": "c", "method": 7}',
        ping(6),
    ],
}


def written_at_once(work_dir: Path, log: Path, messages: list[dict[str, Any] | bytes]) -> tuple[int, list[Any]]:
    """The server's exit status and answers after a conversation that opens
    with the handshake, written in one go, then the end of its stdin."""
    conversation = b"".join(encoded(message) + b"\n" for message in [INITIALIZE, INITIALIZED, *messages])
    with log.open("ab") as stderr:
        finished = subprocess.run(
            [SERVER_COMMAND, "--work-dir", str(work_dir)],
            input=conversation,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env={**os.environ, **FAST_SERVER_ENV},
            timeout=ANSWER_SECONDS,
        )
    opening, *answers = [json.loads(line) for line in finished.stdout.splitlines()]
    assert opening["id"] == INITIALIZE["id"] and "result" in opening
    return finished.returncode, answers


def in_any_order(answers: list[Any]) -> list[str]:
    return sorted(json.dumps(answer, sort_keys=True) for answer in answers)


@pytest.mark.parametrize("messages", CONVERSATIONS.values(), ids=CONVERSATIONS.keys())
def test_every_request_read_before_the_end_of_the_input_is_answered_in_full(tmp_path, messages):
    log = tmp_path / "server.log"
    (tmp_path / "awaited").mkdir()
    awaited = RawServer(tmp_path / "awaited", log)
    expected = []
    for message in messages:
        awaited.send(encoded(message))
        expected.append(awaited.receive())
    assert awaited.close() == 0

    for attempt in range(TRIES):
        status, answers = written_at_once(tmp_path / f"at once {attempt}", log, messages)
        assert (status, in_any_order(answers)) == (0, in_any_order(expected))


def test_a_request_the_client_cancelled_gets_no_answer_and_the_ones_after_it_do(tmp_path):
    samples = call("cancelled", "generate_lhs_samples", parameter_bounds={"a": [0.0, 1.0]}, n_samples=20_000)
    cancel = {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "cancelled"}}
    messages = [samples, cancel, call("after", "get_skills")]
    status, answers = written_at_once(tmp_path / "work", tmp_path / "server.log", messages)
    # Cancelled in progress, the request is never answered (its operation,
    # which cannot be stopped midway, still runs to its end before the
    # server exits); the one that follows is.
    assert status == 0 and [answer["id"] for answer in answers] == ["after"]
    assert answers[0]["result"]["structuredContent"]["skills"] and not answers[0]["result"]["isError"]


@pytest.mark.anyio
async def test_a_pass_in_progress_at_the_end_of_the_input_is_answered_in_full(tmp_path, work_dir, held_runs):
    async with ServedProcess(
        work_dir, tmp_path / "server.log", command=HELD_SERVER, ORVANE_RUN_MODE="native", **held_runs.env
    ) as server:
        built = await start_held_sweep(server, work_dir)
        await server.process.stdin.aclose()
        held_runs.release()
        rest = await server.rest_of_stdout(ANSWER_SECONDS)
        assert await server.exit_status(ANSWER_SECONDS) == 0
    [reply] = [json.loads(line) for line in rest.splitlines()]
    report = reply["result"]["structuredContent"]
    assert not reply["result"]["isError"] and report["workflow_id"] == built["workflow_id"]
    assert report["status"] == "workflow_executed"


def opened_request(requests: OpenRequests, ident: int, metadata: ServerMessageMetadata | None = None) -> SessionMessage:
    request = types.JSONRPCRequest(jsonrpc="2.0", id=ident, method="ping")
    return requests.opened(SessionMessage(request, metadata))


@pytest.mark.anyio
async def test_the_end_waits_for_a_request_that_carries_metadata_too():
    requests = OpenRequests()
    delivered = opened_request(requests, 1, ServerMessageMetadata(related_request_id=7))
    with anyio.move_on_after(0.5) as waiting:
        await requests.all_settled()
    assert waiting.cancelled_caught
    # Left unanswered by the SDK, it settles.
    await delivered.metadata.on_request_unanswered()
    with anyio.fail_after(5):
        await requests.all_settled()


@pytest.mark.anyio
async def test_every_wait_for_the_end_ends_once_all_requests_settled():
    requests = OpenRequests()
    for ident in (1, 2):
        opened_request(requests, ident)
    ended = []

    async def wait(name: str) -> None:
        await requests.all_settled()
        ended.append(name)

    with anyio.fail_after(5):
        async with anyio.create_task_group() as group:
            group.start_soon(wait, "first")
            group.start_soon(wait, "second")
            await anyio.wait_all_tasks_blocked()
            requests.settle(1)
            await anyio.wait_all_tasks_blocked()
            assert ended == []
            requests.settle(2)
    assert sorted(ended) == ["first", "second"]
