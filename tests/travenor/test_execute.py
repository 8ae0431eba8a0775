"""execute end to end over Orvane and the stand-in agents: one pass runs a
built workflow's steps back to back until a pause or the end and answers one
report; a resumed pass continues from the stored call."""

from __future__ import annotations

import json

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import read_audit
from tests.travenor.helpers import (
    LIFT,
    MESH,
    RecordingOrvane,
    build_request,
    engine_state,
    launches,
    saved_state,
    wait_for_runs,
)

pytestmark = pytest.mark.usefixtures("native_runs")

COMPLETED_KEYS = [
    "status",
    "workflow_id",
    "scenario",
    "agent",
    "skill",
    "pause_reason",
    "steps_completed",
    "cases",
    "step_note",
    "instruction",
]
LIFECYCLE = ["set_skill_inputs", "run", "monitor_run", "analyze", "get_post_context"]
NOTHING_TO_RUN = {
    "status": "workflow_step_error",
    "error_scope": "scenario",
    "message": "No scenario workflow is active, so there is nothing to run.",
    "required_action": "Start this request from step 1 in `must_call_first`, call `verify_workflow`, review its "
    "return, then call `run_workflow`.",
}
RESUME = {"tool": "resume_workflow", "arguments": {}}


def post_context_text(skill_package: str, skill: str) -> str:
    from importlib import resources

    return resources.files(skill_package).joinpath(f"postcontext/{skill}.md").read_text(encoding="utf-8").strip()


def test_single_run_completes_in_one_pass(engine, orv, work_dir):
    built = build_request(engine, orv, "single run")
    report = engine.execute()

    assert list(report) == COMPLETED_KEYS
    assert report["status"] == "workflow_executed" and report["pause_reason"] == "completed"
    assert report["workflow_id"] == built["workflow_id"] and report["steps_completed"] == LIFECYCLE
    assert report["instruction"] == travenor_module.PAUSE_INSTRUCTIONS["completed"]
    assert report["step_note"] == (
        "Follow the returned post-analysis instructions, then report the final results "
        "to the user. This scenario workflow is complete."
    )
    [case] = report["cases"]
    assert list(case) == ["case_name", "run", "monitor_run", "review_analyze"]
    assert (case["run"]["status"], case["monitor_run"]["status"], case["review_analyze"]["status"]) == (
        "running",
        "pass",
        "pass",
    )

    record = engine.workflows[built["workflow_id"]]
    assert (record["status"], record["pause_reason"], record["history"]) == ("done", "completed", LIFECYCLE)
    assert engine.active_workflow_id is None and saved_state(work_dir) == engine_state(engine)
    assert launches(work_dir, case["case_name"]) == 1
    assert engine.execute() == NOTHING_TO_RUN


def test_three_cases_pause_after_the_batch_then_complete(engine, orv, work_dir):
    built = build_request(engine, orv, "three cases")
    report = engine.execute()

    assert list(report) == COMPLETED_KEYS + ["resume_tool_call"] and report["resume_tool_call"] == RESUME
    assert (report["pause_reason"], report["steps_completed"]) == ("batch_submitted", ["set_skill_inputs", "run"])
    names = [case["case_name"] for case in report["cases"]]
    assert [list(case) for case in report["cases"]] == [["case_name", "run"]] * 3
    record = engine._active_workflow()
    assert record["pause_reason"] == "batch_submitted" and record["expected_tool_call"] == {
        "tool": "monitor_run",
        "arguments": {"agent": "airfoil", "skill": MESH, "case_names": names, "wait": False},
    }
    assert saved_state(work_dir) == engine_state(engine)

    wait_for_runs(work_dir, names)
    report = engine.execute()
    assert (report["pause_reason"], report["steps_completed"]) == (
        "completed",
        ["monitor_run", "analyze", "get_post_context"],
    )
    # A resumed pass reports only what its own steps returned.
    assert [list(case) for case in report["cases"]] == [["case_name", "monitor_run", "review_analyze"]] * 3
    assert engine.workflows[built["workflow_id"]]["history"] == LIFECYCLE
    assert all(launches(work_dir, name) == 1 for name in names)


def test_prerequisite_sweep_chains_warm_starts(engine, orv, work_dir):
    build_request(engine, orv, "warm start")
    # Nobody read the lift skill's advanced parameters: the automatic step is admitted all the same.
    assert ("wing", LIFT) not in orv.skill_advanced_parameter_reads
    report = engine.execute()
    assert report["pause_reason"] == "batch_submitted"
    assert report["steps_completed"] == LIFECYCLE + ["set_skill_inputs", "set_skill_advanced_parameters", "run"]
    record = engine._active_workflow()
    geometry = record["bindings"]["prereq_case_names"]
    lift = record["bindings"]["case_names"]
    assert [case["case_name"] for case in report["cases"]] == geometry + lift
    assert ("wing", LIFT) in orv.skill_advanced_parameter_reads
    audit = read_audit(work_dir)
    assert [audit["cases"][name].get("changed_advanced_parameters") for name in lift] == [
        None,
        {"initialize_from": lift[0]},
        {"initialize_from": lift[1]},
    ]

    wait_for_runs(work_dir, lift)
    report = engine.execute()
    assert report["pause_reason"] == "completed"
    solutions = [json.loads((work_dir / name / "lift.json").read_text()) for name in lift]
    assert [solution["initialized_from"] for solution in solutions] == [None, lift[0], lift[1]]
    assert engine.workflows[report["workflow_id"]]["history"] == [
        *LIFECYCLE,
        "set_skill_inputs",
        "set_skill_advanced_parameters",
        "run",
        "monitor_run",
        "analyze",
        "get_post_context",
    ]


def test_a_failed_case_of_a_sweep_never_fails_the_cases_after_it(engine, orv, work_dir, monkeypatch):
    """A lift sweep on one geometry whose second case fails at run time: the
    third, warm-started from it, starts cold and says so; the fourth
    warm-starts from the third."""
    payload = {
        "prereq_cases": [{"inputs": {"span": 10.0}}],
        "cases": [{"inputs": {"alpha_deg": alpha}} for alpha in (2.0, 4.0, 6.0, 8.0)],
    }
    build_request(engine, orv, "warm start", payload=payload)
    run = orv.run

    def run_without_a_geometry(agent, skill, case_names):
        # The second case loses its copy of the geometry before it runs.
        if skill == LIFT:
            (work_dir / case_names[1] / "geometry.json").unlink()
        return run(agent, skill, case_names)

    monkeypatch.setattr(orv, "run", run_without_a_geometry)
    assert engine.execute()["pause_reason"] == "batch_submitted"
    lift = engine._active_workflow()["bindings"]["case_names"]
    wait_for_runs(work_dir, lift)

    report = engine.execute()
    assert (report["pause_reason"], report["failed_cases"]) == ("recovery_required", [lift[1]])
    monitored = {case["case_name"]: case["monitor_run"] for case in report["cases"]}
    assert [monitored[name]["status"] for name in lift] == ["pass", "fail", "pass", "pass"]
    assert monitored[lift[1]]["note"] == (
        "Run failed: geometry.json is missing or unreadable; the case needs a "
        f"finished geometry case (see {lift[1]}/log_run.txt)"
    )
    assert monitored[lift[2]]["note"] == (
        f"Lift estimate written to {lift[2]}/lift.json. initialize_from names "
        f"case {lift[1]}, which has no lift.json; this case started cold."
    )
    assert monitored[lift[3]]["note"] == f"Lift estimate written to {lift[3]}/lift.json"
    solutions = {name: json.loads((work_dir / name / "lift.json").read_text()) for name in (lift[2], lift[3])}
    assert [solution["initialized_from"] for solution in solutions.values()] == [None, lift[2]]
    assert [case["review_analyze"]["status"] for case in report["cases"] if case["case_name"] in solutions] == [
        "pass",
        "pass",
    ]


@pytest.mark.parametrize("budget", [0, 0.0, "0", -5, float("nan"), "  -1e9 "])
def test_no_budget_pauses_the_waiting_monitor(engine, orv, work_dir, budget):
    build_request(engine, orv, "single run")
    report = engine.execute(budget)
    assert (report["pause_reason"], report["steps_completed"]) == (
        "monitor_timeout",
        ["set_skill_inputs", "run", "monitor_run"],
    )
    assert report["resume_tool_call"] == RESUME
    assert report["instruction"] == travenor_module.PAUSE_INSTRUCTIONS["monitor_timeout"]
    record = engine._active_workflow()
    assert record["expected_tool_call"]["tool"] == "monitor_run" and record["expected_tool_call"]["arguments"]["wait"]
    assert report["cases"][0]["monitor_run"]["status"] == "timeout"

    # The next pass starts with the waiting monitor and clears the old pause.
    report = engine.execute(deadline_seconds=30)
    assert (report["pause_reason"], report["steps_completed"]) == (
        "completed",
        ["monitor_run", "analyze", "get_post_context"],
    )


def test_mixed_pass_and_fail_ends_recovery_required(engine, orv, work_dir, monkeypatch):
    build_request(engine, orv, "mixed")
    names = [case["case_name"] for case in engine.execute()["cases"]]
    wait_for_runs(work_dir, names)

    fetched = []
    monkeypatch.setattr(
        orv,
        "get_post_context",
        lambda agent, skill: fetched.append(skill) or RecordingOrvane.get_post_context(orv, agent, skill),
    )
    report = engine.execute()
    assert list(report) == COMPLETED_KEYS + ["postcontext", "failed_cases", "recovery_attempt"]
    assert report["pause_reason"] == "recovery_required"
    assert report["steps_completed"] == ["monitor_run", "analyze", "get_post_context"]
    assert (report["failed_cases"], report["recovery_attempt"]) == ([names[1]], "1 of 5")
    # No run was lost: the instruction is the pause reason's own.
    assert report["instruction"] == travenor_module.PAUSE_INSTRUCTIONS["recovery_required"]
    # The post-context the pass read at its own last step is the one in the report: fetched once.
    assert report["postcontext"] == post_context_text("veldra_airfoil.assets", MESH) and fetched == [MESH]
    assert [case["monitor_run"]["status"] for case in report["cases"]] == ["pass", "fail", "pass"]
    assert (
        report["cases"][1]["monitor_run"]["note"]
        == f"Run failed: growth_rate must be greater than 1 and at most 10, got 1.0 (see {names[1]}/log_run.txt)"
    )
    assert "review_analyze" not in report["cases"][1]
    record = engine.workflows[report["workflow_id"]]
    assert (record["status"], record["pause_reason"], engine.active_workflow_id) == ("done", "recovery_required", None)

    # The failure is the user's to recover: the next build of the pair asks for approval.
    again = engine.build_workflow("single-skill-multi-run", "airfoil", MESH, {"cases": [{"inputs": {}}] * 2})
    assert again["status"] == "confirmation_required" and again["failed_cases"] == [names[1]]


def test_failed_prerequisite_is_a_recovery_not_a_server_fault(engine, orv, work_dir):
    """One of two paired meshes fails: the dependent step names it, the
    re-check refuses it, and the workflow ends as a recovery of the pair."""
    # The second mesh's cell layers cannot grow towards the far field: its run fails.
    payload = {
        "prereq_cases": [
            {"inputs": {"naca": "0012", "n_points": 21}},
            {"inputs": {"naca": "0012", "n_points": 21}, "advanced_parameters": {"growth_rate": 1.0}},
        ],
        "cases": [{"inputs": {"alpha_deg": 2.0}}, {"inputs": {"alpha_deg": 4.0}}],
    }
    for read in (MESH, "run-cfd-simulation"):
        orv.get_pre_context("airfoil", read)
        orv.get_skill_input_info("airfoil", read)
    orv.get_skill_advanced_parameters("airfoil", MESH)
    built = engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", "run-cfd-simulation", payload)
    meshes = [case["case_name"] for case in engine.execute()["cases"]]
    wait_for_runs(work_dir, meshes)

    report = engine.execute()
    assert report["status"] == "workflow_executed" and report["pause_reason"] == "recovery_required"
    assert report["steps_completed"] == ["monitor_run", "analyze", "get_post_context"]
    assert report["failed_cases"] == [meshes[1]] and report["recovery_attempt"] == "1 of 5"
    assert report["postcontext"] == post_context_text("veldra_airfoil.assets", MESH)
    assert report["step_note"] == (
        f"Prerequisite case(s) `{meshes[1]}` failed, so the selected skill "
        "`run-cfd-simulation` cannot be configured from them. This scenario workflow is "
        "now failed."
    )
    record = engine.workflows[built["workflow_id"]]
    assert (record["status"], record["pause_reason"], engine.active_workflow_id) == (
        "failed",
        "recovery_required",
        None,
    )
    assert saved_state(work_dir) == engine_state(engine)
    # No case of the selected skill was configured.
    assert not [name for name in read_audit(work_dir)["cases"] if "_cfd_" in name]
    again = engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", "run-cfd-simulation", payload)
    assert again["status"] == "confirmation_required"


def test_a_restarted_server_runs_every_step_without_the_reads(engine, orv, work_dir):
    build_request(engine, orv, "warm start")
    fresh = travenor_module.Travenor(RecordingOrvane(str(work_dir)), str(work_dir))
    report = fresh.execute()
    assert report["pause_reason"] == "batch_submitted" and "set_skill_advanced_parameters" in report["steps_completed"]


def test_every_pass_ends_in_one_saved_state(engine, orv, work_dir):
    """Whatever a pass did, the state file holds the registry as the engine
    does afterwards, and reloading it resumes the same workflow."""
    build_request(engine, orv, "three cases")
    engine.execute()
    reloaded = travenor_module.Travenor(RecordingOrvane(str(work_dir)), str(work_dir))
    assert engine_state(reloaded) == engine_state(engine)
    names = reloaded._active_workflow()["bindings"]["case_names"]
    wait_for_runs(work_dir, names)
    assert reloaded.execute()["pause_reason"] == "completed"
    assert saved_state(work_dir) == engine_state(reloaded)


def test_re_analysis_runs_its_one_step(engine, orv):
    """A completed case analyzed again, with a precision for this call only:
    one step, and the workflow is done."""
    build_request(engine, orv, "single run")
    case_name = engine.execute()["cases"][0]["case_name"]
    built = engine.build_workflow(
        "reanalyze-completed-case",
        "airfoil",
        MESH,
        {"case_names": [case_name], "analysis_parameters": {"report_precision": 2}},
    )
    report = engine.execute()
    assert (report["pause_reason"], report["steps_completed"]) == ("completed", ["analyze"])
    assert report["step_note"] == "Re-analysis is complete; report the returned results to the user."
    [case] = report["cases"]
    assert list(case) == ["case_name", "review_analyze"] and case["review_analyze"]["metrics"]["area"] == round(
        case["review_analyze"]["metrics"]["area"], 2
    )
    assert engine.workflows[built["workflow_id"]]["status"] == "done" and engine._active_workflow() is None


def test_cases_numbered_past_9999_run_their_workflow_and_are_re_analyzed(engine, orv, work_dir):
    for name in ("airfoil_mesh_9999", "airfoil_mesh_10000"):
        (work_dir / name).mkdir()
    build_request(engine, orv, "three cases")
    report = engine.execute()
    assert report.get("pause_reason") == "batch_submitted", report
    names = [case["case_name"] for case in report["cases"]]
    assert names == ["airfoil_mesh_10001", "airfoil_mesh_10002", "airfoil_mesh_10003"]

    wait_for_runs(work_dir, names)
    report = engine.execute()
    assert (report["pause_reason"], report["steps_completed"]) == (
        "completed",
        ["monitor_run", "analyze", "get_post_context"],
    )
    assert all(launches(work_dir, name) == 1 for name in names)

    built = engine.build_workflow("reanalyze-completed-case", "airfoil", MESH, {"case_names": names[1:]})
    assert built["status"] == "workflow_built", built
    report = engine.execute()
    assert (report["pause_reason"], report["steps_completed"]) == ("completed", ["analyze"])
    assert [(case["case_name"], case["review_analyze"]["status"]) for case in report["cases"]] == [
        (name, "pass") for name in names[1:]
    ]
