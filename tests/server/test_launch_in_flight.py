"""No case is launched while a launch of it is in flight, over MCP: an
answer to another request never names a lifecycle call on a case that the
active workflow configured and has not finished; the workflow's own run
step, by hand or in a pass, takes a run of its cases launched outside it as
its own and launches the rest, so each case runs once."""

from __future__ import annotations

import anyio.to_thread
import pytest

from brenvik.mcp_server import Backend
from tests.helpers import RUN_SECONDS, wait_until
from tests.server.held_server import HeldQuickAgent
from tests.server.helpers import (
    MESH,
    call,
    expect_ok,
    in_process,
    read_for_build,
    resume_until_completed,
    runs_finished,
)
from tests.travenor import quick_agent
from tests.travenor.helpers import launches

pytestmark = pytest.mark.anyio

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE


def build(scenario, agent, skill, payload):
    return {"scenario": scenario, "agent": agent, "skill": skill, "payload": payload}


def belongs(names, workflow_id):
    quoted = ", ".join(f"`{name}`" for name in names)
    return (
        f"Case(s) {quoted} belong to the active scenario workflow `{workflow_id}`, which has not finished them; "
        "they take lifecycle calls only as its steps. Make EXACTLY the tool call in `next_tool_call`, that "
        "workflow's own next step, and retry this request once the workflow has finished them."
    )


async def configured_sweep(client, agent, skill, cases):
    """A multi-run workflow configured by hand: its answer, whose next call
    is the run of its cases."""
    await read_for_build(client, agent, skill)
    built = await expect_ok(client, "verify_workflow", build("single-skill-multi-run", agent, skill, {"cases": cases}))
    configured = await expect_ok(client, "set_skill_inputs", built["next_tool_call"]["arguments"])
    return built, configured["workflow_step"]["next_tool_call"]


async def test_a_re_analysis_of_a_case_the_workflow_has_not_run_names_the_workflows_run(backend, work_dir, monkeypatch):
    """The agent follows every answer: the re-analysis refusal's named call,
    then the workflow's own expected call. Each case runs once."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    cases = [{"inputs": {"naca": code, "n_points": 21}} for code in ("0012", "2412", "4412")]
    async with in_process(backend) as client:
        built, run_step = await configured_sweep(client, "airfoil", MESH, cases)
        names = run_step["arguments"]["case_names"]
        reanalysis = build("reanalyze-completed-case", "airfoil", MESH, {"case_names": names[:1]})
        is_error, refused = await call(client, "verify_workflow", reanalysis)
        assert is_error
        await expect_ok(client, refused["next_tool_call"]["tool"], refused["next_tool_call"]["arguments"])
        expected = backend.engine._active_workflow()["expected_tool_call"]
        if expected["tool"] == "run":
            await expect_ok(client, "run", expected["arguments"])
    assert await runs_finished(work_dir)
    assert [launches(work_dir, name) for name in names] == [1, 1, 1]
    assert refused == {
        "status": "workflow_order_error",
        "error_scope": "case_names",
        "message": f"Cannot call `analyze` for case(s) `{names[0]}` before `run`.",
        "required_action": belongs(names[:1], built["workflow_id"]),
        "next_tool_call": run_step,
    }


@pytest.fixture
def held_backend(work_dir, held_runs, fast_monitor, monkeypatch):
    """A Backend whose only agent is the quick agent with held shape runs,
    run natively."""
    quick_agent.install_for_test(monkeypatch, HeldQuickAgent)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    for name, value in held_runs.env.items():
        monkeypatch.setenv(name, value)
    return Backend(str(work_dir))


SIZES = [{"inputs": {"size": float(size)}} for size in (1, 2, 3)]


async def started(work_dir, name):
    assert await anyio.to_thread.run_sync(wait_until, lambda: launches(work_dir, name) == 1, RUN_SECONDS)


LAUNCHED_NOTE = (
    "The run was launched already, by a server that stopped or beside this workflow; it is not launched a second time."
)
STAGED_NOTE = "The run script was staged successfully for the batch launch."


async def test_the_workflows_run_by_hand_takes_a_case_launched_outside_it_as_its_own(held_backend, held_runs, work_dir):
    async with in_process(held_backend) as client:
        built, run_step = await configured_sweep(client, AGENT, SHAPE, SIZES)
        first, *others = names = run_step["arguments"]["case_names"]
        held_backend.orvane.run(AGENT, SHAPE, [first])  # from outside the workflow, still running
        await started(work_dir, first)

        launched = await expect_ok(client, "run", run_step["arguments"])
        assert [case["run"] for case in launched["cases"]] == [
            {"phase": "run", "status": "running", "note": LAUNCHED_NOTE},
            *[{"phase": "run", "status": "staged", "note": STAGED_NOTE}] * len(others),
        ]
        assert launched["workflow_step"]["step_completed"] == "run"
        held_runs.release()
        assert await runs_finished(work_dir)
        monitored = await expect_ok(client, "monitor_run", launched["workflow_step"]["resume_tool_call"]["arguments"])
        assert [case["monitor_run"]["status"] for case in monitored["cases"]] == ["pass"] * len(names)
    # Each case ran once: the one launched outside the workflow was not launched again.
    assert [launches(work_dir, name) for name in names] == [1, 1, 1]


async def test_the_workflows_pass_takes_a_case_launched_outside_it_as_its_own(held_backend, held_runs, work_dir):
    async with in_process(held_backend) as client:
        built, run_step = await configured_sweep(client, AGENT, SHAPE, SIZES)
        first, *others = names = run_step["arguments"]["case_names"]
        held_backend.orvane.run(AGENT, SHAPE, [first])
        await started(work_dir, first)

        report = await expect_ok(client, "run_workflow", built["run_arguments"])
        assert (report["pause_reason"], report["steps_completed"]) == ("batch_submitted", ["run"])
        assert [case["run"]["note"] for case in report["cases"]] == [LAUNCHED_NOTE] + [STAGED_NOTE] * len(others)
        held_runs.release()
        report = await resume_until_completed(client, work_dir, report)
    assert report["pause_reason"] == "completed"
    assert [launches(work_dir, name) for name in names] == [1, 1, 1]


@pytest.mark.parametrize("restarted", [True, False], ids=["by_a_server_that_stopped", "beside_the_workflow"])
async def test_a_one_case_step_launched_already_and_still_running_is_answered_as_launched(
    held_backend, held_runs, work_dir, restarted
):
    """The workflow's one-case run step launched its case before the server
    stopped, before the cursor moved; or the case was run through the Python
    API beside the workflow. The same call, by hand, finds the run still
    going and takes it as the step's own."""
    async with in_process(held_backend) as client:
        await read_for_build(client, AGENT, SHAPE)
        built = await expect_ok(
            client, "verify_workflow", build("single-skill-single-run", AGENT, SHAPE, {"cases": SIZES[:1]})
        )
        configured = await expect_ok(client, "set_skill_inputs", built["next_tool_call"]["arguments"])
        run_step = configured["workflow_step"]["next_tool_call"]
        [name] = run_step["arguments"]["case_names"]
        held_backend.orvane.run(**run_step["arguments"])
        await started(work_dir, name)
        if not restarted:
            reply = await expect_ok(client, "run", run_step["arguments"])
    if restarted:
        async with in_process(Backend(str(work_dir))) as client:
            reply = await expect_ok(client, "run", run_step["arguments"])
    held_runs.release()
    assert reply["cases"][0]["run"]["note"] == LAUNCHED_NOTE
    assert reply["workflow_step"]["next_tool_call"]["tool"] == "monitor_run"
    assert await runs_finished(work_dir)
    assert launches(work_dir, name) == 1
