"""A state file whose active record still loads but holds a field of another
kind than the engine stores: every operation that reads the record answers
with the engine's integrity report, which names the field, and leaves the
record and the state file as they were; no raw error escapes."""

from __future__ import annotations

import copy
import tempfile
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import brenvik.travenor as travenor_module
from tests.travenor.helpers import CFD, MESH, json_text, workflow_record

CASE = "airfoil_mesh_0042"
MISSING = object()


def prereq_close() -> dict:
    """A record whose next step is the prerequisite phase's post-context,
    which runs without any case on disk."""
    return workflow_record(
        "wf-damaged",
        scenario="single-skill-with-prereq-single-run",
        skill=CFD,
        prereq_skill=MESH,
        phase="prereq",
        payload={"prereq_cases": [{"inputs": {"naca": "2412"}}], "cases": [{"inputs": {"alpha_deg": 6.0}}]},
        bindings={"prereq_case_names": [CASE]},
        expected_tool_call={"tool": "get_post_context", "arguments": {"agent": "airfoil", "skill": MESH}},
        history=["set_skill_inputs", "run", "monitor_run", "analyze"],
    )


def waiting_run() -> dict:
    """A record whose next step is a run of a case that is not configured."""
    return workflow_record(
        "wf-damaged",
        bindings={"case_names": [CASE]},
        history=["set_skill_inputs"],
        expected_tool_call={"tool": "run", "arguments": {"agent": "airfoil", "skill": MESH, "case_names": [CASE]}},
    )


def reanalysis() -> dict:
    return workflow_record(
        "wf-damaged",
        scenario="reanalyze-completed-case",
        payload={"case_names": [CASE]},
        expected_tool_call={
            "tool": "analyze",
            "arguments": {"agent": "airfoil", "skill": MESH, "case_names": [CASE], "analysis_parameters": None},
        },
    )


RECORDS = {"prereq close": prereq_close, "waiting run": waiting_run, "re-analysis": reanalysis}


def damaged(record: dict, path: tuple, value) -> dict:
    record = copy.deepcopy(record)
    *parents, last = path
    holder = record
    for key in parents:
        holder = holder[key]
    if value is MISSING:
        holder.pop(last, None)
    else:
        holder[last] = value
    return record


def stored(work: Path, record: dict):
    """An engine over a state file holding `record` as the active workflow."""
    (work / "agent_state.json").write_text(
        json_text({"active_workflow_id": "wf-damaged", "workflows": {"wf-damaged": record}})
    )


def operations(engine, record):
    """Every operation that reads the active record, called as the host calls
    it with the stored call and the reviewed arguments."""
    call = record.get("expected_tool_call") if isinstance(record.get("expected_tool_call"), dict) else {}
    tool = call.get("tool") if isinstance(call.get("tool"), str) else "run"
    arguments = call.get("arguments") if isinstance(call.get("arguments"), dict) else {}
    result = {"agent": "airfoil", "skill": MESH, "cases": [{"case_name": CASE}], "postcontext": "text"}
    return {
        "execute": lambda: engine.execute(),
        "check_expected": lambda: engine.check_expected("run", arguments),
        "advance": lambda: engine.advance(tool, arguments, result),
        "validate_run_arguments": lambda: engine.validate_run_arguments(
            *(value if isinstance(value, str) else "" for value in map(record.get, ("scenario", "agent", "skill"))),
            record["payload"] if isinstance(record.get("payload"), dict) else {},
        ),
    }


def is_damage_report(answer) -> bool:
    return (
        isinstance(answer, dict)
        and answer.get("status") == "workflow_internal_error"
        and answer["detail"]["message"].startswith("The stored record of this workflow cannot be read: ")
    )


@pytest.mark.parametrize(
    ("path", "value", "fault"),
    [
        (("history",), "set_skill_inputs", "`history` must be a list, not a text"),
        (
            ("expected_tool_call", "tool"),
            "frobnicate",
            "`expected_tool_call.tool` must name a workflow step, not `frobnicate`",
        ),
        (
            ("expected_tool_call", "arguments"),
            ["airfoil", MESH],
            "`expected_tool_call.arguments` must be an object, not a list",
        ),
        (("failed_cases",), {CASE: "failed"}, "`failed_cases` must be a list of case names, not an object"),
        (("monitor_attempts",), "1", "`monitor_attempts` must be an integer, not a text"),
        (
            ("bindings", "prereq_case_names"),
            MISSING,
            "`bindings.prereq_case_names` must hold the case names configured in this phase, but holds none",
        ),
        (("payload", "cases"), [["alpha_deg", 6.0]], "`payload.cases` must be a list of case objects, not a list"),
        (("prereq_skill",), None, "`prereq_skill` must be a text, not null"),
        (("agent",), MISSING, "`agent` must be a text, not null"),
        # An older writer's NaN or infinity, which no save could hold.
        (
            ("payload", "cases"),
            [{"inputs": {"alpha_deg": 2.0, "reynolds": float("inf")}}],
            "`payload.cases[0].inputs.reynolds` must be a finite number, but received float: inf",
        ),
    ],
)
def test_a_damaged_field_is_answered_and_nothing_changes(orv, work_dir, path, value, fault):
    record = damaged(prereq_close(), path, value)
    stored(work_dir, record)
    before = (work_dir / "agent_state.json").read_bytes()
    engine = travenor_module.Travenor(orv, str(work_dir))
    loaded = copy.deepcopy(engine.workflows)

    answer = engine.execute()

    step = record["expected_tool_call"]["tool"]
    assert answer == {
        "status": "workflow_internal_error",
        "workflow_id": "wf-damaged",
        "failed_step": step,
        "steps_completed": [],
        "detail": {
            "message": f"The stored record of this workflow cannot be read: {fault}. Nothing was run, and "
            "the state file was left as it was. A new `verify_workflow` build of the request "
            "replaces this workflow."
        },
        "message": f"Workflow `wf-damaged` could not complete step `{step}`.",
        "required_action": "STOP and report this failure and its `detail` to the user. Do NOT retry the same "
        "workflow; this is a server-side problem, not a payload mistake.",
    }
    for name, operation in operations(engine, record).items():
        answer = operation()
        # advance has no answer of its own: the step is not taken.
        assert "workflow_step" not in answer if name == "advance" else is_damage_report(answer), name
    assert engine.workflows == loaded and engine.active_workflow_id == "wf-damaged"
    assert (work_dir / "agent_state.json").read_bytes() == before


scalars = st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=4)
json_values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=8,
)
FIELDS = [(key,) for key in workflow_record("x")] + [
    ("expected_tool_call", "tool"),
    ("expected_tool_call", "arguments"),
    ("payload", "cases"),
    ("payload", "prereq_cases"),
    ("bindings", "case_names"),
    ("bindings", "prereq_case_names"),
]
ARGUMENTS = ["agent", "skill", "case_names", "wait", "analysis_parameters"]


@given(
    name=st.sampled_from(sorted(RECORDS)),
    path=st.sampled_from(FIELDS) | st.sampled_from(ARGUMENTS).map(lambda key: ("expected_tool_call", "arguments", key)),
    value=json_values | st.just(MISSING),
    operation=st.sampled_from(["execute", "check_expected", "advance", "validate_run_arguments"]),
)
def test_no_damage_escapes_as_a_raw_error(orv, name, path, value, operation):
    record = RECORDS[name]()
    try:
        record = damaged(record, path, value)
    except (KeyError, TypeError):
        return  # the path does not exist in this record
    with tempfile.TemporaryDirectory() as directory:
        work = Path(directory)
        stored(work, record)
        before = (work / "agent_state.json").read_bytes()
        engine = travenor_module.Travenor(orv, str(work))
        loaded = copy.deepcopy(engine.workflows)

        answer = operations(engine, record)[operation]()

        assert answer is None or isinstance(answer, dict)
        if is_damage_report(answer):
            assert engine.workflows == loaded
            assert (work / "agent_state.json").read_bytes() == before
