"""Payload cases are validated by Orvane's own set_skill_inputs validator;
a refusal is pointed back at the payload path, its message as the validator
wrote it, naming the prerequisite list by its payload name."""

from __future__ import annotations

import copy

import pytest

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


def required_action(scope):
    return (
        f"Correct the case entries inside `{scope}`, then call `verify_workflow` again with the same scenario "
        "and corrected payload."
    )


def test_acceptable_cases_give_none_and_reach_the_validator_stripped(engine, orv):
    cases = [{"inputs": {"naca": "0012"}, "advanced_parameters": {"growth_rate": 1.1, "not_a_name": 1}}, {"inputs": {}}]
    before = copy.deepcopy(cases)
    assert engine._validate_cases("airfoil", MESH, cases, "payload.cases") is None
    assert cases == before
    assert orv.validate_inputs_calls == [
        {
            "tool_name": "set_skill_inputs",
            "agent": "airfoil",
            "skill": MESH,
            "cases": [{"inputs": {"naca": "0012"}}, {"inputs": {}}],
            "pending_prereq_inputs": None,
        }
    ]


def test_refusal_is_redirected_to_the_payload_path(engine):
    answer = engine._validate_cases(
        "airfoil",
        MESH,
        [{"inputs": {}}, {"inputs": {"n_points": "many", "mach": 0.3}}],
        "payload.prereq_cases",
        cases_key="prereq_cases",
    )
    assert answer == {
        "status": "input_error",
        "error_scope": "payload.prereq_cases",
        "message": "Invalid `prereq_cases[]`: `prereq_cases[1].inputs.n_points` must match the skill input type "
        "`int`, but received str: 'many'; `prereq_cases[1].inputs.mach` is not a valid input for agent "
        "`airfoil` and skill `generate-cfd-mesh`; valid input names are: `chord`, `n_points`, `naca`.",
        "required_action": required_action("payload.prereq_cases"),
    }
    assert list(answer) == ["status", "error_scope", "message", "required_action"]


def test_structure_refusal_keeps_its_correct_format(engine, orv):
    answer = engine._validate_cases("airfoil", MESH, [], "payload.cases")
    assert list(answer) == ["status", "error_scope", "message", "required_action", "correct_format"]
    assert answer["error_scope"] == "payload.cases"
    assert answer["message"].startswith("Invalid `cases`: ")
    assert answer["required_action"] == required_action("payload.cases")


def test_dependent_cases_resolve_against_the_pending_prerequisite_inputs(engine, orv):
    pending = {"naca": "0012", "chord": 2.0}
    assert engine._validate_cases("airfoil", CFD, [{"inputs": {"alpha_deg": 2.0}}], "payload.cases", pending) is None
    assert orv.validate_inputs_calls[-1]["pending_prereq_inputs"] is pending
    # Without the pending inputs the dependent case needs its prerequisite case.
    answer = engine._validate_cases("airfoil", CFD, [{"inputs": {"naca": "0012", "chord": 1.0}}], "payload.cases[0]")
    assert answer["error_scope"] == "payload.cases[0]"
    # The envelope check answers first, in its own words.
    assert answer["message"] == "Invalid `cases[]`: `cases[0]` is missing required key `prereq_case_name`."
    assert answer["correct_format"] == {"inputs": "<dict>", "prereq_case_name": "<str>"}


def test_a_case_checked_alone_is_quoted_by_its_place_in_the_payload(engine):
    answer = engine._validate_cases(
        "airfoil", CFD, [{"inputs": {"alpha_deg": "two"}}], "payload.cases[2]", {"naca": "0012"}, first_case_index=2
    )
    assert answer["error_scope"] == "payload.cases[2]"
    assert answer["message"].startswith("Invalid `cases[]`: `cases[2].inputs.alpha_deg`")
    assert answer["required_action"] == required_action("payload.cases[2]")


# Where a list stands in the payload (the keyword arguments), the scope the
# build gives it, and the case its second entry is quoted as.
PLACES = {
    "the main list": ({}, "payload.cases", "Invalid `cases[]`: `cases[1].inputs"),
    "the prerequisite list": (
        {"cases_key": "prereq_cases"},
        "payload.prereq_cases",
        "Invalid `prereq_cases[]`: `prereq_cases[1].inputs",
    ),
    "a list starting at the fourth case": (
        {"cases_key": "cases", "first_case_index": 3},
        "payload.cases[3]",
        "Invalid `cases[]`: `cases[4].inputs",
    ),
}


@pytest.mark.parametrize(("place", "scope", "quoted"), PLACES.values(), ids=PLACES.keys())
def test_the_place_of_the_cases_comes_as_arguments(engine, place, scope, quoted):
    cases = [{"inputs": {}}, {"inputs": {"n_points": "many"}}]
    answer = engine._validate_cases("airfoil", MESH, cases, scope, **place)
    assert answer["error_scope"] == scope
    assert answer["message"] == (f"{quoted}.n_points` must match the skill input type `int`, but received str: 'many'.")


@pytest.mark.parametrize(
    "scope",
    ["payload.prereq_cases[7]", "payload.prereq_cases", "payload.cases[03]", "payload.anything", "payload.cases[2"],
)
def test_the_scope_is_only_quoted_never_read_for_the_place(engine, scope):
    answer = engine._validate_cases("airfoil", MESH, [{"inputs": {}}, {"inputs": {"n_points": "many"}}], scope)
    assert answer["error_scope"] == scope
    assert answer["message"].startswith("Invalid `cases[]`: `cases[1].inputs.n_points` ")
    assert answer["required_action"] == required_action(scope)


def build_with_prerequisite(engine, orv, payload):
    """The answer to a build of the CFD skill over `payload`, every read made."""
    for read in ("get_pre_context", "get_skill_input_info"):
        for skill in (MESH, CFD):
            getattr(orv, read)("airfoil", skill)
    return engine.build_workflow("single-skill-with-prereq-multi-run", "airfoil", CFD, payload)


# A refused prerequisite list of a build, and the message that quotes it.
PREREQ_REFUSALS = {
    "an input of another type": (
        [{"inputs": {"naca": 12}}],
        "Invalid `prereq_cases[]`: `prereq_cases[0].inputs.naca` must match the skill input type `str`, but "
        "received int: 12.",
    ),
    "an unknown input of the second case": (
        [{"inputs": {}}, {"inputs": {"alpha_deg": 2.0}}],
        "Invalid `prereq_cases[]`: `prereq_cases[1].inputs.alpha_deg` is not a valid input for agent `airfoil` and "
        "skill `generate-cfd-mesh`; valid input names are: `chord`, `n_points`, `naca`.",
    ),
    "a value the skill refuses": (
        [{"inputs": {"n_points": 2}}],
        "Invalid `prereq_cases[]`: `prereq_cases[0].inputs`: input `n_points` must be from 5 to 100000, got 2.",
    ),
}


@pytest.mark.parametrize(("prereq_cases", "message"), PREREQ_REFUSALS.values(), ids=PREREQ_REFUSALS.keys())
def test_a_refused_prerequisite_case_is_quoted_by_its_payload_path(engine, orv, prereq_cases, message):
    cases = [{"inputs": {"alpha_deg": 2.0}} for _ in prereq_cases] + [{"inputs": {"alpha_deg": 4.0}}]
    payload = {"prereq_cases": prereq_cases, "cases": cases[-2:] if len(prereq_cases) == 1 else cases[:2]}
    answer = build_with_prerequisite(engine, orv, payload)
    assert (answer["error_scope"], answer["message"]) == ("payload.prereq_cases", message)
    assert answer["required_action"] == required_action("payload.prereq_cases")


# The caller's own value, quoted as it was sent, whatever it holds.
QUOTED_VALUES = {
    "in the prerequisite list": (
        {"prereq_cases": [{"inputs": {"n_points": "`cases[0] and `cases`"}}], "cases": [{"inputs": {}}] * 2},
        "Invalid `prereq_cases[]`: `prereq_cases[0].inputs.n_points` must match the skill input type `int`, but "
        "received str: '`cases[0] and `cases`'.",
    ),
    "in a case checked alone": (
        {"prereq_cases": [{"inputs": {}}] * 2, "cases": [{"inputs": {}}, {"inputs": {"alpha_deg": "`cases[0]"}}]},
        "Invalid `cases[]`: `cases[1].inputs.alpha_deg` must match the skill input type `float`, but received str: "
        "'`cases[0]'.",
    ),
}


@pytest.mark.parametrize(("payload", "message"), QUOTED_VALUES.values(), ids=QUOTED_VALUES.keys())
def test_a_quoted_value_comes_back_as_it_was_sent(engine, orv, payload, message):
    assert build_with_prerequisite(engine, orv, payload)["message"] == message


def test_an_empty_prerequisite_list_is_quoted_by_its_payload_name(engine):
    answer = engine._validate_cases("airfoil", MESH, [], "payload.prereq_cases", cases_key="prereq_cases")
    assert answer["message"].startswith("Invalid `prereq_cases`: ")
    assert "`cases`" not in answer["message"]


def test_errors_of_the_validator_pass_through(engine):
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        engine._validate_cases("nobody", MESH, [{"inputs": {}}], "payload.cases")


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (
            ("airfoil", MESH, ({"inputs": {}},), "payload.cases"),
            "Argument 'cases' has incorrect type (expected list, got tuple)",
        ),
        (("airfoil", MESH, None, "payload.cases"), "Argument 'cases' has incorrect type (expected list, got NoneType)"),
        (
            ("airfoil", MESH, [], "payload.cases", []),
            "Argument 'pending_prereq_inputs' has incorrect type (expected dict, got list)",
        ),
        (("airfoil", MESH, [], None), "Argument 'scope' has incorrect type (expected str, got NoneType)"),
        (
            ("airfoil", MESH, [], "payload.cases", None, None),
            "Argument 'cases_key' has incorrect type (expected str, got NoneType)",
        ),
        (
            ("airfoil", MESH, [], "payload.cases", None, "cases", "2"),
            "Argument 'first_case_index' has incorrect type (expected int, got str)",
        ),
    ],
)
def test_argument_types(engine, arguments, message):
    with pytest.raises(TypeError) as error:
        engine._validate_cases(*arguments)
    assert str(error.value) == message
