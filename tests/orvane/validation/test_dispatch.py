"""validate_inputs for every tool it accepts, and the worked example of a
wrong case name answered with the cases really configured."""

from __future__ import annotations

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import make_skill
from tests.orvane.validation.helpers import AIRFOIL, CFD, MESH, assert_response_layout, configure

BOUNDS = {"chord": [0.5, 2.0], "alpha": [-2, 8]}


def test_lhs_request(orv):
    assert (
        orv.validate_inputs("generate_lhs_samples", "ignored", None, 5, "x", parameter_bounds=BOUNDS, n_samples=4)
        is None
    )
    answer = orv.validate_inputs("generate_lhs_samples", parameter_bounds=None)
    assert answer == {
        "status": "input_error",
        "error_scope": "parameter_bounds",
        "message": "Invalid `parameter_bounds`: `parameter_bounds` must be a non-empty dictionary.",
        "required_action": "Correct `parameter_bounds`, then call `generate_lhs_samples` again.",
    }
    assert orv.validate_inputs("generate_lhs_samples", parameter_bounds={"a": [1, 0]}, n_samples=0)["message"] == (
        "Invalid `parameter_bounds`: `parameter_bounds.a` must have an upper bound greater than its lower bound; "
        "`n_samples` must be an integer greater than zero."
    )


@pytest.fixture
def checked(install_agents, work_dir):
    """A pair whose skill records every input check it is asked for."""
    calls = []
    skill = make_skill(
        "survey",
        inputs={"height": {"type": "float", "default": 1.0}},
        check_inputs=lambda self, resolved: calls.append(resolved) or [],
    )
    install_agents(("uav", [skill]))
    return orvane_module.Orvane(str(work_dir)), calls


@pytest.mark.parametrize(
    ("cases", "scope", "message", "correct_format"),
    [
        ([], "cases", "Invalid `cases`: must be a non-empty list of case dictionaries.", {"cases": ["<dict>"]}),
        (
            [{"inputs": {}}, 3],
            "cases",
            "Invalid `cases`: case entries at indexes 1 must be dictionaries.",
            {"cases": ["<dict>"]},
        ),
        (
            [{"inputs": {"height": "tall"}, "height": 1}],
            "cases[]",
            "Invalid `cases[]`: `cases[0]` has skill inputs at the wrong level: `height`; place them inside the "
            "`inputs` dictionary.",
            {"inputs": "<dict>"},
        ),
    ],
)
def test_set_skill_inputs_envelope_answers_first(checked, cases, scope, message, correct_format):
    orv, calls = checked
    answer = orv.validate_inputs("set_skill_inputs", "uav", "survey", cases)
    assert answer == {
        "status": "input_error",
        "error_scope": scope,
        "message": message,
        "required_action": f"Correct `{scope}`, then call `set_skill_inputs` again.",
        "correct_format": correct_format,
    }
    assert_response_layout(answer)
    assert calls == []


def test_set_skill_inputs_case_check(checked):
    orv, calls = checked
    assert orv.validate_inputs("set_skill_inputs", agent="uav", skill="survey", cases=[{"inputs": {}}]) is None
    assert calls == [{"height": 1.0}]
    answer = orv.validate_inputs("set_skill_inputs", "uav", "survey", [{"inputs": {"height": "tall"}}])
    assert answer == {
        "status": "input_error",
        "error_scope": "cases[]",
        "message": "Invalid `cases[]`: `cases[0].inputs.height` must match the skill input type `float`, but "
        "received str: 'tall'.",
        "required_action": "Correct `cases[]`, then call `set_skill_inputs` again.",
    }


@pytest.mark.parametrize(
    ("cases", "scope", "problem"),
    [
        ([], "prereq_cases", "must be a non-empty list of case dictionaries"),
        (
            [{"inputs": {}, "height": 1}],
            "prereq_cases[]",
            "`prereq_cases[4]` has skill inputs at the wrong level: `height`; place them inside the `inputs` "
            "dictionary",
        ),
        (
            [{"inputs": {"height": "tall"}}],
            "prereq_cases[]",
            "`prereq_cases[4].inputs.height` must match the skill input type `float`, but received str: 'tall'",
        ),
    ],
)
def test_set_skill_inputs_names_the_cases_where_the_caller_holds_them(checked, cases, scope, problem):
    orv, _ = checked
    answer = orv.validate_inputs(
        "set_skill_inputs", "uav", "survey", cases, cases_key="prereq_cases", first_case_index=4
    )
    assert (answer["error_scope"], answer["message"]) == (scope, f"Invalid `{scope}`: {problem}.")


def test_set_skill_inputs_for_an_unknown_pair_raises_the_lookup_error(orv):
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        orv.validate_inputs("set_skill_inputs", "nobody", MESH, [{"inputs": {}}])


def test_pending_prerequisite_inputs_reach_the_case_check(orv):
    arguments = {"agent": AIRFOIL, "skill": CFD, "cases": [{"inputs": {"alpha_deg": 2.0}}]}
    assert orv.validate_inputs("set_skill_inputs", **arguments, pending_prereq_inputs={"naca": "0012"}) is None
    answer = orv.validate_inputs("set_skill_inputs", **arguments)
    assert answer["error_scope"] == "cases[]"
    assert answer["correct_format"] == {"inputs": "<dict>", "prereq_case_name": "<str>"}


def test_set_skill_advanced_parameters(orv):
    (case,) = configure(orv, AIRFOIL, MESH)
    good = [{"case_name": case, "updates": {"growth_rate": 1.3}}]
    assert orv.validate_inputs("set_skill_advanced_parameters", AIRFOIL, MESH, good) is None
    answer = orv.validate_inputs("set_skill_advanced_parameters", AIRFOIL, MESH, [{"case_name": case, "updates": {}}])
    assert answer == {
        "status": "input_error",
        "error_scope": "cases[]",
        "message": "Invalid `cases[]`: `cases[0].updates` must contain at least one parameter.",
        "required_action": "Correct `cases[]`, then call `set_skill_advanced_parameters` again.",
    }
    # No envelope check on this path: the empty list is its own problem.
    assert orv.validate_inputs("set_skill_advanced_parameters", AIRFOIL, MESH, [])["message"] == (
        "Invalid `cases[]`: `cases` must be a non-empty list of case dictionaries."
    )
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        orv.validate_inputs("set_skill_advanced_parameters", "nobody", MESH, good)


@pytest.mark.parametrize("tool", ["run", "monitor_run", "analyze"])
@pytest.mark.parametrize("case_names", [None, "airfoil_mesh_0000", []])
def test_malformed_case_names_answer_before_the_pair(orv, tool, case_names):
    for agent, skill in ((AIRFOIL, MESH), ("nobody", "nothing")):
        assert orv.validate_inputs(tool, agent, skill, case_names=case_names) == {
            "status": "input_error",
            "error_scope": "case_names",
            "message": "Invalid `case_names`: `case_names` must be a non-empty list of case names.",
            "required_action": f"Correct `case_names`, then call `{tool}` again.",
        }


def test_a_list_with_a_blank_name_gets_every_name_problem(orv):
    assert orv.validate_inputs("run", AIRFOIL, MESH, case_names=["ok", " "]) == {
        "status": "input_error",
        "error_scope": "case_names",
        "message": "Invalid `case_names`: `case_names[0]` refers to unknown case `ok`; use the exact `case_name` "
        "returned by `set_skill_inputs`; `case_names[1]` must be a non-empty string.",
        "required_action": "Correct `case_names`, then call `run` again.",
    }


@pytest.mark.parametrize(("agent", "skill", "name"), [(None, MESH, "agent"), (AIRFOIL, 5, "skill")])
def test_the_pair_must_be_text_on_the_case_name_path(orv, agent, skill, name):
    for case_names in (None, ["x"]):
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str"):
            orv.validate_inputs("monitor_run", agent, skill, case_names=case_names)


def test_well_formed_names_of_an_unknown_pair(orv):
    answer = orv.validate_inputs("monitor_run", AIRFOIL, "nope", case_names=["anything"])
    assert answer["status"] == "skill_selection_error"
    assert answer == orv.build_skill_selection_error(AIRFOIL, "nope")


def test_analyze(orv):
    (case,) = configure(orv, AIRFOIL, MESH)
    # Names that fail are answered by the case-name recovery; the overrides
    # are not looked at then.
    answer = orv.validate_inputs("analyze", AIRFOIL, MESH, case_names=["wrong"], analysis_parameters="bad")
    assert answer["next_tool_call"]["arguments"]["case_names"] == [case]
    assert orv.validate_inputs("analyze", AIRFOIL, MESH, case_names=[case]) is None
    assert (
        orv.validate_inputs("analyze", AIRFOIL, MESH, case_names=[case], analysis_parameters={"growth_rate": 1.4})
        is None
    )
    assert orv.validate_inputs("analyze", AIRFOIL, MESH, case_names=[case], analysis_parameters={"q": 1}) == {
        "status": "input_error",
        "error_scope": "analysis_parameters",
        "message": f"Invalid `analysis_parameters`: `analysis_parameters.q` is not an advanced parameter for case "
        f"`{case}`.",
        "required_action": "Correct `analysis_parameters`, then call `analyze` again.",
    }
    # run and monitor_run never look at overrides.
    assert orv.validate_inputs("run", AIRFOIL, MESH, case_names=[case], analysis_parameters="bad") is None


@pytest.mark.parametrize("tool", ["Run", "run ", "review_analyze", "generate-lhs-samples", ""])
def test_unsupported_tools(orv, tool):
    with pytest.raises(ValueError) as error:
        orv.validate_inputs(tool, AIRFOIL, MESH)
    assert str(error.value) == f"Unsupported input validation tool `{tool}`."


def test_worked_example_a_wrong_case_name_after_configuration(orv):
    """The agent configured a case, then calls run with a name it made up: the
    answer names the configured case and the exact call that works."""
    (case,) = configure(orv, AIRFOIL, MESH, {"inputs": {"naca": "0012"}})
    answer = orv.validate_inputs("run", AIRFOIL, MESH, case_names=["airfoil_mesh_1"])
    assert answer == {
        "status": "input_error",
        "error_code": "one_case_configured_for_skill",
        "error_scope": "case_names",
        "message": "Invalid `case_names`: `case_names[0]` refers to unknown case `airfoil_mesh_1`; use the exact "
        "`case_name` returned by `set_skill_inputs`.",
        "required_action": "`set_skill_inputs` already completed successfully for agent `airfoil` and skill "
        f"`generate-cfd-mesh`. Do not call `set_skill_inputs` again. Call `run` using the exact "
        f"configured case name `{case}`.",
        "next_tool_call": {"tool": "run", "arguments": {"agent": AIRFOIL, "skill": MESH, "case_names": [case]}},
    }
    assert_response_layout(answer)
    # The call it names is one that passes both checks.
    call = answer["next_tool_call"]
    assert orv.validate_inputs(call["tool"], **call["arguments"]) is None
    assert orv.validate_workflow(call["tool"], **call["arguments"]) is None
    # With a second configured case no name is guessed: both are listed.
    (second,) = configure(orv, AIRFOIL, MESH)
    answer = orv.validate_inputs("run", AIRFOIL, MESH, case_names=["airfoil_mesh_1"])
    assert answer["configured_case_names"] == [case, second]
    assert "next_tool_call" not in answer
