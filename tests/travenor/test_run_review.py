"""validate_run_arguments: the run tool's arguments must be exactly those of
the active workflow, by JSON value, and the review changes nothing."""

from __future__ import annotations

import pytest

from tests.travenor.helpers import workflow_record

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
SCENARIO = "single-skill-with-prereq-multi-run"
PAYLOAD = {
    "prereq_cases": [{"inputs": {"naca": "2412", "n_points": 41}}],
    "cases": [
        {"inputs": {"alpha_deg": 2, "reynolds": 500000.0}},
        {"inputs": {"alpha_deg": 4.0}, "advanced_parameters": {"lift_slope_correction": 0.95}},
    ],
}
REVIEW_ERROR = {
    "status": "workflow_review_error",
    "error_scope": "run_arguments",
    "message": "`run_workflow` arguments do not exactly match the validated workflow.",
    "required_action": "Use the exact `run_arguments` returned by the latest successful `verify_workflow`. If the "
    "payload needs any change, call `verify_workflow` again and review its new return before "
    "running.",
}
NO_WORKFLOW = {
    "status": "workflow_step_error",
    "error_scope": "scenario",
    "message": "`run_workflow` can only be called as a step of an active scenario workflow, but no scenario workflow "
    "is active.",
    "required_action": "Restart this request from step 1 in `must_call_first`: select the ONE scenario whose "
    "`when_to_use` matches the user's request, call `verify_workflow`, review its return, then "
    "call `run_workflow`. If no scenario matches the request, STOP and tell the user this request "
    "is not supported yet; NEVER sequence these lifecycle tools yourself.",
}


@pytest.fixture
def built(engine, orv, work_dir):
    for method, skill in (
        ("get_pre_context", MESH),
        ("get_skill_input_info", CFD),
        ("get_skill_input_info", MESH),
        ("get_skill_advanced_parameters", CFD),
    ):
        getattr(orv, method)("airfoil", skill)
    response = engine.build_workflow(SCENARIO, "airfoil", CFD, PAYLOAD)
    assert response["status"] == "workflow_built"
    return response


def reordered(value):
    if isinstance(value, dict):
        return {key: reordered(value[key]) for key in reversed(list(value))}
    if isinstance(value, list):
        return [reordered(item) for item in value]
    return value


class TrueEverywhere(dict):
    def __eq__(self, other):
        return True

    __hash__ = None


def changed(path, value):
    payload = reordered(PAYLOAD)
    target = payload
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    return payload


@pytest.mark.parametrize(
    ("arguments", "accepted"),
    [
        ((SCENARIO, "airfoil", CFD, PAYLOAD), True),
        ((SCENARIO, "airfoil", CFD, reordered(PAYLOAD)), True),
        ((SCENARIO, "airfoil", CFD, changed(("cases", 0, "inputs", "alpha_deg"), 2.0)), True),
        ((SCENARIO, "airfoil", CFD, changed(("cases", 1, "inputs", "alpha_deg"), 4)), True),
        ((SCENARIO, "airfoil", CFD, changed(("extra",), None)), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases", 0, "inputs", "mach"), None)), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases", 0, "inputs", "alpha_deg"), 2.5)), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases", 0, "inputs", "alpha_deg"), "2")), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases", 1, "advanced_parameters"), {})), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases",), PAYLOAD["cases"][::-1])), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases",), PAYLOAD["cases"][:1])), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases",), tuple(PAYLOAD["cases"]))), False),
        ((SCENARIO, "airfoil", CFD, changed(("cases", 0, "inputs"), TrueEverywhere())), False),
        ((SCENARIO, "airfoil", CFD, {k: v for k, v in PAYLOAD.items() if k != "prereq_cases"}), False),
        (("single-skill-with-prereq-single-run", "airfoil", CFD, PAYLOAD), False),
        ((SCENARIO, "wing", CFD, PAYLOAD), False),
        ((SCENARIO, "airfoil", MESH, PAYLOAD), False),
    ],
)
def test_review(engine, work_dir, built, arguments, accepted):
    before = (work_dir / "agent_state.json").read_bytes()
    record = engine.workflows[built["workflow_id"]]
    snapshot = repr(record)
    answer = engine.validate_run_arguments(*arguments)
    assert answer is None if accepted else answer == REVIEW_ERROR
    assert repr(record) == snapshot and engine.active_workflow_id == built["workflow_id"]
    assert (work_dir / "agent_state.json").read_bytes() == before


def test_bool_counts_as_its_number(engine, orv):
    """Equality is that of JSON values: true equals 1."""
    orv.get_pre_context("airfoil", MESH)
    orv.get_skill_input_info("airfoil", MESH)
    built = engine.build_workflow("single-skill-single-run", "airfoil", MESH, {"cases": [{"inputs": {"chord": 1}}]})
    engine.workflows[built["workflow_id"]]["payload"]["cases"][0]["inputs"]["chord"] = True
    assert (
        engine.validate_run_arguments(
            "single-skill-single-run", "airfoil", MESH, {"cases": [{"inputs": {"chord": 1.0}}]}
        )
        is None
    )


def test_no_active_workflow(engine, built):
    engine.workflows[built["workflow_id"]]["status"] = "done"
    assert engine.validate_run_arguments(SCENARIO, "airfoil", CFD, PAYLOAD) == NO_WORKFLOW
    engine.active_workflow_id = None
    assert engine.validate_run_arguments(SCENARIO, "airfoil", CFD, PAYLOAD) == NO_WORKFLOW


def test_never_built(engine):
    assert engine.validate_run_arguments(SCENARIO, "airfoil", CFD, PAYLOAD) == NO_WORKFLOW


def test_a_refused_build_leaves_the_reviewed_workflow(engine, built):
    refused = engine.build_workflow(SCENARIO, "airfoil", CFD, {"cases": []})
    assert refused["status"] == "input_error"
    assert engine.validate_run_arguments(SCENARIO, "airfoil", CFD, PAYLOAD) is None


def test_active_record_without_a_member(engine):
    record = workflow_record("wf-1")
    del record["payload"]
    engine.workflows["wf-1"] = record
    engine.active_workflow_id = "wf-1"
    answer = engine.validate_run_arguments("x", "y", "z", {})
    assert (answer["status"], answer["failed_step"]) == ("workflow_internal_error", "run_workflow")
    assert "`payload` must be an object, not null" in answer["detail"]["message"]
    assert "payload" not in record
