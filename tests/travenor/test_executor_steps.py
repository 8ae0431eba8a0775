"""The executor's steps: the re-check and dispatch of one step, the time a
waiting monitor is given, how a pass ends when a step cannot go on, and a run
step that a stopped server already launched."""

from __future__ import annotations

import json
import os
import signal
import threading
import time
from datetime import UTC, datetime, timedelta

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import PROMPT_SECONDS, batch_mode_error, read_audit, wait_until
from tests.travenor.helpers import (
    MESH,
    RecordingOrvane,
    build_request,
    engine_state,
    launches,
    saved_state,
    wait_for_runs,
    workflow_record,
)

INTEGRITY_ACTION = (
    "STOP and report this failure and its `detail` to the user. Do NOT retry the same workflow; "
    "this is a server-side problem, not a payload mistake."
)


def integrity(workflow_id, step, steps, detail):
    return {
        "status": "workflow_internal_error",
        "workflow_id": workflow_id,
        "failed_step": step,
        "steps_completed": steps,
        "detail": detail,
        "message": f"Workflow `{workflow_id}` could not complete step `{step}`.",
        "required_action": INTEGRITY_ACTION,
    }


def activate(engine, **changes):
    engine.workflows["wf-1"] = workflow_record("wf-1", pause_reason="batch_submitted", **changes)
    engine.active_workflow_id = "wf-1"
    return engine.workflows["wf-1"]


def step_by_hand(engine, orv):
    """Runs the expected step through Orvane and the cursor, as the host would."""
    call = engine._active_workflow()["expected_tool_call"]
    tool, arguments = call["tool"], call["arguments"]
    return engine.advance(tool, arguments, getattr(orv, tool)(**arguments))


def test_no_runnable_step_fails_the_workflow(engine, work_dir):
    record = activate(engine, expected_tool_call=None)
    report = engine.execute()
    assert report == integrity("wf-1", "execute", [], {"message": "The workflow has no runnable next step."})
    # The pass cleared the old pause reason; the failure is saved before the caller hears of it.
    assert (record["status"], record["pause_reason"], engine.active_workflow_id) == ("failed", None, None)
    assert saved_state(work_dir) == engine_state(engine)
    assert engine.execute()["message"] == "No scenario workflow is active, so there is nothing to run."


def test_refused_re_check_is_wrapped_whole(engine, orv):
    call = {"tool": "run", "arguments": {"agent": "airfoil", "skill": MESH, "case_names": ["airfoil_mesh_0042"]}}
    activate(engine, expected_tool_call=call, bindings={"case_names": ["airfoil_mesh_0042"]})
    refusal = orv.validate_workflow("run", "airfoil", MESH, case_names=["airfoil_mesh_0042"])
    assert refusal is not None
    assert engine.execute() == integrity("wf-1", "run", [], refusal)


def test_batch_that_cannot_launch_ends_the_pass_at_its_step(engine, orv, work_dir):
    """Without a batch run mode nothing can be staged: the run step raises,
    the pass reports it with the steps before it, and the workflow fails."""
    built = build_request(engine, orv, "three cases")
    report = engine.execute()
    assert report == integrity(built["workflow_id"], "run", ["set_skill_inputs"], {"message": batch_mode_error(None)})
    assert engine.workflows[built["workflow_id"]]["status"] == "failed" and engine._active_workflow() is None
    assert saved_state(work_dir) == engine_state(engine)


@pytest.mark.usefixtures("native_runs")
def test_a_cursor_that_does_not_move_is_a_step_failure(engine, orv, monkeypatch):
    built = build_request(engine, orv, "single run")
    refusal = {"status": "input_error", "error_scope": "case_names", "message": "m", "required_action": "a"}
    monkeypatch.setattr(orv, "analyze", lambda *arguments: dict(refusal))
    report = engine.execute()
    assert report == integrity(
        built["workflow_id"],
        "analyze",
        ["set_skill_inputs", "run", "monitor_run"],
        {"message": "The workflow cursor did not advance after this step."},
    )


@pytest.mark.usefixtures("native_runs")
def test_a_step_answer_that_is_no_dictionary_is_a_step_failure(engine, orv, monkeypatch):
    built = build_request(engine, orv, "single run")
    monkeypatch.setattr(orv, "get_post_context", lambda agent, skill: None)
    report = engine.execute()
    assert report["failed_step"] == "get_post_context" and report["workflow_id"] == built["workflow_id"]
    assert report["detail"] == {"message": "Argument 'result' has incorrect type (expected dict, got NoneType)"}


@pytest.mark.usefixtures("native_runs")
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_and_leave_the_workflow_active(engine, orv, work_dir, monkeypatch, interrupt):
    built = build_request(engine, orv, "single run")

    def interrupted(*arguments):
        raise interrupt()

    monkeypatch.setattr(orv, "monitor_run", interrupted)
    with pytest.raises(interrupt):
        engine.execute()
    record = engine.workflows[built["workflow_id"]]
    assert record["status"] == "active" and record["history"] == ["set_skill_inputs", "run"]
    assert saved_state(work_dir)["workflows"][built["workflow_id"]]["history"] == ["set_skill_inputs", "run"]


@pytest.mark.usefixtures("native_runs")
def test_an_interrupt_ends_a_waiting_monitor_at_once(engine, orv, work_dir):
    """SIGINT while the pass waits for a run: the wait ends, the interrupt
    reaches the caller, and the workflow stays active to be resumed."""
    built = build_request(engine, orv, "single run")
    orv.agents["airfoil"].get_skill(MESH).build_run_commands = lambda: ["sleep 2"]

    def run_recorded():
        try:
            cases = read_audit(work_dir)["cases"]
        except (OSError, ValueError):
            return False
        return any(entry["phases"].get("run", {}).get("status") for entry in cases.values())

    def interrupt_once_launched():
        if wait_until(run_recorded):
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_launched, daemon=True).start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        engine.execute(10 * PROMPT_SECONDS)
    # Far less than the budget: the interrupt, not the deadline, ended the pass.
    assert time.monotonic() - started < PROMPT_SECONDS
    record = engine.workflows[built["workflow_id"]]
    assert record["status"] == "active" and engine.active_workflow_id == built["workflow_id"]


@pytest.mark.parametrize(
    ("call", "fault"),
    [
        ({"tool": 5, "arguments": {}}, "`expected_tool_call.tool` must name a workflow step, not a number"),
        ({"tool": "run", "arguments": []}, "`expected_tool_call.arguments` must be an object, not a list"),
        ({"tool": "run"}, "`expected_tool_call.arguments` must be an object, not null"),
        (
            {"tool": "review_analyze", "arguments": {"agent": "airfoil", "skill": MESH}},
            "`expected_tool_call.tool` must name a workflow step, not `review_analyze`",
        ),
        (
            {"tool": "run", "arguments": {"skill": MESH}},
            "`expected_tool_call.arguments.agent` must be a text, not null",
        ),
    ],
)
def test_a_stored_call_the_pass_cannot_read_changes_nothing(engine, work_dir, call, fault):
    record = activate(engine, expected_tool_call=call, bindings={"case_names": ["airfoil_mesh_0042"]})
    step = call["tool"] if isinstance(call["tool"], str) else "execute"
    assert engine.execute() == integrity(
        "wf-1",
        step,
        [],
        {
            "message": f"The stored record of this workflow cannot be read: {fault}. Nothing was run, and the "
            "state file "
            "was left as it was. A new `verify_workflow` build of the request replaces this workflow."
        },
    )
    assert record["status"] == "active" and record["pause_reason"] == "batch_submitted"
    assert not (work_dir / "agent_state.json").exists()


@pytest.mark.parametrize("budget", ["soon", [30], object()])
def test_a_budget_that_is_no_number_changes_nothing(engine, budget):
    record = activate(engine)
    with pytest.raises((ValueError, TypeError)):
        engine.execute(budget)
    assert record["pause_reason"] == "batch_submitted"


def test_no_workflow_answers_before_the_budget_is_read(engine):
    assert engine.execute("soon")["status"] == "workflow_step_error"
    with pytest.raises(TypeError):
        engine.execute(1, 2)


@pytest.mark.usefixtures("native_runs")
def test_every_monitor_gets_the_time_left(engine, orv, monkeypatch):
    given = []
    original = RecordingOrvane.monitor_run

    def monitor_run(agent, skill, case_names, wait, timeout):
        given.append((wait, timeout))
        return original(orv, agent, skill, case_names, wait, timeout)

    monkeypatch.setattr(orv, "monitor_run", monitor_run)
    build_request(engine, orv, "single run")
    started = time.monotonic()
    assert engine.execute()["pause_reason"] == "completed"
    first_pass = time.monotonic() - started
    build_request(engine, orv, "three cases")
    names = engine.execute(30)["cases"]
    wait_for_runs(orv.work_dir, [case["case_name"] for case in names])
    started = time.monotonic()
    engine.execute(5)
    (first_wait, first), (second_wait, second) = given
    # Without a budget of its own the pass has the module's.
    budget = travenor_module.EXECUTOR_DEADLINE_SECONDS
    assert first_wait is True and budget - first_pass < first <= budget
    # A snapshot monitor is handed the time left too, and ignores it.
    assert second_wait is False and 5 - (time.monotonic() - started) < second <= 5


def test_dispatch(engine, orv):
    assert engine._dispatch("get_post_context", {"agent": "airfoil", "skill": MESH}, 0) == orv.get_post_context(
        "airfoil", MESH
    )
    with pytest.raises(ValueError, match=r"^Unsupported workflow step `review_analyze`\.$"):
        engine._dispatch("review_analyze", {"agent": "airfoil", "skill": MESH}, 0)
    with pytest.raises(KeyError, match="case_names"):
        engine._dispatch("run", {"agent": "airfoil", "skill": MESH}, 0)
    with pytest.raises(KeyError, match="skill"):
        engine._dispatch("get_post_context", {"agent": "airfoil"}, 0)
    with pytest.raises(TypeError, match=r"^Argument 'arguments' has incorrect type \(expected dict, got NoneType\)$"):
        engine._dispatch("run", None, 0)
    with pytest.raises(TypeError, match=r"^Argument 'deadline' has incorrect type \(expected float, got str\)$"):
        engine._dispatch("get_post_context", {"agent": "airfoil", "skill": MESH}, "soon")


def test_re_check_of_one_step(engine, orv):
    # The post-context step is never re-checked, whoever it names.
    assert engine._step_integrity_error("get_post_context", {"agent": "nobody"}) is None
    # The metadata-read gates are off: nothing was read in this process.
    assert (
        engine._step_integrity_error("set_skill_inputs", {"agent": "airfoil", "skill": MESH, "cases": [{"inputs": {}}]})
        is None
    )
    update = {
        "agent": "airfoil",
        "skill": MESH,
        "cases": [{"case_name": "airfoil_mesh_0007", "updates": {"growth_rate": 1.1}}],
    }
    assert engine._step_integrity_error("set_skill_advanced_parameters", update) == orv.validate_inputs(
        "set_skill_advanced_parameters", "airfoil", MESH, update["cases"]
    )
    with pytest.raises(KeyError, match="cases"):
        engine._step_integrity_error("set_skill_advanced_parameters", {"agent": "airfoil", "skill": MESH})
    with pytest.raises(TypeError, match=r"^Argument 'tool_name' has incorrect type \(expected str, got NoneType\)$"):
        engine._step_integrity_error(None, {})


# -- a run step that a stopped server launched already ---------------------------

LAUNCHED_NOTE = (
    "The run was launched already, by a server that stopped or beside this workflow; it is not launched a second time."
)


def restarted(work_dir):
    return travenor_module.Travenor(RecordingOrvane(str(work_dir)), str(work_dir))


@pytest.mark.usefixtures("native_runs")
@pytest.mark.parametrize("name", ["single run", "three cases"])
def test_a_launched_run_is_not_launched_again(engine, orv, work_dir, name):
    build_request(engine, orv, name)
    step_by_hand(engine, orv)
    names = engine._active_workflow()["bindings"]["case_names"]
    run_call = engine._active_workflow()["expected_tool_call"]
    orv.run(**run_call["arguments"])  # launched; the server stops before the cursor moves

    fresh = restarted(work_dir)
    report = fresh.execute(30)
    assert report["steps_completed"][0] == "run"
    assert [case["run"]["note"] for case in report["cases"]] == [LAUNCHED_NOTE] * len(names)
    if report["pause_reason"] == "batch_submitted":
        wait_for_runs(work_dir, names)
        report = fresh.execute()
    assert report["pause_reason"] == "completed"
    assert [launches(work_dir, case) for case in names] == [1] * len(names)


@pytest.mark.usefixtures("native_runs")
def test_a_batch_staged_but_never_launched_is_launched(engine, orv, work_dir):
    build_request(engine, orv, "three cases")
    step_by_hand(engine, orv)
    names = engine._active_workflow()["bindings"]["case_names"]
    skill_obj = orv.agents["airfoil"].get_skill(MESH)
    for case_name in names:  # staged one by one; the server stops before the batch starts
        orv._run_one_case("airfoil", MESH, skill_obj, case_name, False)

    report = restarted(work_dir).execute()
    assert report["pause_reason"] == "batch_submitted"
    assert [case["run"]["status"] for case in report["cases"]] == ["staged"] * 3
    assert LAUNCHED_NOTE not in json.dumps(report)
    wait_for_runs(work_dir, names)
    assert [launches(work_dir, case) for case in names] == [1] * 3


@pytest.mark.usefixtures("native_runs")
@pytest.mark.parametrize("recorded", [{"status": "fail", "note": "could not start"}, {"commands": ["Allrun.sh"]}])
def test_a_launch_the_trail_does_not_hold_is_made(engine, orv, work_dir, recorded):
    """A run that failed to start, or whose launcher stopped before Orvane
    recorded the start, is started by the resumed step."""
    build_request(engine, orv, "single run")
    step_by_hand(engine, orv)
    [case_name] = engine._active_workflow()["bindings"]["case_names"]
    audit = read_audit(work_dir)
    audit["cases"][case_name]["phases"]["run"] = recorded
    (work_dir / "agent_workflow.json").write_text(json.dumps(audit, indent=2))

    report = restarted(work_dir).execute(30)
    assert report["pause_reason"] == "completed" and report["steps_completed"][0] == "run"
    assert report["cases"][0]["run"]["status"] == "running" and launches(work_dir, case_name) == 1


@pytest.mark.usefixtures("native_runs")
def test_a_resume_in_the_second_of_a_stopped_launch_still_launches(engine, orv, work_dir):
    """A launch stopped after it wrote its batch folder left that second's
    name taken; a resume in the same second (here: or the next) launches the
    batch under a later one."""
    build_request(engine, orv, "three cases")
    step_by_hand(engine, orv)
    names = engine._active_workflow()["bindings"]["case_names"]
    skill_obj = orv.agents["airfoil"].get_skill(MESH)
    for case_name in names:
        orv._run_one_case("airfoil", MESH, skill_obj, case_name, False)
    now = datetime.now(UTC)
    for seconds in (0, 1):
        stamp = (now + timedelta(seconds=seconds)).strftime("%Y%m%dT%H%M%SZ")
        left = work_dir / "_run_batches" / f"airfoil_generate_cfd_mesh_{stamp}"
        left.mkdir(parents=True)
        (left / "Allrun.sh").write_text("#!/bin/bash\n")

    report = restarted(work_dir).execute()
    assert report["pause_reason"] == "batch_submitted", report
    wait_for_runs(work_dir, names)
    assert [launches(work_dir, case) for case in names] == [1] * 3
