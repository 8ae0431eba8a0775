"""The reports that end an execute pass and the per-case results they
gather."""

from __future__ import annotations

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import (
    BATCH_GIVEN_UP_NOTE,
    BATCH_NOT_HANDED_OVER_NOTE,
    LOST_LAUNCH_NOTE,
    LOST_NOTE,
    MESH,
    engine_state,
    lost_block,
    recovery_instruction,
    saved_state,
    workflow_record,
)

CFD = "run-cfd-simulation"
FIRST_TEN = [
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


def block(phase, status):
    return {"phase": phase, "status": status, "note": f"{phase} {status}"}


def test_merge_keeps_the_phase_blocks_in_first_arrival_order(engine):
    results = {}
    engine._merge_case_results(
        results,
        {
            "agent": "a",
            "skill": "s",
            "cases": [
                {"case_name": "c1", "prereq_skill": None, "prereq_case_name": None, "inputs": {"naca": "0012"}},
                {"case_name": "c2", "inputs": {}},
            ],
        },
    )
    assert results == {"c1": {"case_name": "c1"}, "c2": {"case_name": "c2"}}
    engine._merge_case_results(
        results, {"cases": [{"case_name": "c1", "updated_parameters": {"x": 1}}], "batch_name": "b", "note": "n"}
    )
    engine._merge_case_results(
        results,
        {
            "cases": [
                {"case_name": "c2", "run": block("run", "staged")},
                {"case_name": "c1", "run": block("run", "staged")},
            ]
        },
    )
    engine._merge_case_results(
        results, {"cases": [{"case_name": "c1", "monitor_run": block("monitor_run", "timeout")}]}
    )
    engine._merge_case_results(
        results,
        {
            "cases": [
                {"case_name": "c1", "review_analyze": block("review", "pass")},
                {"case_name": "c1", "monitor_run": block("monitor_run", "pass")},
            ]
        },
    )
    # A later block replaces the earlier one where it stands.
    assert list(results) == ["c1", "c2"]
    assert list(results["c1"]) == ["case_name", "run", "monitor_run", "review_analyze"]
    assert results["c1"]["monitor_run"]["status"] == "pass"
    assert results["c2"] == {"case_name": "c2", "run": block("run", "staged")}


@pytest.mark.parametrize(
    "result",
    [
        {"status": "instructions", "postcontext": "text"},
        {
            "cases": [
                "c1",
                None,
                3,
                {"run": block("run", "running")},
                {"case_name": None, "run": block("run", "running")},
            ]
        },
    ],
)
def test_merge_skips_what_is_no_case_entry(engine, result):
    results = {"c0": {"case_name": "c0"}}
    engine._merge_case_results(results, result)
    assert results == {"c0": {"case_name": "c0"}}


def report_of(engine, record, steps=("run",), postcontext=None):
    return engine._execution_report(record, list(steps), {"c1": {"case_name": "c1"}}, postcontext, "note")


@pytest.mark.parametrize(
    ("pause_reason", "effective", "extra"),
    [
        (None, "completed", []),
        ("", "completed", []),
        ("completed", "completed", []),
        ("batch_submitted", "batch_submitted", ["resume_tool_call"]),
        ("monitor_timeout", "monitor_timeout", ["resume_tool_call"]),
    ],
)
def test_report_layouts(engine, pause_reason, effective, extra):
    record = workflow_record("wf-1", pause_reason=pause_reason)
    report = report_of(engine, record)
    assert list(report) == FIRST_TEN + extra
    assert report | {"resume_tool_call": None} == {
        "status": "workflow_executed",
        "workflow_id": "wf-1",
        "scenario": "single-skill-single-run",
        "agent": "airfoil",
        "skill": MESH,
        "pause_reason": effective,
        "steps_completed": ["run"],
        "cases": [{"case_name": "c1"}],
        "step_note": "note",
        "instruction": travenor_module.PAUSE_INSTRUCTIONS[effective],
        "resume_tool_call": None,
    }
    if extra:
        assert report["resume_tool_call"] == {"tool": "resume_workflow", "arguments": {}}


@pytest.mark.parametrize(("attempt", "text"), [(None, "1 of 5"), (1, "1 of 5"), (3, "3 of 5"), (5, "5 of 5")])
def test_recovery_report_counts_the_attempt(engine, attempt, text):
    record = workflow_record("wf-1", pause_reason="recovery_required", failed_cases=["c1"])
    if attempt is None:
        del record["recovery_attempt"], record["failed_cases"]
    else:
        record["recovery_attempt"] = attempt
    report = report_of(engine, record)
    assert list(report) == FIRST_TEN + ["postcontext", "failed_cases", "recovery_attempt"]
    assert report["recovery_attempt"] == text
    assert report["failed_cases"] == ([] if attempt is None else ["c1"])
    # The report's list is its own.
    report["failed_cases"].append("x")
    assert record.get("failed_cases") == (None if attempt is None else ["c1"])


def monitored(status, note, **blocks):
    return {"monitor_run": {"phase": "monitor_run", "status": status, "note": note}} | blocks


def lost(note, **blocks):
    return {"monitor_run": lost_block(note)} | blocks


@pytest.mark.parametrize(
    ("seen", "lost"),
    [
        # Named in the order of the failed cases, not of the pass.
        ({"c2": lost(LOST_NOTE), "c1": lost(LOST_LAUNCH_NOTE)}, ["c1", "c2"]),
        ({"c1": lost(BATCH_NOT_HANDED_OVER_NOTE), "c2": lost(BATCH_GIVEN_UP_NOTE)}, ["c1", "c2"]),
        ({"c1": monitored("fail", "Run failed: result.json was not written"), "c2": lost(LOST_NOTE)}, ["c2"]),
        # Told by the code, never by the prose: a skill's own note that reads
        # like a lost run's is a failure like any other.
        ({"c1": monitored("fail", LOST_NOTE), "c2": monitored("fail", LOST_LAUNCH_NOTE)}, []),
        # A run that failed, an analysis that failed, a case the pass did not see.
        (
            {
                "c1": monitored("fail", "Run failed: result.json was not written"),
                "c2": monitored("pass", "ok", review_analyze=block("review", "fail")),
            },
            [],
        ),
        ({"c2": monitored("fail", "Run failed")}, []),
    ],
    ids=["all lost", "batches lost", "some lost", "lost by note only", "none lost", "not seen"],
)
def test_recovery_instruction_names_the_lost_cases(engine, seen, lost):
    record = workflow_record("wf-1", pause_reason="recovery_required", failed_cases=["c1", "c2"])
    results = {name: {"case_name": name} | blocks for name, blocks in seen.items()}
    report = engine._execution_report(record, ["monitor_run"], results, None, "note")
    assert list(report) == FIRST_TEN + ["postcontext", "failed_cases", "recovery_attempt"]
    assert report["instruction"] == recovery_instruction(lost)
    assert report["failed_cases"] == ["c1", "c2"]


@pytest.fixture
def fetched(orv, monkeypatch):
    """The post-context fetches the report makes, by skill."""
    calls = []
    original = type(orv).get_post_context
    monkeypatch.setattr(
        orv, "get_post_context", lambda agent, skill: calls.append(skill) or original(orv, agent, skill)
    )
    return calls


def test_recovery_uses_the_pass_s_own_post_context_step(engine, orv, fetched):
    record = workflow_record("wf-1", pause_reason="recovery_required")
    report = report_of(engine, record, steps=["analyze", "get_post_context"], postcontext="read this step")
    assert report["postcontext"] == "read this step" and fetched == []


@pytest.mark.parametrize(
    ("phase", "steps", "skill"),
    [
        ("main", ["monitor_run"], CFD),
        ("prereq", ["monitor_run"], MESH),
        # A text captured before the workflow moved on to its main phase is not used.
        ("main", ["get_post_context", "set_skill_inputs", "run", "monitor_run"], CFD),
    ],
)
def test_recovery_fetches_the_failing_phase_s_post_context(engine, orv, fetched, phase, steps, skill):
    record = workflow_record(
        "wf-1",
        scenario="single-skill-with-prereq-single-run",
        skill=CFD,
        prereq_skill=MESH,
        phase=phase,
        pause_reason="recovery_required",
    )
    report = report_of(engine, record, steps=steps, postcontext="the mesh's text")
    assert fetched == [skill] and report["postcontext"] == orv.get_post_context("airfoil", skill)["postcontext"]


def test_a_report_is_never_lost_to_its_post_context(engine, orv, monkeypatch):
    record = workflow_record("wf-1", agent="airfoil", pause_reason="recovery_required")

    def broken(agent, skill):
        raise RuntimeError("asset package gone")

    monkeypatch.setattr(orv, "get_post_context", broken)
    report = report_of(engine, record)
    assert report["postcontext"] is None and report["recovery_attempt"] == "1 of 5"
    # An answer without the text gives none; an interrupt is no fetch failure.
    monkeypatch.setattr(orv, "get_post_context", lambda agent, skill: {"status": "skipped"})
    assert report_of(engine, record)["postcontext"] is None

    def interrupted(agent, skill):
        raise KeyboardInterrupt

    monkeypatch.setattr(orv, "get_post_context", interrupted)
    with pytest.raises(KeyboardInterrupt):
        report_of(engine, record)


def test_unknown_pause_reason_or_missing_member_fails(engine):
    with pytest.raises(KeyError):
        report_of(engine, workflow_record("wf-1", pause_reason="paused"))
    record = workflow_record("wf-1")
    del record["scenario"]
    with pytest.raises(KeyError):
        report_of(engine, record)


def test_integrity_report_fails_and_saves_the_workflow(engine, work_dir):
    record = workflow_record("wf-1", pause_reason=None)
    engine.workflows["wf-1"] = record
    engine.active_workflow_id = "wf-1"
    detail = {"status": "prerequisite_not_ready", "message": "m"}
    report = engine._integrity_report(record, "set_skill_inputs", ["run"], detail)
    assert report == {
        "status": "workflow_internal_error",
        "workflow_id": "wf-1",
        "failed_step": "set_skill_inputs",
        "steps_completed": ["run"],
        "detail": detail,
        "message": "Workflow `wf-1` could not complete step `set_skill_inputs`.",
        "required_action": "STOP and report this failure and its `detail` to the user. Do NOT retry the same "
        "workflow; this is a server-side problem, not a payload mistake.",
    }
    assert report["detail"] is detail
    assert (record["status"], record["pause_reason"], engine.active_workflow_id) == ("failed", None, None)
    assert saved_state(work_dir) == engine_state(engine)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda e: e._merge_case_results([], {}),
            "Argument 'results_by_case' has incorrect type (expected dict, got list)",
        ),
        (
            lambda e: e._execution_report({}, (), {}, None, ""),
            "Argument 'steps' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda e: e._execution_report({}, [], {}, None, None),
            "Argument 'step_note' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda e: e._integrity_report({}, "run", [], None),
            "Argument 'detail' has incorrect type (expected dict, got NoneType)",
        ),
    ],
)
def test_argument_types(engine, call, message):
    with pytest.raises(TypeError) as raised:
        call(engine)
    assert str(raised.value) == message
