"""The README's examples, run as written: the first request's tool calls,
made in order against `brenvik-mcp` through the mcp client, and the Python
example, run in a child process. Every answer the README shows must be part
of the real one, so neither example can go stale.

The README marks each block with an HTML comment before its fence:
`readme-example: call` (a `{"tool", "arguments"}` object), `answer` (what
the call before it answers, shortened: every member and list item shown must
be in the real answer), `python` and `python-output`.
"""

from __future__ import annotations

import json
import re
from typing import Any

import pytest

from tests.helpers import REPO_ROOT, run_python
from tests.server.helpers import expect_ok, runs_finished, server_environment, stdio_server

README = REPO_ROOT / "README.md"
BLOCK = re.compile(r"<!-- readme-example: ([a-z-]+) -->\n```[a-z]*\n(.*?)\n```", re.DOTALL)


def readme_blocks() -> list[tuple[str, str]]:
    return BLOCK.findall(README.read_text(encoding="utf-8"))


def readme_conversation() -> list[tuple[dict[str, Any], Any]]:
    """The first request's calls, each with the answer shown after it (or None)."""
    steps: list[tuple[dict[str, Any], Any]] = []
    for kind, text in readme_blocks():
        if kind == "call":
            steps.append((json.loads(text), None))
        elif kind == "answer":
            assert steps and steps[-1][1] is None, "an answer the README shows follows the call it answers"
            steps[-1] = (steps[-1][0], json.loads(text))
    return steps


def readme_block(kind: str) -> str:
    [text] = [text for found, text in readme_blocks() if found == kind]
    return text


def shown_in(shown: Any, actual: Any) -> bool:
    """Whether the shortened answer `shown` is part of `actual`: each member
    it shows, with the value it shows; each list whole, item by item."""
    if isinstance(shown, dict):
        return isinstance(actual, dict) and all(
            key in actual and shown_in(value, actual[key]) for key, value in shown.items()
        )
    if isinstance(shown, list):
        return (
            isinstance(actual, list)
            and len(shown) == len(actual)
            and all(shown_in(item, real) for item, real in zip(shown, actual))
        )
    return type(shown) is type(actual) and shown == actual


def test_an_answer_shown_must_be_part_of_the_real_one():
    actual = {"status": "pass", "cases": [{"name": "a", "cl": 0.5, "extra": 1}], "more": True}
    assert shown_in({"cases": [{"cl": 0.5}]}, actual)
    assert not shown_in({"cases": [{"cl": 0.6}]}, actual)
    assert not shown_in({"cases": []}, actual)
    assert not shown_in({"missing": None}, actual)
    assert not shown_in({"more": 1}, actual)


@pytest.mark.anyio
async def test_the_first_request_runs_as_the_readme_shows_it(work_dir):
    steps = readme_conversation()
    assert [call["tool"] for call, _ in steps] == [
        "must_call_first",
        "get_scenario_payload_info",
        "get_skill_input_info",
        "get_pre_context",
        "verify_workflow",
        "run_workflow",
        "resume_workflow",
    ]
    built: dict[str, Any] = {}
    answer: dict[str, Any] = {}
    # Started as the README's first command starts it: no run mode given.
    assert "ORVANE_RUN_MODE" not in server_environment()
    async with stdio_server(work_dir) as client:
        for call, shown in steps:
            tool, arguments = call["tool"], call["arguments"]
            if tool == "run_workflow":
                # The README's payload is the one reviewed, passed on as returned.
                assert arguments == built["run_arguments"]
                arguments = built["run_arguments"]
            if tool == "resume_workflow":
                assert call == answer["resume_tool_call"]
                assert await runs_finished(work_dir)
            answer = await expect_ok(client, tool, arguments)
            if tool == "verify_workflow":
                built = answer
            if tool == "resume_workflow":
                # Resumed for as long as an answer names the call again.
                for _ in range(5):
                    if "resume_tool_call" not in answer:
                        break
                    answer = await expect_ok(client, **answer["resume_tool_call"])
            if shown is not None:
                assert shown_in(shown, answer), (tool, answer)

    assert answer["pause_reason"] == "completed" and "resume_tool_call" not in answer
    assert answer["workflow_id"] == built["workflow_id"]
    assert [case["review_analyze"]["status"] for case in answer["cases"]] == ["pass"] * 3


# Put before the example: every pass of the engine it makes is timed, its
# start and end written to stderr.
TIMED_PASSES = """
import json, sys, time
import brenvik.travenor

class TimedTravenor(brenvik.travenor.Travenor):
    def execute(self, *arguments, **named):
        started = time.monotonic()
        try:
            return super().execute(*arguments, **named)
        finally:
            print(json.dumps({"pass": [started, time.monotonic()]}), file=sys.stderr)

brenvik.travenor.Travenor = TimedTravenor
"""


def test_the_python_example_prints_what_the_readme_shows(tmp_path):
    done = run_python("-c", TIMED_PASSES + readme_block("python"), env={"TMPDIR": str(tmp_path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout == readme_block("python-output") + "\n"
    # Its working directory was made where the child was told to make it.
    [work_dir] = tmp_path.glob("brenvik-*")
    assert sorted(path.name for path in work_dir.glob("wing_*")) == [
        "wing_geom_0000",
        "wing_lift_0000",
        "wing_lift_0001",
        "wing_lift_0002",
    ]
    # It waits between the passes that resume the batch, as a user should:
    # a pass only looks at a batch's runs.
    passes = [json.loads(line)["pass"] for line in done.stderr.splitlines() if line.startswith('{"pass"')]
    assert len(passes) >= 2
    assert all(later[0] - earlier[1] >= 1.0 for earlier, later in zip(passes, passes[1:])), passes
