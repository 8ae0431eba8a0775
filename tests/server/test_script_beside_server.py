"""A script beside `brenvik-mcp` over the same working directory: the cases it
configured and ran after the server started are the server's to name, as
they would be for a server started afterwards."""

from __future__ import annotations

import pytest

import brenvik.orvane as orvane_module
from tests.server.helpers import MESH, call, case_names, expect_ok, read_for_build, stdio_server

pytestmark = pytest.mark.anyio

SCENARIO = "reanalyze-completed-case"


async def test_a_case_a_script_beside_the_server_ran_is_reanalyzed(work_dir, fast_monitor):
    async with stdio_server(work_dir) as client:
        await read_for_build(client, "airfoil", MESH)

        script = orvane_module.Orvane(str(work_dir))
        (name,) = case_names(script.set_skill_inputs("airfoil", MESH, [{"inputs": {"naca": "2412"}}]))
        script.run("airfoil", MESH, [name])
        assert script.monitor_run("airfoil", MESH, [name])["cases"][0]["monitor_run"]["status"] == "pass"

        request = {"scenario": SCENARIO, "agent": "airfoil", "skill": MESH, "payload": {"case_names": [name]}}
        is_error, built = await call(client, "verify_workflow", request)
        assert not is_error, built
        assert built["status"] == "workflow_built"
        report = await expect_ok(client, "run_workflow", built["run_arguments"])

    assert report["status"] == "workflow_executed" and report["pause_reason"] == "completed", report
    assert report["steps_completed"] == ["analyze"]
    assert case_names(report) == [name]
    assert report["cases"][0]["review_analyze"]["status"] in ("pass", "warning")
