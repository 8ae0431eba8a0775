"""Whole conversations with `brenvik-mcp` started as a subprocess, through
the mcp package's own client over stdio."""

from __future__ import annotations

import pytest

from tests.helpers import read_json
from tests.server.helpers import (
    CFD,
    MESH,
    call,
    case_names,
    expect_ok,
    read_for_build,
    resume_until_completed,
    stdio_server,
)

pytestmark = pytest.mark.anyio

PREREQ_SWEEP = "single-skill-with-prereq-multi-run"
PHASE = ["set_skill_inputs", "run", "monitor_run", "analyze", "get_post_context"]


async def test_a_whole_scenario_from_must_call_first_to_the_final_report(work_dir):
    arguments = {
        "scenario": PREREQ_SWEEP,
        "agent": "airfoil",
        "skill": CFD,
        "payload": {
            "prereq_cases": [{"inputs": {"naca": "2412", "n_points": 41}}],
            "cases": [{"inputs": {"alpha_deg": 2.0}}, {"inputs": {"alpha_deg": 6.0}}],
        },
    }
    async with stdio_server(work_dir, ORVANE_RUN_MODE="native") as client:
        first = await expect_ok(client, "must_call_first")
        assert PREREQ_SWEEP in [row["scenario"] for row in first["scenarios"]]
        detail = await expect_ok(client, "get_scenario_payload_info", {"scenario": PREREQ_SWEEP})
        assert set(detail["payload_format"]) == set(arguments["payload"])

        is_error, refusal = await call(client, "verify_workflow", arguments)
        assert is_error and refusal["status"] == "workflow_order_error"
        assert refusal["next_tool_call"]["tool"] == "get_pre_context"

        await read_for_build(client, "airfoil", CFD)
        built = await expect_ok(client, "verify_workflow", arguments)
        report = await expect_ok(client, "run_workflow", built["run_arguments"])
        assert report["pause_reason"] == "batch_submitted"
        assert report["steps_completed"][:5] == PHASE
        batch = [name for name in case_names(report) if name.startswith("airfoil_cfd_")]
        assert len(batch) == 2

        # A lifecycle call of its own while the batch runs is refused, with
        # the one call that continues the workflow.
        is_error, refusal = await call(client, "run", {"agent": "airfoil", "skill": CFD, "case_names": batch})
        assert is_error and refusal["status"] == "workflow_step_error"
        assert refusal["expected_tool_call"]["tool"] == "monitor_run"

        final = await resume_until_completed(client, work_dir, report)

    assert final["status"] == "workflow_executed" and final["workflow_id"] == built["workflow_id"]
    assert final["steps_completed"][-3:] == ["monitor_run", "analyze", "get_post_context"]
    assert [case["case_name"] for case in final["cases"]] == batch
    assert all(case["review_analyze"]["status"] in ("pass", "warning") for case in final["cases"])
    state = read_json(work_dir / "agent_state.json")
    assert state["workflows"][built["workflow_id"]]["status"] == "done"


async def test_a_new_server_completes_the_workflow_the_stopped_one_paused(work_dir):
    arguments = {
        "scenario": "single-skill-multi-run",
        "agent": "airfoil",
        "skill": MESH,
        "payload": {"cases": [{"inputs": {"naca": "0012"}}, {"inputs": {"naca": "4412"}}]},
    }
    async with stdio_server(work_dir, ORVANE_RUN_MODE="native") as client:
        await expect_ok(client, "must_call_first")
        await read_for_build(client, "airfoil", MESH)
        built = await expect_ok(client, "verify_workflow", arguments)
        paused = await expect_ok(client, "run_workflow", built["run_arguments"])
    assert paused["pause_reason"] == "batch_submitted"

    # The second server has read nothing and built nothing: it finds the
    # paused workflow in the state file and the cases in the audit file.
    async with stdio_server(work_dir, ORVANE_RUN_MODE="native") as client:
        final = await resume_until_completed(client, work_dir, paused)

    assert final["pause_reason"] == "completed" and final["workflow_id"] == built["workflow_id"]
    assert final["steps_completed"] == ["monitor_run", "analyze", "get_post_context"]
    assert case_names(final) == case_names(paused)
    assert [case["review_analyze"]["status"] for case in final["cases"]] == ["pass", "pass"]
