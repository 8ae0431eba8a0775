"""Case and phase records in the audit file."""

from __future__ import annotations

import copy
import json
import os
import re
from datetime import UTC, datetime, timedelta

import pytest

from tests.helpers import make_skill, read_json

ISO_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00$")
CASE = "uav_mesh_0000"


@pytest.fixture
def skill(work_dir):
    obj = make_skill("mesh", prereq="geometry")
    obj.case_dir = str(work_dir / CASE)
    return obj


@pytest.fixture
def record(orv, skill):
    def do(phase, result, agent="uav", skill_name="mesh"):
        orv._record_workflow_phase(agent, skill_name, skill, phase, result)

    return do


def write_audit(path, cases):
    path.write_text(json.dumps({"cases": cases}, indent=2), encoding="utf-8")


def case_entry(path, name=CASE):
    return read_json(path)["cases"][name]


# -- _ensure_workflow_case ----------------------------------------------------


def test_ensure_creates_entry_with_a_copy_of_the_inputs(orv, work_dir, skill, audit_path):
    document = orv._load_workflow()
    inputs = {"span": 2.0, "nested": {"a": 1}}
    entry = orv._ensure_workflow_case(document, "uav", "mesh", skill, str(work_dir / CASE), inputs)
    assert entry is document["cases"][CASE]
    assert entry == {"agent": "uav", "skill": "mesh", "prereq_skill": "geometry", "inputs": inputs, "phases": {}}
    assert list(entry) == ["agent", "skill", "prereq_skill", "inputs", "phases"]
    inputs["span"] = 9.0
    assert entry["inputs"]["span"] == 2.0
    assert not audit_path.exists()


def test_ensure_refreshes_an_existing_entry_in_place(orv, work_dir, skill):
    document = {"cases": {"first": {}, CASE: {"custom": 1, "skill": "old", "inputs": {"x": 1}, "phases": ["run"]}}}
    entry = orv._ensure_workflow_case(document, "uav", "mesh", skill, str(work_dir / CASE))
    assert list(document["cases"]) == ["first", CASE]
    assert list(entry) == ["custom", "skill", "inputs", "phases", "agent", "prereq_skill"]
    assert entry == {
        "custom": 1,
        "skill": "mesh",
        "inputs": {"x": 1},
        "phases": ["run"],
        "agent": "uav",
        "prereq_skill": "geometry",
    }


def test_ensure_adds_missing_cases(orv, work_dir, skill):
    document = {"version": "1"}
    orv._ensure_workflow_case(document, "uav", "mesh", skill, str(work_dir / CASE))
    assert list(document) == ["version", "cases"]
    assert list(document["cases"]) == [CASE]


@pytest.mark.parametrize("document", [{"cases": []}, {"cases": None}, {"cases": {CASE: ["run"]}}])
def test_ensure_refuses_non_object_cases_and_entries(orv, work_dir, skill, document):
    before = copy.deepcopy(document)
    with pytest.raises(ValueError):
        orv._ensure_workflow_case(document, "uav", "mesh", skill, str(work_dir / CASE))
    assert document == before


@pytest.mark.parametrize(
    "args, message",
    [
        (({}, None, "mesh", "CASE"), "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        (({}, "uav", "mesh", b"CASE"), "Argument 'case_dir' has incorrect type (expected str, got bytes)"),
        (([], "uav", 3, "CASE"), "Argument 'workflow' has incorrect type (expected dict, got list)"),
    ],
)
def test_ensure_checks_argument_types(orv, skill, args, message):
    workflow, agent, skill_name, case_dir = args
    with pytest.raises(TypeError) as caught:
        orv._ensure_workflow_case(workflow, agent, skill_name, skill, case_dir)
    assert str(caught.value) == message


# -- _record_workflow_case ----------------------------------------------------


def test_record_case_creates_a_new_entry_last(orv, work_dir, skill, audit_path):
    write_audit(audit_path, {"older": {"agent": "x"}})
    inputs = {"naca": "2412", "chord": 1.0}
    orv._record_workflow_case("uav", "mesh", skill, str(work_dir / CASE), inputs)
    cases = read_json(audit_path)["cases"]
    assert list(cases) == ["older", CASE]
    assert cases[CASE] == {"agent": "uav", "skill": "mesh", "prereq_skill": "geometry", "inputs": inputs, "phases": {}}
    assert list(cases[CASE]) == ["agent", "skill", "prereq_skill", "inputs", "phases"]


def test_reconfiguring_a_case_name_replaces_its_entry_in_place(orv, work_dir, skill, audit_path):
    write_audit(
        audit_path,
        {
            "before": {"agent": "a"},
            CASE: {
                "phases": {"run": {"status": "running"}},
                "agent": "old",
                "changed_advanced_parameters": {"p": 1},
                "custom": True,
                "inputs": {"old": 1},
            },
            "after": {"agent": "b"},
        },
    )
    orv._record_workflow_case("uav", "mesh", skill, str(work_dir / CASE), {"new": 2})
    cases = read_json(audit_path)["cases"]
    assert list(cases) == ["before", CASE, "after"]
    assert list(cases[CASE].items()) == [
        ("agent", "uav"),
        ("skill", "mesh"),
        ("prereq_skill", "geometry"),
        ("inputs", {"new": 2}),
        ("phases", {}),
    ]
    assert cases["before"] == {"agent": "a"} and cases["after"] == {"agent": "b"}


def test_record_case_failing_before_the_save_leaves_the_file(orv, work_dir, audit_path):
    write_audit(audit_path, {CASE: {"agent": "old"}})
    before = audit_path.read_bytes()

    def broken():
        raise RuntimeError("prerequisite lookup failed")

    failing = make_skill("mesh", get_prereq_skill=lambda self: broken())
    with pytest.raises(RuntimeError, match="prerequisite lookup failed"):
        orv._record_workflow_case("uav", "mesh", failing, str(work_dir / CASE), {})
    assert audit_path.read_bytes() == before


# -- _record_workflow_phase ---------------------------------------------------


def test_phase_without_bound_case_is_a_no_op(orv, work_dir, audit_path):
    unbound = make_skill("mesh")
    orv._record_workflow_phase("uav", "mesh", unbound, "run", {"status": "running"})
    assert not audit_path.exists()
    write_audit(audit_path, {})
    before = audit_path.read_bytes()
    orv._record_workflow_phase("uav", "mesh", unbound, "run", {"status": "running"})
    assert audit_path.read_bytes() == before


def test_first_phase_of_an_unknown_case_creates_the_entry(record, audit_path):
    record("run", {"phase": "run", "status": "running", "note": "started"})
    entry = case_entry(audit_path)
    assert list(entry) == ["agent", "skill", "prereq_skill", "phases"]
    assert list(entry["phases"]["run"]) == ["status", "last_recorded_at", "note", "launch"]
    assert entry["phases"]["run"]["status"] == "running"
    assert entry["phases"]["run"]["note"] == "started"


@pytest.mark.parametrize(
    "result, status",
    [
        ({"status": "fail", "note": "monitor failed", "progress": {"status": "running"}}, "fail"),
        ({"status": "warning", "progress": {"status": "pass"}}, "warning"),
        ({"run": {"status": "staged", "note": "x"}}, "staged"),
        ({"status": None, "progress": {"status": "running"}}, "running"),
        ({"a": {"x": 1}, "b": {"status": "submitted"}, "c": {"status": "fail"}}, "submitted"),
        ({"a": {"status": None}, "b": {"status": "fail"}}, "pass"),
        ({"agent": {"status": "fail"}, "case_name": {"status": "fail"}}, "pass"),
        ({}, "pass"),
        ({"status": None}, "pass"),
        ({"status": "timeout"}, "timeout"),
    ],
    ids=[
        "top-level-fail-wins-over-progress",
        "top-level-warning-wins",
        "nested-case-entry",
        "null-top-level-uses-nested",
        "first-nested-status",
        "first-nested-status-null",
        "removed-keys-do-not-count",
        "empty",
        "null",
        "plain",
    ],
)
def test_recorded_status_choice(record, audit_path, result, status):
    given = copy.deepcopy(result)
    record("monitor_run", result)
    assert case_entry(audit_path)["phases"]["monitor_run"]["status"] == status
    assert result == given  # the caller's return is never changed


def test_last_recorded_at_is_an_iso_utc_timestamp(record, audit_path):
    before = datetime.now(UTC)
    record("analyze", {"status": "pass"})
    after = datetime.now(UTC)
    stamp = case_entry(audit_path)["phases"]["analyze"]["last_recorded_at"]
    assert ISO_UTC.match(stamp), stamp
    moment = datetime.fromisoformat(stamp)
    assert before - timedelta(seconds=1) <= moment <= after + timedelta(seconds=1)


def test_set_skill_inputs_phase_keeps_only_the_status(record, audit_path):
    write_audit(
        audit_path,
        {
            CASE: {
                "phases": {
                    "set_skill_inputs": {
                        "commands": ["Allrun.sh"],
                        "note": "kept",
                        "latest_return": {"x": 1},
                        "return_history": [1],
                        "custom": 5,
                    }
                }
            }
        },
    )
    record("set_skill_inputs", {"case_name": CASE, "prereq_skill": None, "prereq_case_name": None, "note": "new"})
    phase = case_entry(audit_path)["phases"]["set_skill_inputs"]
    assert list(phase) == ["note", "custom", "status", "last_recorded_at"]
    assert phase["note"] == "kept" and phase["custom"] == 5 and phase["status"] == "pass"


def test_review_phase_stores_the_sanitised_return(record, work_dir, audit_path):
    write_audit(
        audit_path,
        {
            CASE: {
                "phases": {"review_analyze": {"note": "own", "commands": ["x"], "return_history": [], "status": "old"}}
            }
        },
    )
    metrics = {"cl": 0.5, "chord": 2.0}
    record(
        "review_analyze",
        {
            "agent": "uav",
            "skill": "mesh",
            "case_name": CASE,
            "phase": "review_analyze",
            "status": "warning",
            "note": f"Lift in {work_dir / CASE}/results/forces.json",
            "metrics": metrics,
        },
    )
    phase = case_entry(audit_path)["phases"]["review_analyze"]
    assert list(phase) == ["note", "status", "last_recorded_at", "latest_return"]
    assert phase["note"] == "own" and phase["status"] == "warning"
    assert phase["latest_return"] == {"note": f"Lift in {CASE}/results/forces.json", "metrics": metrics}


def test_review_return_with_only_a_status_leaves_no_latest_return(record, audit_path):
    write_audit(audit_path, {CASE: {"phases": {"review_run": {"latest_return": {"note": "old"}}}}})
    record("review_run", {"phase": "review_run", "status": "pass", "case_name": CASE})
    phase = case_entry(audit_path)["phases"]["review_run"]
    assert "latest_return" not in phase and phase["status"] == "pass"


@pytest.mark.parametrize("commands", [[], None, "", 0, False, {}])
def test_empty_commands_are_removed_at_the_next_recording(record, audit_path, commands):
    write_audit(
        audit_path, {CASE: {"phases": {"run": {"commands": commands, "latest_return": {}, "return_history": []}}}}
    )
    record("run", {"status": "running", "note": "n"})
    assert list(case_entry(audit_path)["phases"]["run"]) == ["status", "last_recorded_at", "note", "launch"]


def test_non_empty_commands_survive_every_recording(record, audit_path):
    write_audit(audit_path, {CASE: {"phases": {"run": {"commands": ["Allrun.sh"], "status": "staged"}}}})
    for status in ("staged", "running", "fail"):
        record("run", {"status": status})
    phase = case_entry(audit_path)["phases"]["run"]
    assert phase["commands"] == ["Allrun.sh"] and phase["status"] == "fail"


def test_commands_from_the_skill_launcher_survive(orv, record, skill, audit_path, work_dir, monkeypatch):
    from veldra_base import launch

    record("set_skill_inputs", {"case_name": CASE})
    monkeypatch.setenv("ORVANE_WORKFLOW_FILE", orv.workflow_file)
    assert launch.record_phase_commands(work_dir / CASE, "run", ["Allrun.sh"])
    record("run", {"status": "running", "note": "started"})
    phase = case_entry(audit_path)["phases"]["run"]
    assert phase["commands"] == ["Allrun.sh"] and phase["status"] == "running"
    assert not [p for p in os.listdir(work_dir) if ".corrupt-" in p]


def test_note_is_removed_when_a_later_return_has_none(record, audit_path):
    record("analyze", {"status": "fail", "note": "Analysis failed; see log_run.txt"})
    assert case_entry(audit_path)["phases"]["analyze"]["note"] == f"Analysis failed; see {CASE}/log_run.txt"
    record("analyze", {"status": "pass"})
    phase = case_entry(audit_path)["phases"]["analyze"]
    assert list(phase) == ["status", "last_recorded_at"] and phase["status"] == "pass"


@pytest.mark.parametrize("phases", [["run"], "text", None])
def test_non_object_phases_are_replaced(record, audit_path, phases):
    write_audit(audit_path, {CASE: {"phases": phases, "inputs": {"a": 1}}})
    record("monitor_run", {"status": "pass"})
    entry = case_entry(audit_path)
    assert list(entry["phases"]) == ["monitor_run"]
    assert entry["inputs"] == {"a": 1}


def test_non_object_phase_entry_is_replaced(record, audit_path):
    write_audit(audit_path, {CASE: {"phases": {"run": "broken", "analyze": {"status": "pass"}}}})
    record("run", {"status": "staged"})
    phases = case_entry(audit_path)["phases"]
    assert list(phases["run"]) == ["status", "last_recorded_at", "launch"]
    assert phases["analyze"] == {"status": "pass"}


def test_each_run_record_counts_a_launch_and_a_verdict_keeps_the_launch_it_is_about(record, audit_path):
    """The count lives in the audit file, under its lock: which verdict is
    about which launch never rests on the clocks that recorded them."""
    record("monitor_run", {"status": "timeout"})
    seen = []
    for phase, result in [
        ("run", {"status": "running"}),
        ("monitor_run", {"status": "pass"}),
        ("run", {"status": "staged"}),
        ("run", {"status": "fail"}),
        ("review_run", {"status": "pass"}),
        ("monitor_run", {"status": "fail"}),
    ]:
        record(phase, result)
        phases = case_entry(audit_path)["phases"]
        seen.append((phases["run"]["launch"], phases["monitor_run"]["launch"]))
    assert seen == [(1, 0), (1, 1), (2, 1), (3, 1), (3, 1), (3, 3)]
    assert "launch" not in case_entry(audit_path)["phases"]["review_run"]


def test_a_new_run_record_forgets_the_batch_of_the_last_launch(record, audit_path):
    write_audit(
        audit_path,
        {CASE: {"phases": {"run": {"status": "staged", "launch": 4, "batch_name": "uav_mesh_20260101T000000Z"}}}},
    )
    record("run", {"status": "running"})
    run = case_entry(audit_path)["phases"]["run"]
    assert (run["status"], run["launch"], "batch_name" in run) == ("running", 5, False)


def test_each_recording_refreshes_agent_skill_and_prerequisite(orv, skill, audit_path):
    orv._record_workflow_phase("uav", "mesh", skill, "run", {"status": "staged"})
    skill.prereq_skill = None
    orv._record_workflow_phase("aircraft", "mesh-v2", skill, "run", {"status": "running"})
    entry = case_entry(audit_path)
    assert (entry["agent"], entry["skill"], entry["prereq_skill"]) == ("aircraft", "mesh-v2", None)


@pytest.mark.parametrize("cases", [[], {CASE: "entry"}])
def test_phase_recording_refuses_broken_cases_and_leaves_the_file(record, audit_path, cases):
    audit_path.write_text(json.dumps({"cases": cases}), encoding="utf-8")
    before = audit_path.read_bytes()
    with pytest.raises(ValueError):
        record("run", {"status": "running"})
    assert audit_path.read_bytes() == before


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, "mesh", "run", {}), "Argument 'agent' has incorrect type (expected str, got NoneType)"),
        (("uav", "mesh", 1, {}), "Argument 'phase' has incorrect type (expected str, got int)"),
        (("uav", "mesh", "run", None), "Argument 'result' has incorrect type (expected dict, got NoneType)"),
        (
            ("uav", "mesh", "run", [("status", "pass")]),
            "Argument 'result' has incorrect type (expected dict, got list)",
        ),
    ],
)
@pytest.mark.parametrize("bound", [True, False], ids=["bound", "unbound"])
def test_phase_recording_checks_argument_types_first(orv, skill, audit_path, args, message, bound):
    if not bound:
        skill.case_dir = None
    agent, skill_name, phase, result = args
    with pytest.raises(TypeError) as caught:
        orv._record_workflow_phase(agent, skill_name, skill, phase, result)
    assert str(caught.value) == message
    assert not audit_path.exists()
