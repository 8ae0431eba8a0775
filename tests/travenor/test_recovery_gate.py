"""The recovery gate of build_workflow: the build after failed work is its
recovery attempt, needs the user's explicit approval and stops after five
attempts; neither re-analysing nor building again resets the count. A
workflow's failure is written through the engine's own state, as execution
leaves it."""

from __future__ import annotations

import json

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import workflow_record

MESH = "generate-cfd-mesh"
SCENARIO = "single-skill-single-run"
PAYLOAD = {"cases": [{"inputs": {"naca": "0012"}}]}
CONFIRMATION_ACTION = (
    "Show the user the exact changes this payload makes compared with the failed run, as `parameter: old -> new`, "
    "and the reason for each taken from the returned `postcontext`. Then STOP and ask the user to approve. You MUST "
    "NOT call any tool until the user explicitly approves. Once approved, call `verify_workflow` again with this same "
    "payload and `user_approved_recovery` set to true."
)
EXHAUSTED = {
    "status": "recovery_exhausted",
    "error_scope": "recovery",
    "message": "Agent `airfoil` and skill `generate-cfd-mesh` already used all 5 recovery attempts.",
    "required_action": "STOP and report to the user that automatic recovery is exhausted, listing what was tried and "
    "the last failure notes. Do NOT call `verify_workflow` again for this skill unless the user "
    "asks for a different approach. This working directory accepts no further build of agent "
    "`airfoil` and skill `generate-cfd-mesh`, whatever the scenario, payload or approval (a "
    "re-analysis of its completed cases aside): a different approach the user asks for is built "
    "in a new working directory, a server started over another `--work-dir`, where the pair "
    "starts again at attempt 1; this directory keeps its cases.",
}


def confirmation(attempt, failed_cases):
    return {
        "status": "confirmation_required",
        "error_scope": "recovery",
        "recovery_attempt": f"{attempt} of 5",
        "failed_cases": failed_cases,
        "message": f"The previous `generate-cfd-mesh` workflow failed, so this build is recovery attempt {attempt}. "
        "It needs the user's approval first.",
        "required_action": CONFIRMATION_ACTION,
    }


@pytest.fixture
def build(engine, orv):
    orv.get_pre_context("airfoil", MESH)
    orv.get_skill_input_info("airfoil", MESH)

    def build(approval=False, payload=PAYLOAD, scenario=SCENARIO):
        return engine.build_workflow(scenario, "airfoil", MESH, payload, user_approved_recovery=approval)

    return build


def fail(engine, workflow_id, *failed_cases):
    """What execution leaves when a workflow ends with failed cases."""
    record = engine.workflows[workflow_id]
    record.update(
        status="done",
        pause_reason="recovery_required",
        failed_cases=list(failed_cases),
        history=["set_skill_inputs", "run", "monitor_run", "analyze"],
    )
    engine.active_workflow_id = None
    engine._save_state()


def state(work_dir):
    return (work_dir / "agent_state.json").read_bytes()


def test_recovery_sequence_to_the_limit(engine, work_dir, build):
    workflow_id = build()["workflow_id"]
    assert engine.workflows[workflow_id]["recovery_attempt"] == 1
    for attempt in range(2, 6):
        fail(engine, workflow_id, f"airfoil_mesh_{attempt:04d}")
        before = state(work_dir)
        refused = build()
        assert refused == confirmation(attempt, [f"airfoil_mesh_{attempt:04d}"])
        assert list(refused) == list(confirmation(attempt, []))
        # Only the boolean True approves.
        for not_a_yes in ("true", "false", 1, 1.0, [True], {"approved": True}, None):
            assert build(not_a_yes)["status"] == "confirmation_required", not_a_yes
        assert state(work_dir) == before and engine.active_workflow_id is None

        approved = build(True)
        assert approved["status"] == "workflow_built"
        record = engine.workflows[approved["workflow_id"]]
        assert (record["recovery_of"], record["recovery_attempt"]) == (workflow_id, attempt)
        workflow_id = approved["workflow_id"]

    fail(engine, workflow_id, "airfoil_mesh_0005")
    before = state(work_dir)
    # For good, whatever is sent: what the answer says is so.
    multi_run = {"cases": [{"inputs": {"naca": "2412"}}, {"inputs": {"naca": "4415"}}]}
    for approval, payload, scenario in [
        (True, PAYLOAD, SCENARIO),
        (False, PAYLOAD, SCENARIO),
        (True, multi_run, "single-skill-multi-run"),
    ]:
        assert build(approval, payload, scenario) == EXHAUSTED
    assert state(work_dir) == before
    assert len(engine.workflows) == 5


def test_gate_survives_a_restart(orv, work_dir, engine, build):
    fail(engine, build()["workflow_id"], "airfoil_mesh_0000")
    restarted = travenor_module.Travenor(orv, str(work_dir))
    assert restarted.build_workflow(SCENARIO, "airfoil", MESH, PAYLOAD)["status"] == "confirmation_required"
    built = restarted.build_workflow(SCENARIO, "airfoil", MESH, PAYLOAD, True)
    assert restarted.workflows[built["workflow_id"]]["recovery_attempt"] == 2


def test_a_re_analysis_does_not_reset_the_count(engine, build):
    failed = build()["workflow_id"]
    fail(engine, failed, "airfoil_mesh_0000")
    engine.workflows["wf-reanalysis"] = workflow_record(
        "wf-reanalysis",
        scenario="reanalyze-completed-case",
        status="done",
        pause_reason="completed",
        history=["analyze"],
    )
    assert build() == confirmation(2, ["airfoil_mesh_0000"])
    # A re-analysis that failed itself does not make new work a recovery either.
    engine.workflows["wf-reanalysis"]["pause_reason"] = "recovery_required"
    engine.workflows[failed]["pause_reason"] = "completed"
    assert build()["status"] == "workflow_built"


def test_building_again_before_the_retry_ran_keeps_the_attempt(engine, build):
    failed = build()["workflow_id"]
    fail(engine, failed, "airfoil_mesh_0000")
    retry = build(True)["workflow_id"]
    # The approval covered one build only, and the retry never ran: the next
    # build is still attempt 2 of the same failed work.
    assert build() == confirmation(2, ["airfoil_mesh_0000"])
    again = build(True)
    record = engine.workflows[again["workflow_id"]]
    assert (record["recovery_of"], record["recovery_attempt"]) == (failed, 2)
    assert engine.workflows[retry]["status"] == "aborted"
    assert again["note"] == f"Previous active workflow `{retry}` was aborted because a new workflow was built."


@pytest.mark.parametrize("left_as", ["active", "aborted"])
def test_a_retry_that_ran_and_was_abandoned_used_its_attempt(engine, build, left_as):
    failed = build()["workflow_id"]
    engine.workflows[failed]["recovery_attempt"] = 3
    fail(engine, failed, "airfoil_mesh_0000")
    retry = build(True)["workflow_id"]
    engine.workflows[retry].update(status=left_as, history=["set_skill_inputs", "run"], pause_reason="batch_submitted")
    if left_as == "aborted":
        engine.active_workflow_id = None
    assert build() == confirmation(5, ["airfoil_mesh_0000"])
    fifth = build(True)["workflow_id"]
    engine.workflows[fifth].update(history=["set_skill_inputs"])
    assert build(True) == EXHAUSTED


@pytest.mark.parametrize(
    ("latest", "expected"),
    [
        (dict(status="done", pause_reason="completed"), "workflow_built"),
        (dict(status="failed", pause_reason=None), "workflow_built"),  # a server-side failure: new work
        (dict(status="done", pause_reason="recovery_required", agent="wing"), "confirmation_required"),
    ],
)
def test_only_the_pair_s_latest_ended_workflow_decides(engine, build, latest, expected):
    fail(engine, build()["workflow_id"], "airfoil_mesh_0000")
    engine.workflows["wf-later"] = workflow_record("wf-later", **latest)
    assert build()["status"] == expected


@pytest.mark.parametrize(
    ("stored", "outcome"),
    [("absent", confirmation(2, [])), ("3", confirmation(4, [])), (4.0, confirmation(5, [])), (5, EXHAUSTED)],
)
def test_attempt_number_of_the_failed_record(engine, build, stored, outcome):
    failed = build()["workflow_id"]
    fail(engine, failed)
    record = engine.workflows[failed]
    del record["failed_cases"]
    if stored == "absent":
        del record["recovery_attempt"]
    else:
        record["recovery_attempt"] = stored
    assert build() == outcome


def test_attempt_that_is_no_number_raises_before_anything_changes(engine, work_dir, build):
    failed = build()["workflow_id"]
    fail(engine, failed)
    engine.workflows[failed]["recovery_attempt"] = "two"
    engine._save_state()
    before = state(work_dir)
    with pytest.raises(ValueError):
        build(True)
    assert state(work_dir) == before and len(engine.workflows) == 1


def test_confirmation_lists_are_the_caller_s_own(engine, build):
    failed = build()["workflow_id"]
    fail(engine, failed, "airfoil_mesh_0000")
    build()["failed_cases"].append("changed")
    assert engine.workflows[failed]["failed_cases"] == ["airfoil_mesh_0000"]
    assert json.loads(json.dumps(build()))["failed_cases"] == ["airfoil_mesh_0000"]
