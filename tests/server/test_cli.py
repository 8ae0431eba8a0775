"""Start-up of `brenvik-mcp`: where the working directory comes from, and
what it refuses before serving."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from mcp.client.stdio import get_default_environment

import brenvik.orvane
import brenvik.travenor
from tests.server.helpers import SERVER_COMMAND, expect_ok, server_environment
from tests.server.served_process import ServedProcess


def start(*arguments: str, **env: str) -> subprocess.CompletedProcess:
    environment = {name: value for name, value in os.environ.items() if not name.startswith("BRENVIK_")}
    return subprocess.run([SERVER_COMMAND, *arguments], env={**environment, **env}, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    ("arguments", "env", "message"),
    [
        ((), {}, "no working directory: pass --work-dir or set BRENVIK_WORK_DIR"),
        (("--work-dir", "{work}", "--poll-interval", "0"), {}, "must be greater than 0"),
        (("--work-dir", "{work}"), {"BRENVIK_POLL_INTERVAL_SECONDS": "soon"}, "not a number of seconds: 'soon'"),
    ],
)
def test_a_start_without_what_it_needs_is_refused(work_dir, arguments, env, message):
    finished = start(*(argument.format(work=work_dir) for argument in arguments), **env)
    assert finished.returncode == 2 and message in finished.stderr


@pytest.mark.parametrize("how", ["flag", "variable"])
def test_the_working_directory_comes_from_the_flag_or_the_variable(tmp_path, how):
    work = tmp_path / "fresh"
    finished = start("--work-dir", str(work)) if how == "flag" else start(BRENVIK_WORK_DIR=str(work))
    # Closed stdin ends the session at once: a clean start and stop.
    assert finished.returncode == 0, finished.stderr
    assert work.is_dir()


@pytest.mark.anyio
async def test_a_server_started_with_stderr_closed_serves(tmp_path, work_dir):
    stderr_closed = ("sh", "-c", 'exec "$0" "$@" 2>&-', SERVER_COMMAND)
    async with ServedProcess(work_dir, tmp_path / "server.log", command=stderr_closed) as server:
        await expect_ok(server, "must_call_first")
        # What a skill prints goes nowhere, and no file the server opens
        # takes the place of stderr.
        assert [os.readlink(f"/proc/{server.pid}/fd/{fd}") for fd in (1, 2)] == [os.devnull] * 2
        await server.process.stdin.aclose()
        assert await server.exit_status(30.0) == 0


def test_a_working_directory_orvane_cannot_take_stops_the_start(tmp_path):
    blocked = tmp_path / "file"
    blocked.write_text("not a directory")
    finished = start("--work-dir", str(blocked / "work"))
    assert finished.returncode == 1 and f"cannot start over {blocked / 'work'}" in finished.stderr


@pytest.mark.parametrize("starter", ["client", "served process"])
def test_the_server_subprocess_loads_the_modules_of_this_process(tmp_path, starter):
    """The environment a client, or a test's own ServedProcess, gives
    `brenvik-mcp` reaches the same extension modules (in the sanitizer job,
    the sanitized ones)."""
    if starter == "client":
        env = get_default_environment() | server_environment()
    else:
        env = ServedProcess(tmp_path / "work", tmp_path / "server.log").env
    probe = "import brenvik.orvane, brenvik.travenor; print(brenvik.orvane.__file__); print(brenvik.travenor.__file__)"
    loaded = subprocess.run([sys.executable, "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True,
                            timeout=60)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.splitlines() == [brenvik.orvane.__file__, brenvik.travenor.__file__]
