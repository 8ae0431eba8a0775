"""What a backlog of requests costs the server: replies a client does not
read hold reading back rather than pile up, and calls that wait for their
turn take little more than their bytes on the wire. Each is measured on the
server process itself, against what it held before the backlog came, and
every request of the backlog is answered once, in the end."""

from __future__ import annotations

import fcntl
import json
import os
import select
import threading
from typing import Any

import anyio.to_thread
import pytest

from tests.helpers import wait_until
from tests.server.helpers import UNDER_SANITIZER, nested_lists, resident_bytes
from tests.server.raw_server import RawServer
from tests.server.served_process import HELD_SERVER, ServedProcess
from tests.travenor import quick_agent

# Requests of a client that reads none of their answers: far more than the
# server holds in progress.
UNREAD_REQUESTS = 1000
# The capacity of the server's stdin pipe while they are written (the least
# a pipe holds), so that what the server has not read stays in it.
STDIN_PIPE_BYTES = 4096
# How long a write may find the pipe full before the server is taken to
# read no more: one that reads on makes room within moments.
HELD_BACK_SECONDS = 2.0

# A call that holds the pair's turn until the test lets it go.
HELD_CALL = {"name": "get_skill_input_info", "arguments": {"agent": quick_agent.AGENT, "skill": quick_agent.SHAPE}}
# Calls waiting for their turn, each of lists within lists, which parsed
# take many times their bytes (an array of one element some 70 bytes, for
# its 2 on the wire), about as deep as a message may nest.
WAITING_CALLS = 4
WAITING_CALL_BYTES = 1 << 20
CHAIN_DEPTH = 190
# What a call may take while it waits, for each of its bytes on the wire.
WAITING_BYTE_COST = 20


def nested_lists_call(size: int) -> dict[str, Any]:
    """A build whose payload of cases, each lists within lists, makes the
    call about `size` bytes long on the wire, written compact."""
    arguments = {"scenario": "single-skill-multi-run", "agent": quick_agent.AGENT, "skill": quick_agent.SHAPE}
    one = nested_lists(CHAIN_DEPTH)
    cases = [one] * max(size // (len(json.dumps(one, separators=(",", ":"))) + 1), 1)
    return {"name": "verify_workflow", "arguments": {**arguments, "payload": {"cases": cases}}}


def compact_bytes(params: dict[str, Any]) -> int:
    return len(json.dumps(params, separators=(",", ":")))


MEASURES_MEMORY = pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's allocator keeps freed memory")


@MEASURES_MEMORY
@pytest.mark.anyio
async def test_calls_waiting_for_their_turn_take_little_more_than_their_bytes(tmp_path, work_dir, held_reads):
    async with ServedProcess(work_dir, tmp_path / "server.log", command=HELD_SERVER, **held_reads.env) as server:
        held = await server.send("tools/call", HELD_CALL, request=True)
        assert await anyio.to_thread.run_sync(wait_until, lambda: held_reads.begun() == 1)
        # The reference: one small call waits for the turn too. A ping is
        # answered once every line before it has been read.
        small = await server.send("tools/call", nested_lists_call(100), request=True, compact=True)
        await server.request("ping", {})
        reference = resident_bytes(server.pid)

        large = nested_lists_call(WAITING_CALL_BYTES)
        waiting = [await server.send("tools/call", large, request=True, compact=True) for _ in range(WAITING_CALLS)]
        await server.request("ping", {})
        grown = resident_bytes(server.pid) - reference
        assert grown < WAITING_BYTE_COST * WAITING_CALLS * compact_bytes(large), (
            f"{WAITING_CALLS} calls of {compact_bytes(large)} bytes waiting took {grown} bytes"
        )

        held_reads.release()
        answers = [await server.receive() for _ in range(WAITING_CALLS + 2)]
    assert sorted(answer["id"] for answer in answers) == sorted([held, small, *waiting])
    assert all("result" in answer for answer in answers)


def tools_list(ident: int | str) -> bytes:
    return json.dumps({"jsonrpc": "2.0", "id": ident, "method": "tools/list"}).encode() + b"\n"


def written_until_held_back(fd: int, data: bytes) -> int:
    """Writes `data` to the non-blocking `fd` until it is all written, or
    until the pipe stays full: how much was written."""
    written = 0
    while written < len(data):
        try:
            written += os.write(fd, data[written : written + STDIN_PIPE_BYTES])
        except BlockingIOError:
            if not select.select([], [fd], [], HELD_BACK_SECONDS)[1]:
                break
    return written


@MEASURES_MEMORY
def test_replies_a_client_does_not_read_hold_reading_back_not_memory(raw_server: RawServer):
    raw_server.send(tools_list("first"))
    # Each request held with its answer would cost the server about as much
    # as that answer's line.
    answer_bytes = len(raw_server.receive_line())
    reference = resident_bytes(raw_server.process.pid)
    stdin = raw_server.process.stdin.fileno()
    fcntl.fcntl(stdin, fcntl.F_SETPIPE_SZ, STDIN_PIPE_BYTES)
    os.set_blocking(stdin, False)
    data = b"".join(tools_list(ident) for ident in range(UNREAD_REQUESTS))

    written = written_until_held_back(stdin, data)
    grown = resident_bytes(raw_server.process.pid) - reference
    assert written < len(data), "the server read every request while their answers went unread"
    assert grown < UNREAD_REQUESTS * answer_bytes // 4, f"{written} bytes of requests unanswered took {grown} bytes"

    # The client reads: every request gets its one answer, and the server
    # reads the rest.
    os.set_blocking(stdin, True)
    rest = threading.Thread(target=os.write, args=(stdin, data[written:]))
    rest.start()
    answers = [json.loads(raw_server.receive_line())["id"] for _ in range(UNREAD_REQUESTS)]
    rest.join()
    assert sorted(answers) == list(range(UNREAD_REQUESTS))
    assert raw_server.close() == 0


def get_skills(ident: int | str) -> bytes:
    call = {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "get_skills", "arguments": {}}}
    return json.dumps(call).encode() + b"\n"


@pytest.fixture
def held_server(tmp_path, work_dir, held_reads):
    """The held server spoken to line by line; killed at the end if the test
    left it running."""
    server = RawServer(work_dir, tmp_path / "server.log", command=HELD_SERVER, **held_reads.env)
    yield server
    if server.process.poll() is None:
        server.process.kill()
        server.close()


def test_calls_past_the_bound_hold_reading_back_and_are_each_answered_once(held_server, held_reads):
    held_server.send({"jsonrpc": "2.0", "id": "held", "method": "tools/call", "params": HELD_CALL})
    assert wait_until(lambda: held_reads.begun() == 1)
    stdin = held_server.process.stdin.fileno()
    fcntl.fcntl(stdin, fcntl.F_SETPIPE_SZ, STDIN_PIPE_BYTES)
    os.set_blocking(stdin, False)
    data = b"".join(get_skills(ident) for ident in range(UNREAD_REQUESTS))

    written = written_until_held_back(stdin, data)
    assert written < len(data), "the server read every call while one held the turn"

    held_reads.release()
    os.set_blocking(stdin, True)
    rest = threading.Thread(target=os.write, args=(stdin, data[written:]))
    rest.start()
    answers = [held_server.receive() for _ in range(UNREAD_REQUESTS + 1)]
    rest.join()
    assert sorted(map(str, [answer["id"] for answer in answers])) == sorted(map(str, ["held", *range(UNREAD_REQUESTS)]))
    assert all(not answer["result"]["isError"] for answer in answers)
    assert held_server.close() == 0
