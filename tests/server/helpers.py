"""Helpers of the server tests: the server as a subprocess over stdio or in
process, tool calls that return the reply's error flag and its JSON, and the
steps of a scenario conversation."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from typing import Any

import anyio.to_thread
from mcp import Client, StdioServerParameters

from brenvik.mcp_server import Backend, create_server
from tests.helpers import RUN_SECONDS, batches_going, loader_environment, wait_until

# The console command installed beside the interpreter running the tests.
SERVER_COMMAND = str(Path(sys.executable).with_name("brenvik-mcp"))

# A short poll interval, and budgets any run meets, for the subprocess:
# waiting is not under test here.
FAST_SERVER_ENV = {
    "BRENVIK_POLL_INTERVAL_SECONDS": "0.05",
    "ORVANE_MONITOR_TIMEOUT_SECONDS": f"{RUN_SECONDS:g}",
    "ORVANE_EXECUTOR_DEADLINE_SECONDS": f"{2 * RUN_SECONDS:g}",
}

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


def server_environment(**env: str) -> dict[str, str]:
    """What the client sets for its server subprocess, over the few variables
    it passes on by itself: the server loads the modules this process loads."""
    return {**loader_environment(), **FAST_SERVER_ENV, **env}


def stdio_server(work_dir: Path, **env: str) -> Client:
    """A client that starts `brenvik-mcp` over `work_dir` as its subprocess."""
    params = StdioServerParameters(
        command=SERVER_COMMAND, args=["--work-dir", str(work_dir)], env=server_environment(**env)
    )
    return Client(params)


def in_process(backend: Backend) -> Client:
    return Client(create_server(backend))


# The sanitizer job's allocator keeps what is freed for a while (its
# quarantine), so that a process's memory there says little of what it holds.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def nested_lists(depth: int) -> list[Any]:
    """An empty list within lists, `depth` lists in all: parsed, some 30
    times its bytes on the wire."""
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value


def resident_bytes(pid: int) -> int:
    """The memory process `pid` holds in RAM now (VmRSS)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for process {pid}")


def strict_json(text: str | bytes) -> Any:
    """`text` read as JSON, which has no NaN, Infinity or -Infinity."""

    def refuse(token: str) -> None:
        raise ValueError(f"{token} is no JSON")

    return json.loads(text, parse_constant=refuse)


async def call(client: Client, tool: str, arguments: dict[str, Any] | None = None) -> tuple[bool, Any]:
    """(is_error, reply): the structured content where the reply has one,
    else the text; the text must always say the same as the structure, in
    strict JSON."""
    result = await client.call_tool(tool, arguments or {})
    text = result.content[0].text
    if result.structured_content is None:
        return result.is_error, text
    assert strict_json(text) == result.structured_content
    return result.is_error, result.structured_content


def unknown_tool_refusal(name: str) -> dict[str, str]:
    """The refusal of a call of a tool the server does not have."""
    return {
        "status": "input_error",
        "error_scope": "tool",
        "message": f"Unknown tool `{name}`.",
        "required_action": "Call `must_call_first` for the rules and the tools to use, then call one of the tools "
        "the server lists (`tools/list`).",
    }


async def expect_ok(client: Client, tool: str, arguments: dict[str, Any] | None = None) -> Any:
    is_error, reply = await call(client, tool, arguments)
    assert not is_error, reply
    return reply


async def read_for_build(client: Client, agent: str, skill: str) -> None:
    """The reads the rules ask for before verify_workflow: the selected
    skill's input information (which carries the prerequisite's) and the
    pre-context of every skill of the request that has one."""
    rows = {(row["agent"], row["skill"]): row for row in (await expect_ok(client, "get_skills"))["skills"]}
    info = await expect_ok(client, "get_skill_input_info", {"agent": agent, "skill": skill})
    for pair_skill in filter(None, (skill, info["prereq_skill"])):
        if rows[(agent, pair_skill)]["has_pre_context"]:
            await expect_ok(client, "get_pre_context", {"agent": agent, "skill": pair_skill})


def case_names(report: dict[str, Any]) -> list[str]:
    return [case["case_name"] for case in report["cases"]]


async def runs_finished(work_dir: Path, seconds: float = RUN_SECONDS) -> bool:
    """Waits until every launched case of the working directory has left its
    completion marker and every batch's process has ended (the last case of
    a batch is under way until its batch is gone): the point at which the
    user would ask to resume."""

    def finished() -> bool:
        launched = [path.parent for path in work_dir.glob("*/Allrun.sh")]
        markers = bool(launched) and all((case / "run_finished.pid").exists() for case in launched)
        return markers and not batches_going(work_dir)

    return await anyio.to_thread.run_sync(wait_until, finished, seconds)


async def resume_until_completed(client: Client, work_dir: Path, report: dict[str, Any]) -> dict[str, Any]:
    """Answers each resumable pause with `resume_workflow` once the runs are
    done, as the user who is asked to check later would."""
    for _ in range(5):
        if report["pause_reason"] == "completed":
            return report
        assert report["pause_reason"] in ("batch_submitted", "monitor_timeout"), report
        assert report["resume_tool_call"] == {"tool": "resume_workflow", "arguments": {}}
        assert await runs_finished(work_dir)
        report = await expect_ok(client, "resume_workflow")
        assert report["status"] == "workflow_executed", report
    raise AssertionError(f"the workflow did not complete: {report}")
