"""A client that closes its end of the server's stdout leaves the server no
one to answer: the server ends within a few seconds, idle (stdin open and
quiet) or in the middle of a pass, with status 0, and a new server can start
over the working directory and resume the workflow."""

from __future__ import annotations

import json
import os
import socket
import subprocess

import pytest

from tests.helpers import PROMPT_SECONDS
from tests.server.helpers import FAST_SERVER_ENV, SERVER_COMMAND, expect_ok, resume_until_completed
from tests.server.raw_server import INITIALIZE, RawServer
from tests.server.served_process import HELD_SERVER, ServedProcess, start_held_sweep
from tests.travenor import quick_agent

# Ample on a loaded machine for a server that notices at once; far below the
# held run's hold and the pass budget a lingering server would wait for.
GONE_SECONDS = PROMPT_SECONDS


def test_an_idle_server_whose_reader_is_gone_ends_and_a_new_one_starts(raw_server, work_dir, tmp_path):
    assert not raw_server.call_tool(1, "get_skills", {})["result"]["isError"]
    raw_server.process.stdout.close()
    assert raw_server.process.wait(timeout=GONE_SECONDS) == 0

    successor = RawServer(work_dir, tmp_path / "successor.log")
    assert not successor.call_tool(2, "get_skills", {})["result"]["isError"]
    assert successor.close() == 0
    assert "Traceback" not in (tmp_path / "server.log").read_text()


@pytest.mark.anyio
async def test_a_server_whose_reader_is_gone_mid_pass_ends_and_a_new_one_resumes(tmp_path, work_dir, held_runs):
    log = tmp_path / "server.log"
    served = {"command": HELD_SERVER, "ORVANE_RUN_MODE": "native", **held_runs.env}
    async with ServedProcess(work_dir, log, **served) as server:
        built = await start_held_sweep(server, work_dir)
        server.close_stdout()
        assert await server.exit_status(GONE_SECONDS) == 0
    assert "Traceback" not in log.read_text()

    held_runs.release()
    async with ServedProcess(work_dir, log, **served) as server:
        report = await expect_ok(server, "resume_workflow")
        final = await resume_until_completed(server, work_dir, report)
    assert final["pause_reason"] == "completed" and final["workflow_id"] == built["workflow_id"]
    assert sorted(quick_agent.launch_counts(work_dir).values()) == [1, 1, 1]


def test_a_server_whose_socket_reader_shut_down_ends_at_its_next_answer(work_dir, tmp_path):
    """A socket shut down for reading reports nothing to poll: the broken
    pipe of the next answer ends the server."""
    ours, theirs = socket.socketpair()
    with open(tmp_path / "server.log", "wb") as log:
        server = subprocess.Popen(
            [SERVER_COMMAND, "--work-dir", str(work_dir)],
            stdin=subprocess.PIPE,
            stdout=theirs.fileno(),
            stderr=log,
            env={**os.environ, **FAST_SERVER_ENV},
        )
    theirs.close()
    try:
        ours.shutdown(socket.SHUT_RD)
        server.stdin.write(json.dumps(INITIALIZE).encode() + b"\n")
        server.stdin.flush()
        assert server.wait(timeout=GONE_SECONDS) == 0
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        ours.close()
    assert "no answer can reach it" in (tmp_path / "server.log").read_text()
