"""The main job: a calling agent's conversation with brenvik's MCP server.

Starts `brenvik-mcp` over a fresh working directory as a subprocess and
talks to it over stdio with the mcp package's own client, as an AI agent
would for the request "mesh a NACA 2412 airfoil, then run CFD on it at 2 and
6 degrees": `must_call_first`, the scenario's payload detail, the metadata
reads, `verify_workflow`, `run_workflow`, then `resume_workflow` each time
the user checks back, until the workflow is complete. Prints every tool
call, the gist of its answer, and the final report whole.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from pathlib import Path
from typing import Any

import anyio
from mcp import Client, StdioServerParameters

SERVER_COMMAND = str(Path(sys.executable).with_name("brenvik-mcp"))
SCENARIO = "single-skill-with-prereq-multi-run"
AGENT, SKILL = "airfoil", "run-cfd-simulation"
# The stand-in runs take a second or two: the server checks a waiting run
# often, and the user checks back after a few seconds.
SERVER_ENV = {"BRENVIK_POLL_INTERVAL_SECONDS": "0.1"}
CHECK_BACK_SECONDS = 2.0
MAX_CHECKS = 10


class DemoFailure(Exception):
    """A call that the conversation cannot go on from."""


class Conversation:
    """Makes the agent's tool calls and prints each with its answer."""

    def __init__(self, client: Client) -> None:
        self.client = client
        self.count = 0

    async def call(self, tool: str, arguments: dict[str, Any] | None = None) -> tuple[bool, dict[str, Any]]:
        self.count += 1
        arguments = arguments or {}
        print(f"\n[{self.count}] {tool} {json.dumps(arguments)}")
        result = await self.client.call_tool(tool, arguments)
        answer = result.structured_content
        if answer is None:
            answer = {"message": result.content[0].text}
        for line in gist(tool, answer, result.is_error):
            print(f"    {line}")
        return result.is_error, answer

    async def ok(self, tool: str, arguments: dict[str, Any] | None = None) -> dict[str, Any]:
        is_error, answer = await self.call(tool, arguments)
        if is_error:
            raise DemoFailure(f"`{tool}` failed: {answer.get('message')}")
        return answer


def gist(tool: str, answer: dict[str, Any], is_error: bool) -> list[str]:
    """A few lines on what an answer holds."""
    if is_error:
        status = f" {answer['status']}" if "status" in answer else ""
        lines = [f"ERROR{status}: {answer.get('message')}"]
        if "next_tool_call" in answer:
            lines.append(f"next_tool_call: {json.dumps(answer['next_tool_call'])}")
        return lines
    if tool == "must_call_first":
        return [
            *answer["rules"],
            "scenarios: " + ", ".join(row["scenario"] for row in answer["scenarios"]),
            "skills: " + ", ".join(f"{row['agent']}/{row['skill']}" for row in answer["skills"]),
        ]
    if tool == "get_scenario_payload_info":
        return [f"payload_format: {json.dumps(answer['payload_format'])}", f"{len(answer['payload_notes'])} notes"]
    if tool == "get_pre_context":
        return [f"{answer['status']}: {answer['instructions'].splitlines()[0]}"]
    if tool == "get_skill_input_info":
        lines = [f"input_info: {', '.join(answer['input_info'])}"]
        if "prereq_input_info" in answer:
            lines.append(f"prereq_input_info ({answer['prereq_skill']}): {', '.join(answer['prereq_input_info'])}")
        return lines
    if tool == "verify_workflow":
        return [f"{answer['status']} {answer['workflow_id']}", *answer["plan"]]
    if tool in ("run_workflow", "resume_workflow"):
        lines = [
            f"{answer['status']}: pause_reason {answer['pause_reason']}",
            f"steps_completed: {', '.join(answer['steps_completed'])}",
        ]
        for case in answer["cases"]:
            phases = [
                f"{phase} {case[phase]['status']}"
                for phase in ("run", "monitor_run", "review_analyze")
                if phase in case
            ]
            lines.append(f"{case['case_name']}: {', '.join(phases) or 'configured'}")
        return lines
    return [json.dumps(answer)[:200]]


async def converse(work_dir: str) -> dict[str, Any]:
    params = StdioServerParameters(command=SERVER_COMMAND, args=["--work-dir", work_dir], env=SERVER_ENV)
    async with Client(params) as client:
        talk = Conversation(client)
        first = await talk.ok("must_call_first")
        skills = {(row["agent"], row["skill"]): row for row in first["skills"]}
        detail = await talk.ok("get_scenario_payload_info", {"scenario": SCENARIO})
        assert set(detail["payload_format"]) == {"prereq_cases", "cases"}

        info = await talk.ok("get_skill_input_info", {"agent": AGENT, "skill": SKILL})
        for skill in (SKILL, info["prereq_skill"]):
            if skills[(AGENT, skill)]["has_pre_context"]:
                await talk.ok("get_pre_context", {"agent": AGENT, "skill": skill})

        # Built only from input names the reads returned.
        assert {"naca", "n_points"} <= set(info["prereq_input_info"]) and "alpha_deg" in info["input_info"]
        payload = {
            "prereq_cases": [{"inputs": {"naca": "2412", "n_points": 61}}],
            "cases": [{"inputs": {"alpha_deg": 2.0}}, {"inputs": {"alpha_deg": 6.0}}],
        }
        built = await talk.ok(
            "verify_workflow", {"scenario": SCENARIO, "agent": AGENT, "skill": SKILL, "payload": payload}
        )
        report = await talk.ok("run_workflow", built["run_arguments"])
        for _ in range(MAX_CHECKS):
            if "resume_tool_call" not in report:
                return report
            print(f"\n    (the user checks back after {CHECK_BACK_SECONDS:g} s)")
            await anyio.sleep(CHECK_BACK_SECONDS)
            resume = report["resume_tool_call"]
            report = await talk.ok(resume["tool"], resume["arguments"])
        raise DemoFailure(f"the workflow is still not complete after {MAX_CHECKS} checks")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work-dir", help="working directory (default: a new temporary one)")
    work_dir = parser.parse_args().work_dir or tempfile.mkdtemp(prefix="brenvik-demo-")
    print(f"brenvik-mcp over {work_dir}")
    try:
        report = anyio.run(converse, work_dir)
    except* DemoFailure as failures:
        sys.exit(f"demo: {failures.exceptions[0]}")
    print("\n== Final report")
    print(json.dumps(report, indent=2))
    print(f"\n== Working directory {work_dir}")
    for path in sorted(Path(work_dir).iterdir()):
        print(f"  {path.name}{'/' if path.is_dir() else ''}")


if __name__ == "__main__":
    main()
