"""One `brenvik-mcp` process serves a working directory: a second one over
it refuses to start, names the first and touches nothing; once the first is
gone, even killed with runs it launched still going, a new one starts and
completes the first one's workflow."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import anyio.to_thread
import pytest

from tests.server.helpers import SERVER_COMMAND, expect_ok, resume_until_completed
from tests.server.served_process import HELD_SERVER, ServedProcess, start_held_sweep
from tests.travenor import quick_agent

pytestmark = pytest.mark.anyio

SERVER_LOCK = "brenvik-mcp.lock"


def snapshot(work_dir: Path) -> dict[str, tuple[int, int]]:
    """Size and modification time of every file but the server lock."""
    return {
        str(path.relative_to(work_dir)): (path.stat().st_size, path.stat().st_mtime_ns)
        for path in work_dir.rglob("*")
        if path.is_file() and path.name != SERVER_LOCK
    }


def start_second(work_dir: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [SERVER_COMMAND, "--work-dir", str(work_dir)],
        env=os.environ,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )


async def test_a_served_directory_refuses_a_second_server_until_the_first_is_gone(tmp_path, work_dir, held_runs):
    log = tmp_path / "server.log"
    served = {"command": HELD_SERVER, "ORVANE_RUN_MODE": "native", **held_runs.env}
    async with ServedProcess(work_dir, log, **served) as first:
        built = await start_held_sweep(first, work_dir)
        before = snapshot(work_dir)
        second = await anyio.to_thread.run_sync(start_second, work_dir)
        assert second.returncode == 1
        assert f"{work_dir} is already served by brenvik-mcp process {first.pid}" in second.stderr
        assert snapshot(work_dir) == before
        first.process.kill()
        await first.process.wait()

    # The shape run the killed server launched is still held, and holds
    # nothing of its server's: a new server starts and takes the workflow on.
    async with ServedProcess(work_dir, log, **served) as server:
        held_runs.release()
        report = await expect_ok(server, "resume_workflow")
        final = await resume_until_completed(server, work_dir, report)
    assert final["pause_reason"] == "completed" and final["workflow_id"] == built["workflow_id"]
    assert sorted(quick_agent.launch_counts(work_dir).values()) == [1, 1, 1]
