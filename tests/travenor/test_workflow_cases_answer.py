"""A refusal of another request than the active workflow's own steps never
names a lifecycle call on a case that workflow configured and has not
finished: it says whose case it is and names the workflow's own next call."""

from __future__ import annotations

import copy

import pytest

from tests.travenor.helpers import MESH, workflow_record

CFD = "run-cfd-simulation"
BOUND = ["airfoil_mesh_0003", "airfoil_mesh_0004"]
RUN_STEP = {"tool": "run", "arguments": {"agent": "airfoil", "skill": MESH, "case_names": BOUND}}


def activate(engine, **changes):
    changes = {"bindings": {"case_names": BOUND}, **changes}
    record = workflow_record(
        "wf-sweep", scenario="single-skill-multi-run", expected_tool_call=copy.deepcopy(RUN_STEP), **changes
    )
    engine.workflows["wf-sweep"] = record
    engine.active_workflow_id = "wf-sweep"
    return record


def refusal(tool, arguments, status="workflow_order_error"):
    return {
        "status": status,
        "error_scope": "case_names",
        "message": "Cannot call `analyze` for case `x`.",
        "required_action": "Call the named tool.",
        "next_tool_call": {"tool": tool, "arguments": arguments},
    }


def belongs(names):
    quoted = ", ".join(f"`{name}`" for name in names)
    return (
        f"Case(s) {quoted} belong to the active scenario workflow `wf-sweep`, which has not finished them; they "
        "take lifecycle calls only as its steps. Make EXACTLY the tool call in `next_tool_call`, that "
        "workflow's own next step, and retry this request once the workflow has finished them."
    )


@pytest.mark.parametrize(
    ("tool", "arguments", "named"),
    [
        (
            "run",
            {"agent": "airfoil", "skill": MESH, "case_names": ["airfoil_mesh_0001", BOUND[1], BOUND[1]]},
            [BOUND[1]],
        ),
        ("monitor_run", {"agent": "airfoil", "skill": MESH, "case_names": BOUND, "wait": True}, BOUND),
        (
            "set_skill_inputs",
            {"agent": "airfoil", "skill": CFD, "cases": [{"inputs": {}, "prereq_case_name": BOUND[0]}]},
            [BOUND[0]],
        ),
        (
            "set_skill_advanced_parameters",
            {"agent": "airfoil", "skill": MESH, "cases": [{"case_name": BOUND[1], "updates": {}}]},
            [BOUND[1]],
        ),
    ],
    ids=["run", "monitor_run", "set_skill_inputs", "set_skill_advanced_parameters"],
)
def test_a_lifecycle_call_on_the_workflows_cases_gives_way_to_its_own_next_call(engine, tool, arguments, named):
    record = activate(engine)
    answer = engine._workflow_cases_answer(refusal(tool, arguments))
    assert answer == {**refusal(tool, arguments), "required_action": belongs(named), "next_tool_call": RUN_STEP}
    # The caller's own copy: changing it leaves the stored call alone.
    answer["next_tool_call"]["arguments"]["case_names"].append("changed")
    assert record["expected_tool_call"] == RUN_STEP


def other_case(engine):
    activate(engine)
    return refusal("run", {"agent": "airfoil", "skill": MESH, "case_names": ["airfoil_mesh_0001"]})


def a_failed_case(engine):
    activate(engine, failed_cases=[BOUND[0]])
    return refusal("monitor_run", {"agent": "airfoil", "skill": MESH, "case_names": [BOUND[0]]})


def a_phase_moved_past(engine):
    activate(engine, phase="main", bindings={"prereq_case_names": BOUND})
    return refusal("run", {"agent": "airfoil", "skill": MESH, "case_names": BOUND})


def no_active_workflow(engine):
    activate(engine)
    engine.active_workflow_id = None
    return refusal("run", {"agent": "airfoil", "skill": MESH, "case_names": BOUND})


def a_read_named(engine):
    activate(engine)
    return refusal("get_skill_input_info", {"agent": "airfoil", "skill": MESH, "case_names": BOUND})


def no_refusal(engine):
    activate(engine)
    return refusal("run", {"agent": "airfoil", "skill": MESH, "case_names": BOUND}, status="workflow_built")


UNCHANGED = [other_case, a_failed_case, a_phase_moved_past, no_active_workflow, a_read_named, no_refusal]


@pytest.mark.parametrize("reach", UNCHANGED, ids=[row.__name__ for row in UNCHANGED])
def test_any_other_answer_is_left_as_it_is(engine, reach):
    answer = reach(engine)
    expected = copy.deepcopy(answer)
    assert engine._workflow_cases_answer(answer) == expected


@pytest.mark.parametrize(
    "answer",
    [
        None,
        "text",
        {"status": "workflow_order_error", "next_tool_call": "run"},
        {"status": "workflow_order_error", "next_tool_call": {"tool": "run"}},
    ],
)
def test_answers_of_other_shapes_pass_through(engine, answer):
    activate(engine)
    assert engine._workflow_cases_answer(answer) == answer
