"""The step gate of the hand-driven path and the one same-call rule: a gated
tool is admitted only as exactly the active workflow's expected call; the
gate only reads."""

from __future__ import annotations

import json

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import workflow_record

EXPECTED_RUN = {
    "tool": "monitor_run",
    "arguments": {
        "agent": "airfoil",
        "skill": "generate-cfd-mesh",
        "case_names": ["airfoil_mesh_0000", "airfoil_mesh_0001"],
        "wait": False,
        "options": {"depth": None, "scale": 2},
    },
}
MISMATCH_ACTION = (
    "If you are still working on the SAME user request, make EXACTLY the tool call in `expected_tool_call` without "
    "changing the tool name or any argument value. If the user has made a NEW request, ignore `expected_tool_call` "
    "entirely and start that request from step 1 in `must_call_first`; calling `verify_workflow` for the new request "
    "replaces this workflow."
)
NO_WORKFLOW_ACTION = (
    "Restart this request from step 1 in `must_call_first`: select the ONE scenario whose `when_to_use` matches the "
    "user's request, call `verify_workflow`, review its return, then call `run_workflow`. If no scenario matches the "
    "request, STOP and tell the user this request is not supported yet; NEVER sequence these lifecycle tools "
    "yourself."
)


@pytest.fixture
def engine(work_dir):
    engine = travenor_module.Travenor(object(), str(work_dir))
    engine.workflows["wf-1"] = workflow_record(
        "wf-1",
        expected_tool_call=json.loads(json.dumps(EXPECTED_RUN)),
        bindings={"case_names": EXPECTED_RUN["arguments"]["case_names"]},
    )
    engine.active_workflow_id = "wf-1"
    return engine


def no_workflow(tool):
    return {
        "status": "workflow_step_error",
        "error_scope": "scenario",
        "message": f"`{tool}` can only be called as a step of an active scenario workflow, but no scenario "
        "workflow is active.",
        "required_action": NO_WORKFLOW_ACTION,
    }


def mismatch(tool):
    return {
        "status": "workflow_step_error",
        "workflow_id": "wf-1",
        "message": f"Scenario workflow `wf-1` is active and requires one exact next tool call, but `{tool}` was "
        "called with a different tool name or different arguments.",
        "required_action": MISMATCH_ACTION,
        "expected_tool_call": EXPECTED_RUN,
    }


def arguments(**changes):
    given = json.loads(json.dumps(EXPECTED_RUN["arguments"]))
    for name, value in changes.items():
        if value is ...:
            del given[name]
        else:
            given[name] = value
    return given


@pytest.mark.parametrize(
    ("given", "admitted"),
    [
        (arguments(), True),
        # Member order never matters, at the top or inside a value.
        (dict(reversed(list(arguments().items()))), True),
        (arguments(options={"scale": 2, "depth": None}), True),
        # A top-level null equals a member left out; false, 0, "" and [] do not.
        (arguments(note=None), True),
        (arguments(note=False), False),
        (arguments(note=0), False),
        (arguments(note=""), False),
        (arguments(note=[]), False),
        # A member the expected call carries with a value cannot be left out.
        (arguments(wait=...), False),
        (arguments(wait=None), False),
        # Nested values compare exactly: a nested null stays, lists keep their order,
        # 2 and 2.0, a boolean and a number, "1" and 1 all differ.
        (arguments(options={"scale": 2}), False),
        (arguments(case_names=["airfoil_mesh_0001", "airfoil_mesh_0000"]), False),
        (arguments(options={"depth": None, "scale": 2.0}), False),
        (arguments(wait=0), False),
        (arguments(options={"depth": None, "scale": "2"}), False),
        (arguments(skill="Generate-cfd-mesh"), False),
    ],
)
def test_same_call_rule(engine, given, admitted):
    answer = engine.check_expected("monitor_run", given)
    assert answer == (None if admitted else mismatch("monitor_run"))


def test_the_right_arguments_under_another_tool_are_refused(engine):
    # The whole expected call comes back, nulls included, as the caller's own copy.
    answer = engine.check_expected("run", arguments())
    assert answer == mismatch("run") and list(answer) == list(mismatch("run"))
    answer["expected_tool_call"]["arguments"]["case_names"].clear()
    assert engine.workflows["wf-1"]["expected_tool_call"] == EXPECTED_RUN


@pytest.mark.parametrize("tool", ["get_post_context", "review_analyze", "verify_workflow", "Run"])
def test_tools_outside_the_gate_pass_with_or_without_a_workflow(engine, tool):
    assert engine.check_expected(tool, {"anything": 1}) is None
    engine.active_workflow_id = None
    assert engine.check_expected(tool, {}) is None


@pytest.mark.parametrize(
    "change",
    [
        lambda engine: setattr(engine, "active_workflow_id", None),
        lambda engine: engine.workflows["wf-1"].update(status="done"),
        lambda engine: engine.workflows["wf-1"].update(status="failed"),
        lambda engine: engine.workflows["wf-1"].update(status="aborted"),
        # A cursor without a call is no workflow to step through.
        lambda engine: engine.workflows["wf-1"].update(expected_tool_call=None),
        lambda engine: engine.workflows["wf-1"].pop("expected_tool_call"),
    ],
)
def test_no_workflow_refuses_every_gated_tool_even_the_last_expected(engine, change):
    change(engine)
    for tool in sorted(travenor_module.GATED_TOOLS):
        assert engine.check_expected(tool, arguments()) == no_workflow(tool)


def test_gate_changes_nothing_and_saves_nothing(engine, work_dir):
    before = json.dumps(engine.workflows)
    engine.check_expected("monitor_run", arguments())
    engine.check_expected("run", {})
    assert json.dumps(engine.workflows) == before and engine.active_workflow_id == "wf-1"
    assert not (work_dir / "agent_state.json").exists()


def test_expected_call_without_arguments_is_the_empty_dictionary(engine):
    engine.workflows["wf-1"]["expected_tool_call"] = {"tool": "run"}
    assert engine.check_expected("run", {}) is None
    assert engine.check_expected("run", {"case_names": None}) is None
    assert engine.check_expected("run", {"case_names": []}) == mismatch("run") | {"expected_tool_call": {"tool": "run"}}


def test_expected_arguments_that_are_no_dictionary_are_a_damaged_record(engine, work_dir):
    engine.workflows["wf-1"]["expected_tool_call"] = {"tool": "run", "arguments": ["case"]}
    answer = engine.check_expected("run", {})
    assert (answer["status"], answer["failed_step"]) == ("workflow_internal_error", "run")
    assert "`expected_tool_call.arguments` must be an object, not a list" in answer["detail"]["message"]
    assert engine.workflows["wf-1"]["status"] == "active" and not (work_dir / "agent_state.json").exists()


def test_normalised_text():
    engine = travenor_module.Travenor(object(), "/nonexistent")
    given = {
        "b": [2.0, 1e-05, float("nan"), float("inf")],
        "a": None,
        "c": {"z": None, "y": "\u00e9\U0001f600"},
        "e": True,
        "f": 10**20,
    }
    assert engine._normalize_arguments(given) == (
        '{"b": [2.0, 1e-05, NaN, Infinity], "c": {"y": "\\u00e9\\ud83d\\ude00", "z": null}, "e": true, '
        '"f": 100000000000000000000}'
    )
    # A value without a JSON form is written as the text of its text form; the dictionary is left unchanged.
    odd = {"when": object.__new__(type("Stamp", (), {"__str__": lambda self: "noon"}))}
    assert engine._normalize_arguments(odd) == '{"when": "noon"}'
    assert engine._normalize_arguments(given) == engine._normalize_arguments(dict(reversed(given.items())))
    assert "a" in given


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda e: e.check_expected(None, {}), "Argument 'tool_name' has incorrect type (expected str, got NoneType)"),
        (
            lambda e: e.check_expected("run", None),
            "Argument 'arguments' has incorrect type (expected dict, got NoneType)",
        ),
        (lambda e: e.check_expected("run", []), "Argument 'arguments' has incorrect type (expected dict, got list)"),
        (
            lambda e: e._normalize_arguments(None),
            "Argument 'arguments' has incorrect type (expected dict, got NoneType)",
        ),
        (lambda e: e._no_workflow_error(5), "Argument 'tool_name' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_types(engine, call, message):
    with pytest.raises(TypeError) as raised:
        call(engine)
    assert str(raised.value) == message


def test_no_workflow_response_names_any_tool(engine):
    assert engine._no_workflow_error("run_workflow") == no_workflow("run_workflow")
