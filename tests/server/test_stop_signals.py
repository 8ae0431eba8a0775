"""SIGINT and SIGTERM end a real `brenvik-mcp` process at once, idle or in
the middle of a pass, dying by the signal; the files it leaves parse, and a
new server resumes the workflow to its end."""

from __future__ import annotations

import json
import signal

import anyio.to_thread
import pytest

from tests.helpers import PROMPT_SECONDS, read_audit, read_json, wait_until
from tests.server.helpers import SERVER_COMMAND, expect_ok, resume_until_completed
from tests.server.served_process import HELD_SERVER, ServedProcess, start_held_sweep
from tests.travenor import quick_agent

pytestmark = pytest.mark.anyio

# Long enough for a loaded machine, far below the pass and monitor budgets
# (FAST_SERVER_ENV) and the held runs' hold that an unheeded signal would
# wait for.
STOP_SECONDS = PROMPT_SECONDS
STOP_SIGNALS = pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])


def whole_lines(output: bytes) -> bool:
    """Whether `output` is nothing but complete JSON-RPC lines."""
    return (not output or output.endswith(b"\n")) and all(json.loads(line) for line in output.splitlines())


@STOP_SIGNALS
async def test_an_idle_server_dies_by_the_signal_at_once(tmp_path, work_dir, signum):
    log = tmp_path / "server.log"
    async with ServedProcess(work_dir, log) as server:
        await expect_ok(server, "must_call_first")
        server.stop(signum)
        assert await server.exit_status(STOP_SECONDS) == -signum
        assert await server.rest_of_stdout(STOP_SECONDS) == b""
    assert "Traceback" not in log.read_text()


@pytest.mark.parametrize(
    "ignored, other", [(signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT)], ids=["SIGINT", "SIGTERM"]
)
async def test_a_signal_ignored_at_start_stays_ignored(tmp_path, work_dir, ignored, other):
    """A background job of a non-interactive shell starts with SIGINT
    ignored, and must not die by it."""
    ignoring = ("sh", "-c", f'trap "" {ignored.name.removeprefix("SIG")}; exec "$0" "$@"', SERVER_COMMAND)
    async with ServedProcess(work_dir, tmp_path / "server.log", command=ignoring) as server:
        server.stop(ignored)
        await expect_ok(server, "must_call_first")
        server.stop(other)
        assert await server.exit_status(STOP_SECONDS) == -other


@STOP_SIGNALS
async def test_a_reply_being_written_goes_out_whole_before_the_server_dies(tmp_path, work_dir, signum):
    count = 2000
    async with ServedProcess(work_dir, tmp_path / "server.log") as server:
        ident = await server.send(
            "tools/call",
            {
                "name": "generate_lhs_samples",
                "arguments": {"parameter_bounds": {"a": [0.0, 1.0], "b": [0.0, 2.0]}, "n_samples": count},
            },
            request=True,
        )
        # The reply is several times what the pipe holds (PIPE_BYTES):
        # unread, it stops its writer midway.
        assert await anyio.to_thread.run_sync(wait_until, server.stdout_is_full, 30.0)
        server.stop(signum)
        rest = await server.rest_of_stdout(STOP_SECONDS)
        assert await server.exit_status(STOP_SECONDS) == -signum
    assert whole_lines(rest)
    reply = json.loads(rest)
    assert reply["id"] == ident and len(reply["result"]["structuredContent"]["samples"]) == count


@STOP_SIGNALS
async def test_a_server_whose_input_ended_during_a_pass_still_dies_by_the_signal_at_once(
    tmp_path, work_dir, held_runs, signum
):
    async with ServedProcess(
        work_dir, tmp_path / "server.log", command=HELD_SERVER, ORVANE_RUN_MODE="native", **held_runs.env
    ) as server:
        await start_held_sweep(server, work_dir)
        await server.process.stdin.aclose()
        # The end waits for the pass's answer...
        assert await server.exit_status(1.0) is None
        # ...but not when a signal stops the server.
        server.stop(signum)
        assert await server.exit_status(STOP_SECONDS) == -signum
        assert whole_lines(await server.rest_of_stdout(STOP_SECONDS))


@STOP_SIGNALS
async def test_a_server_waiting_on_a_run_dies_by_the_signal_at_once_and_a_new_one_resumes(
    tmp_path, work_dir, held_runs, signum
):
    log = tmp_path / "server.log"
    async with ServedProcess(work_dir, log, command=HELD_SERVER, ORVANE_RUN_MODE="native", **held_runs.env) as server:
        built = await start_held_sweep(server, work_dir)
        server.stop(signum)
        assert await server.exit_status(STOP_SECONDS) == -signum
        assert whole_lines(await server.rest_of_stdout(STOP_SECONDS))
    assert "Traceback" not in log.read_text()

    # Both files parse, and the workflow is still the active one.
    state = read_json(work_dir / "agent_state.json")
    assert state["active_workflow_id"] == built["workflow_id"]
    assert state["workflows"][built["workflow_id"]]["expected_tool_call"]["tool"] == "monitor_run"
    assert len(read_audit(work_dir)["cases"]) == 1

    held_runs.release()
    async with ServedProcess(work_dir, log, command=HELD_SERVER, ORVANE_RUN_MODE="native", **held_runs.env) as server:
        report = await expect_ok(server, "resume_workflow")
        final = await resume_until_completed(server, work_dir, report)
    assert final["pause_reason"] == "completed" and final["workflow_id"] == built["workflow_id"]
    assert sorted(quick_agent.launch_counts(work_dir).values()) == [1, 1, 1]
