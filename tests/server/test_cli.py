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
from tests.helpers import batch_mode_error
from tests.server.helpers import (
    MESH,
    SERVER_COMMAND,
    call,
    expect_ok,
    read_for_build,
    server_environment,
    stdio_server,
)
from tests.server.served_process import ServedProcess


def start(*arguments: str, **env: str) -> subprocess.CompletedProcess:
    environment = {name: value for name, value in os.environ.items() if not name.startswith("BRENVIK_")}
    return subprocess.run(
        [SERVER_COMMAND, *arguments],
        env={**environment, **env},
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )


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


@pytest.mark.parametrize(
    ("setting", "default"), [("ORVANE_MONITOR_TIMEOUT_SECONDS", "300"), ("ORVANE_EXECUTOR_DEADLINE_SECONDS", "270")]
)
def test_a_setting_that_is_no_number_stops_the_start_naming_it(work_dir, setting, default):
    finished = start("--work-dir", str(work_dir), **{setting: "abc"})
    assert finished.returncode == 1
    assert finished.stderr.splitlines()[-1] == (
        f"ValueError: The environment variable {setting} must be a number of seconds, such as {default} or 2.5 (its "
        f"default, when unset, is {default}), but is 'abc'."
    )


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
    loaded = subprocess.run(
        [sys.executable, "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.splitlines() == [brenvik.orvane.__file__, brenvik.travenor.__file__]


@pytest.mark.parametrize(
    ("given", "line"),
    [
        (None, "run mode native (ORVANE_RUN_MODE unset, so native)"),
        ("", "run mode native (ORVANE_RUN_MODE empty, so native)"),
        (" \t", "run mode native (ORVANE_RUN_MODE empty, so native)"),
        (" Docker ", "run mode docker (ORVANE_RUN_MODE=' Docker ')"),
        (
            "plain",
            "run mode plain (ORVANE_RUN_MODE='plain'): single runs only; a scenario of several runs "
            "needs native, docker or hpc",
        ),
    ],
)
def test_the_server_says_its_run_mode_and_runs_natively_unless_told_otherwise(work_dir, given, line):
    finished = start("--work-dir", str(work_dir), **({} if given is None else {"ORVANE_RUN_MODE": given}))
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr.splitlines() == [f"brenvik-mcp: serving {work_dir} in {line}"]


@pytest.mark.anyio
async def test_a_batch_refused_for_the_run_mode_says_how_to_set_it(work_dir):
    """A plain mode the user chose is kept; the workflow that needs a batch
    then stops at its run step with the variable and the modes that work."""
    arguments = {
        "scenario": "single-skill-multi-run",
        "agent": "airfoil",
        "skill": MESH,
        "payload": {"cases": [{"inputs": {"naca": "0012"}}, {"inputs": {"naca": "4412"}}]},
    }
    async with stdio_server(work_dir, ORVANE_RUN_MODE="plain") as client:
        await read_for_build(client, "airfoil", MESH)
        built = await expect_ok(client, "verify_workflow", arguments)
        is_error, report = await call(client, "run_workflow", built["run_arguments"])
    assert is_error and (report["status"], report["failed_step"]) == ("workflow_internal_error", "run")
    assert report["detail"] == {"message": batch_mode_error("plain")}
