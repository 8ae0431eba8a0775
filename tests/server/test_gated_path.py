"""Lifecycle tools called by hand: admitted only as the active workflow's
exact next call, validated, run, and answered with the `workflow_step`
envelope that names the call after it."""

from __future__ import annotations

import json

import pytest

from brenvik.mcp_server import Backend
from tests.server.helpers import MESH, call, expect_ok, in_process, read_for_build, runs_finished
from tests.travenor.helpers import launches

pytestmark = pytest.mark.anyio

ONE_MESH_CASE = {"cases": [{"inputs": {"naca": "2412", "n_points": 41}}]}
BUILD = {"scenario": "single-skill-single-run", "agent": "airfoil", "skill": MESH, "payload": ONE_MESH_CASE}
THREE_MESH_CASES = {"cases": [{"inputs": {"naca": code, "n_points": 21}} for code in ("0012", "2412", "4412")]}
LAUNCHED_NOTE = (
    "The run was launched already, by a server that stopped or beside this workflow; it is not launched a second time."
)


async def test_only_the_expected_call_runs_and_each_step_names_the_next(backend, work_dir):
    engine = backend.engine
    async with in_process(backend) as client:
        before_any = {"agent": "airfoil", "skill": MESH, "case_names": ["airfoil_mesh_0000"]}
        assert await call(client, "run", before_any) == (True, engine._no_workflow_error("run"))

        await read_for_build(client, "airfoil", MESH)
        expected = (await expect_ok(client, "verify_workflow", BUILD))["next_tool_call"]
        other = {**expected["arguments"], "cases": [{"inputs": {"naca": "0012"}}]}
        is_error, refusal = await call(client, "set_skill_inputs", other)
        assert is_error and refusal == engine.check_expected("set_skill_inputs", other)
        assert refusal["status"] == "workflow_step_error" and refusal["expected_tool_call"] == expected
        assert not list(work_dir.glob("airfoil_mesh_*"))

        steps, next_call = [], expected
        while next_call is not None:
            reply = await expect_ok(client, next_call["tool"], next_call["arguments"])
            envelope = reply["workflow_step"]
            steps.append(envelope["step_completed"])
            next_call = envelope["next_tool_call"]
        assert steps == ["set_skill_inputs", "run", "monitor_run", "analyze", "get_post_context"]
        assert envelope["workflow_status"] == "done"
        assert reply["postcontext"]

        last = {"agent": "airfoil", "skill": MESH, "case_names": ["airfoil_mesh_0000"]}
        assert await call(client, "analyze", last) == (True, engine._no_workflow_error("analyze"))


async def test_a_hand_driven_step_keeps_the_metadata_read_gates(work_dir, fast_monitor):
    """A restarted server has read nothing yet: the executor may go on, but a
    hand-driven configuration is sent to read the skill's inputs first."""
    async with in_process(Backend(str(work_dir))) as client:
        await read_for_build(client, "airfoil", MESH)
        expected = (await expect_ok(client, "verify_workflow", BUILD))["next_tool_call"]

    async with in_process(Backend(str(work_dir))) as client:
        is_error, refusal = await call(client, "set_skill_inputs", expected["arguments"])
        assert is_error and refusal["status"] == "workflow_order_error"
        assert refusal["next_tool_call"] == {
            "tool": "get_skill_input_info",
            "arguments": {"agent": "airfoil", "skill": MESH},
        }
        assert not list(work_dir.glob("airfoil_mesh_*"))

        await expect_ok(client, "get_skill_input_info", {"agent": "airfoil", "skill": MESH})
        configured = await expect_ok(client, "set_skill_inputs", expected["arguments"])
    assert configured["cases"][0]["case_name"] == "airfoil_mesh_0000"
    assert configured["workflow_step"]["next_tool_call"]["tool"] == "run"


async def test_a_batch_started_before_the_server_stopped_is_not_launched_again_by_hand(
    work_dir, fast_monitor, monkeypatch
):
    """The server stops once the batch has started, before its staging
    markers are removed; the agent sends the same expected `run` call to the
    restarted server, which answers it as launched."""
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    stopping = Backend(str(work_dir))
    skill = stopping.orvane.agents["airfoil"].get_skill(MESH)

    def stop_once_launched(case_dir):
        if list(work_dir.glob("_run_batches/*/Allrun.sh")):
            raise RuntimeError("the server stops here")
        type(skill).bind_case_dir(skill, case_dir)

    monkeypatch.setattr(skill, "bind_case_dir", stop_once_launched, raising=False)
    build = {"scenario": "single-skill-multi-run", "agent": "airfoil", "skill": MESH, "payload": THREE_MESH_CASES}
    async with in_process(stopping) as client:
        await read_for_build(client, "airfoil", MESH)
        configure = (await expect_ok(client, "verify_workflow", build))["next_tool_call"]
        configured = await expect_ok(client, "set_skill_inputs", configure["arguments"])
        run_call = configured["workflow_step"]["next_tool_call"]
        is_error, stopped = await call(client, "run", run_call["arguments"])
    assert is_error and "the server stops here" in json.dumps(stopped)
    names = run_call["arguments"]["case_names"]
    assert all((work_dir / name / "run_batch_staged.json").is_file() for name in names)
    assert await runs_finished(work_dir)

    async with in_process(Backend(str(work_dir))) as client:
        reply = await expect_ok(client, "run", run_call["arguments"])
    assert [case["run"] for case in reply["cases"]] == [{"phase": "run", "status": "staged", "note": LAUNCHED_NOTE}] * 3
    assert reply["workflow_step"]["resume_tool_call"]["tool"] == "monitor_run"
    assert await runs_finished(work_dir)
    assert [launches(work_dir, name) for name in names] == [1, 1, 1]
