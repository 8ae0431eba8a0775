"""Readiness of a prerequisite case, derived from its recorded phases."""

from __future__ import annotations

import json

import pytest

CASE = "airfoil_mesh_0000"
EARLY = "2026-05-04T09:00:00+00:00"
LATE = "2026-05-04T09:00:00.000001+00:00"


def phase(status, at=EARLY):
    return {"status": status, "last_recorded_at": at}


def write_phases(path, phases):
    entry = {"agent": "airfoil", "skill": "generate-cfd-mesh", "inputs": {}, "phases": phases}
    path.write_text(json.dumps({"cases": {CASE: entry}}, indent=2), encoding="utf-8")


@pytest.mark.parametrize(
    "phases, state",
    [
        ({"set_skill_inputs": phase("pass")}, "configured_not_run"),
        ({}, "configured_not_run"),
        ({"run": phase("staged")}, "running"),
        ({"run": phase("submitted")}, "running"),
        ({"run": phase("running")}, "running"),
        ({"run": phase("fail")}, "configured_not_run"),
        ({"run": phase("Running")}, "configured_not_run"),
        ({"run": {"note": "no status"}}, "configured_not_run"),
        ({"run": phase(1)}, "configured_not_run"),
        ({"run": phase("running"), "monitor_run": phase("timeout", LATE)}, "running"),
        ({"run": phase("fail"), "monitor_run": phase("timeout", LATE)}, "running"),
        ({"monitor_run": phase("timeout")}, "running"),
        ({"run": phase("running"), "monitor_run": phase("pass", LATE)}, "ready"),
        ({"run": phase("running"), "monitor_run": phase("warning", LATE)}, "ready"),
        ({"run": phase("running"), "monitor_run": phase("fail", LATE)}, "failed"),
        ({"monitor_run": phase("pass")}, "ready"),
        ({"monitor_run": phase("PASS")}, "configured_not_run"),
        ({"run": phase("staged"), "monitor_run": phase("PASS", LATE)}, "running"),
        ({"monitor_run": {"last_recorded_at": EARLY}}, "configured_not_run"),
        # A run recorded after the monitor is a re-run: its status decides.
        ({"monitor_run": phase("pass"), "run": phase("running", LATE)}, "running"),
        ({"monitor_run": phase("fail"), "run": phase("running", LATE)}, "running"),
        ({"monitor_run": phase("warning"), "run": phase("staged", LATE)}, "running"),
        ({"monitor_run": phase("pass"), "run": phase("fail", LATE)}, "configured_not_run"),
        ({"monitor_run": phase("fail"), "run": phase("fail", LATE)}, "configured_not_run"),
        ({"monitor_run": phase("timeout"), "run": phase("fail", LATE)}, "configured_not_run"),
        # The phase order in the file does not matter, only the times.
        ({"monitor_run": phase("fail", LATE), "run": phase("running")}, "failed"),
        ({"monitor_run": phase("pass", "2026-05-04T10:00:00+00:00"), "run": phase("running", LATE)}, "ready"),
        # Recorded at the same instant: not a re-run.
        ({"run": phase("running"), "monitor_run": phase("pass")}, "ready"),
        # A malformed run entry cannot overturn a verdict.
        ({"run": "broken", "monitor_run": phase("pass")}, "ready"),
        ({"run": ["x"], "monitor_run": phase("fail")}, "failed"),
    ],
)
def test_state_table(orv, audit_path, phases, state):
    write_phases(audit_path, phases)
    before = audit_path.read_bytes()
    assert orv.get_prerequisite_case_state(CASE) == state
    assert audit_path.read_bytes() == before


def test_state_follows_recordings(orv, work_dir, audit_path):
    """The re-run rule through real recordings with real timestamps."""
    from tests.helpers import make_skill

    skill = make_skill("generate-cfd-mesh")
    skill.case_dir = str(work_dir / CASE)
    steps = [
        ("set_skill_inputs", {}, "configured_not_run"),
        ("run", {"status": "running"}, "running"),
        ("monitor_run", {"status": "fail", "progress": {"status": "running"}}, "failed"),
        ("run", {"status": "running"}, "running"),
        ("monitor_run", {"status": "pass"}, "ready"),
        ("run", {"status": "fail", "note": "launch failed"}, "configured_not_run"),
    ]
    for phase_name, result, state in steps:
        orv._record_workflow_phase("airfoil", "generate-cfd-mesh", skill, phase_name, result)
        assert orv.get_prerequisite_case_state(CASE) == state, (phase_name, result)


@pytest.mark.parametrize(
    "content, name",
    [
        (None, CASE),
        (b"{truncated", CASE),
        ({"cases": {CASE: {"phases": {"monitor_run": phase("pass")}}}}, "mesh_0000"),
        ({"cases": {CASE: {"phases": {"monitor_run": phase("pass")}}}}, "airfoil_mesh_0001"),
        ({"cases": {CASE: "entry"}}, CASE),
        ({"cases": {CASE: None}}, CASE),
        ({"cases": {CASE: {"phases": ["monitor_run"]}}}, CASE),
        ({"cases": {CASE: {"phases": "pass"}}}, CASE),
        ({"cases": {CASE: {"agent": "airfoil"}}}, CASE),
        ({"version": "0.1"}, CASE),
    ],
    ids=["no-file", "unparsable", "short-name", "unknown", "entry-text", "entry-null",
         "phases-array", "phases-text", "no-phases", "no-cases"],
)
def test_unknown_or_malformed_cases_read_as_configured_not_run(orv, audit_path, content, name):
    if isinstance(content, bytes):
        audit_path.write_bytes(content)
    elif content is not None:
        audit_path.write_text(json.dumps(content), encoding="utf-8")
    assert orv.get_prerequisite_case_state(name) == "configured_not_run"
    assert audit_path.exists() == (content is not None)


@pytest.mark.parametrize(
    "document",
    [
        {"cases": [CASE]},
        {"cases": {CASE: {"phases": {"monitor_run": "pass"}}}},
        {"cases": {CASE: {"phases": {"run": "running"}}}},
        {"cases": {CASE: {"phases": {"monitor_run": phase("timeout"), "run": ["running"]}}}},
    ],
    ids=["cases-array", "monitor-entry-text", "run-entry-text", "run-entry-array-after-timeout"],
)
def test_malformed_records_make_the_call_fail(orv, audit_path, document):
    audit_path.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises((ValueError, TypeError)):
        orv.get_prerequisite_case_state(CASE)


@pytest.mark.parametrize("bad, type_name", [(None, "NoneType"), (0, "int"), (["x"], "list")])
def test_case_name_must_be_text(orv, bad, type_name):
    with pytest.raises(TypeError) as caught:
        orv.get_prerequisite_case_state(bad)
    assert str(caught.value) == f"Argument 'prereq_case_name' has incorrect type (expected str, got {type_name})"
