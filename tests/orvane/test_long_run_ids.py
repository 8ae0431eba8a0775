"""Cases numbered past run id 9999: a name stem whose four-digit ids are
used up goes on taking cases, and every operation takes their names as it
takes any other, in this instance and in one rebuilt from the audit file."""

from __future__ import annotations

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import recorded_phases

AGENT, MESH, CFD = "airfoil", "generate-cfd-mesh", "run-cfd-simulation"


@pytest.fixture
def used_up(work_dir):
    """A working directory whose mesh cases are numbered up to 10000 already."""
    for name in ("airfoil_mesh_9999", "airfoil_mesh_10000"):
        (work_dir / name).mkdir()
    return work_dir


def test_cases_past_9999_are_validated_run_alone_and_in_a_batch_monitored_and_analyzed(
    used_up, orv, fast_monitor, monkeypatch
):
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    configured = orv.set_skill_inputs(AGENT, MESH, [{"inputs": {"naca": naca}} for naca in ("2412", "0012", "4415")])
    names = [case["case_name"] for case in configured["cases"]]
    assert names == ["airfoil_mesh_10001", "airfoil_mesh_10002", "airfoil_mesh_10003"]
    single, *batch = names

    for tool in ("run", "monitor_run"):
        assert orv.validate_inputs(tool, AGENT, MESH, case_names=names) is None
    assert orv.validate_workflow("run", AGENT, MESH, case_names=names) is None
    assert orv.run(AGENT, MESH, ["mesh_10001"])["cases"][0]["run"]["status"] == "running"
    launched = orv.run(AGENT, MESH, batch)
    assert [(case["case_name"], case["run"]["status"]) for case in launched["cases"]] == [
        (name, "staged") for name in batch
    ]
    assert (used_up / "_run_batches" / launched["batch_name"]).is_dir()

    assert orv.validate_workflow("monitor_run", AGENT, MESH, case_names=names) is None
    monitored = orv.monitor_run(AGENT, MESH, names)
    assert [(case["case_name"], case["monitor_run"]["status"]) for case in monitored["cases"]] == [
        (name, "pass") for name in names
    ]
    assert monitored["cases"][0]["monitor_run"]["note"] == f"Mesh written to {single}/mesh/airfoil.dat"

    assert orv.validate_workflow("analyze", AGENT, MESH, case_names=names) is None
    analyzed = orv.analyze(AGENT, MESH, names)
    assert [(case["case_name"], case["review_analyze"]["metrics"]["naca"]) for case in analyzed["cases"]] == list(
        zip(names, ["2412", "0012", "4415"])
    )
    assert recorded_phases(used_up, batch[-1])["analyze"]["status"] == "pass"

    # Rebuilt from the audit file, the cases serve as prerequisites and are
    # analyzed again.
    fresh = orvane_module.Orvane(str(used_up))
    assert {str(used_up / name) for name in names} <= set(fresh.case_dirs)
    fresh.get_skill_input_info(AGENT, CFD)
    dependent = [{"inputs": {}, "prereq_case_name": single}]
    assert fresh.validate_inputs("set_skill_inputs", AGENT, CFD, cases=dependent) is None
    assert fresh.validate_workflow("set_skill_inputs", AGENT, CFD, cases=dependent) is None
    cfd_case = fresh.set_skill_inputs(AGENT, CFD, dependent)["cases"][0]["case_name"]
    assert (used_up / cfd_case / "mesh" / "airfoil.dat").read_bytes() == (
        used_up / single / "mesh" / "airfoil.dat"
    ).read_bytes()
    again = fresh.analyze(AGENT, MESH, [batch[0]], analysis_parameters={"report_precision": 2})
    assert again["cases"][0]["review_analyze"]["status"] == "pass"
