"""Payload structure: required keys, unexpected keys, top-level types, the
case lists one at a time, the pairing of prerequisite cases; and the
stripping of advanced blocks for set_skill_inputs."""

from __future__ import annotations

import copy

import pytest

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
ONE = [{"inputs": {}}]
TWO = [{"inputs": {}}, {"inputs": {}}]
THREE = [{"inputs": {}}] * 3

SINGLE, MULTI = "single-skill-single-run", "single-skill-multi-run"
PREREQ_SINGLE, PREREQ_MULTI = "single-skill-with-prereq-single-run", "single-skill-with-prereq-multi-run"


def structure(engine, scenario, payload):
    """The selected skill is the CFD skill; its prerequisite only in the
    prerequisite scenarios, as the build guarantees."""
    prereq = MESH if scenario in (PREREQ_SINGLE, PREREQ_MULTI) else None
    return engine._validate_payload_structure(scenario, payload, "airfoil", CFD, prereq)


CASES = [
    # Level 1: required keys, in order; nothing else is reported with them.
    (
        PREREQ_MULTI,
        {},
        [
            "Missing required key `payload.cases`; add it as a list",
            "Missing required key `payload.prereq_cases`; add it as a list",
        ],
    ),
    (SINGLE, {"case_name": "x", "prereq_cases": []}, ["Missing required key `payload.cases`; add it as a list"]),
    (PREREQ_SINGLE, {"cases": 5}, ["Missing required key `payload.prereq_cases`; add it as a list"]),
    # Level 2: unexpected keys in code-point order, even with an empty case list.
    (
        SINGLE,
        {"cases": [], "zeta": 1, "Alpha": 2, "agent": 3},
        [
            "`payload.Alpha` is unexpected; remove it",
            "`payload.agent` is unexpected; `agent` belongs to the separate `build_workflow` argument, not inside "
            "`payload`",
            "`payload.zeta` is unexpected; remove it",
        ],
    ),
    (SINGLE, {"cases": ONE, "prereq_cases": ONE}, ["`payload.prereq_cases` is unexpected; remove it"]),
    (MULTI, {"cases": TWO, "case_names": ["a"]}, ["`payload.case_names` is unexpected; remove it"]),
    (SINGLE, {"cases": ONE, 7: "x"}, ["`payload.7` is unexpected; remove it"]),
    # Level 3: top-level types.
    (
        PREREQ_SINGLE,
        {"cases": {}, "prereq_cases": "x"},
        ["`payload.cases` must be list; received dict", "`payload.prereq_cases` must be list; received str"],
    ),
    (SINGLE, {"cases": None}, ["`payload.cases` must be list; received NoneType"]),
    (SINGLE, {"cases": (1,)}, ["`payload.cases` must be list; received tuple"]),
    # Level 4: counts, checked after the shapes of every case.
    (SINGLE, {"cases": []}, ["`payload.cases` must be a list containing exactly 1 case dictionary for this scenario"]),
    (SINGLE, {"cases": TWO}, ["`payload.cases` must be a list containing exactly 1 case dictionary for this scenario"]),
    (
        MULTI,
        {"cases": ONE},
        ["`payload.cases` must be a list containing at least 2 case dictionaries for this scenario"],
    ),
    (
        PREREQ_MULTI,
        {"cases": TWO, "prereq_cases": []},
        ["`payload.prereq_cases` must be a list containing at least 1 case dictionaries for this scenario"],
    ),
    (
        PREREQ_SINGLE,
        {"cases": ONE, "prereq_cases": TWO},
        ["`payload.prereq_cases` must be a list containing exactly 1 case dictionary for this scenario"],
    ),
    (
        PREREQ_SINGLE,
        {"cases": TWO, "prereq_cases": ONE},
        ["`payload.cases` must be a list containing exactly 1 case dictionary for this scenario"],
    ),
    (SINGLE, {"cases": [{"inputs": {}}, None, {"inputs": {}}]}, ["`payload.cases[1]` must be dict; received NoneType"]),
    # Level 4: one case, first failing step only.
    (
        SINGLE,
        {"cases": [{"advanced_parameters": {}}]},
        ["Missing required key `payload.cases[0].inputs`; add it as a dict"],
    ),
    (
        SINGLE,
        {"cases": [{"advanced_parameters": {}, "case_name": "x"}]},
        ["Missing required key `payload.cases[0].inputs`; add it as a dict"],
    ),
    (
        SINGLE,
        {"cases": [{"inputs": [], "advanced_parameters": None}]},
        [
            "`payload.cases[0].inputs` must be dict; received list",
            "`payload.cases[0].advanced_parameters` must be dict; received NoneType",
        ],
    ),
    (
        SINGLE,
        {"cases": [{"inputs": {}, "advanced_parameters": []}]},
        ["`payload.cases[0].advanced_parameters` must be dict; received list"],
    ),
    (
        SINGLE,
        {"cases": [{"inputs": 5, "case_name": "x"}]},
        [
            "`payload.cases[0].case_name` is unexpected; the workflow generates every case name from the agent "
            "and skill; "
            "do not include `case_name` in the build payload"
        ],
    ),
    (
        MULTI,
        {"cases": [{"inputs": {}}, {"inputs": {}, "prereq_case_name": "m", "alpha_deg": 2}]},
        [
            "`payload.cases[1].alpha_deg` is unexpected; move it to `payload.cases[1].inputs.alpha_deg`",
            "`payload.cases[1].prereq_case_name` is unexpected; do not include `prereq_case_name` in the build "
            "payload; "
            "the workflow binds it automatically",
        ],
    ),
    # Problems of the prerequisite list hide those of the main list; a case of
    # the prerequisite list is looked up among the prerequisite skill's names.
    (
        PREREQ_MULTI,
        {"cases": [5, 6], "prereq_cases": [{"inputs": {}, "growth_rate": 1.1}]},
        [
            "`payload.prereq_cases[0].growth_rate` is unexpected; move it to "
            "`payload.prereq_cases[0].advanced_parameters.growth_rate`"
        ],
    ),
    # Level 5: pairing, after every case list passed.
    (
        PREREQ_MULTI,
        {"cases": THREE, "prereq_cases": TWO},
        [
            "`payload.prereq_cases` and `payload.cases` must contain the same number of case dictionaries for "
            "one-to-one "
            "pairing"
        ],
    ),
    (
        PREREQ_MULTI,
        {"cases": ONE, "prereq_cases": TWO},
        ["`payload.cases` must be a list containing at least 2 case dictionaries for this scenario"],
    ),
    # Valid shapes.
    (SINGLE, {"cases": [{"inputs": {"x": 1}, "advanced_parameters": {"y": 2}}]}, []),
    (MULTI, {"cases": THREE}, []),
    (PREREQ_SINGLE, {"prereq_cases": ONE, "cases": ONE}, []),
    (PREREQ_MULTI, {"prereq_cases": ONE, "cases": THREE}, []),
    (PREREQ_MULTI, {"prereq_cases": THREE, "cases": THREE}, []),
]


@pytest.mark.parametrize(("scenario", "payload", "expected"), CASES)
def test_structure_levels(engine, scenario, payload, expected):
    before = copy.deepcopy(payload)
    assert structure(engine, scenario, payload) == expected
    assert payload == before


def test_structure_records_no_metadata_read(engine, orv):
    structure(engine, SINGLE, {"cases": [{"inputs": {}, "naca": "0012"}], "solver_name": "x"})
    assert orv.skill_input_info_reads == set() and orv.skill_advanced_parameter_reads == set()


def test_case_group_bounds(engine):
    payload = {"cases": THREE}
    group = engine._validate_case_group
    assert group(payload, "cases", 1, None, "airfoil", CFD) == []
    assert group(payload, "cases", 4, None, "airfoil", CFD) == [
        "`payload.cases` must be a list containing at least 4 case dictionaries for this scenario"
    ]
    assert group(payload, "cases", 1, 2, "airfoil", CFD) == [
        "`payload.cases` must be a list containing at least 1 case dictionaries for this scenario"
    ]
    assert group(payload, "cases", 2, 2, "airfoil", CFD) == [
        "`payload.cases` must be a list containing exactly 2 case dictionary for this scenario"
    ]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (
            ("single-skill-single-run", [], "a", "s", None),
            "Argument 'payload' has incorrect type (expected dict, got list)",
        ),
        (
            ("single-skill-single-run", {}, "a", "s", 5),
            "Argument 'prereq_skill' has incorrect type (expected str, got int)",
        ),
        ((None, {}, "a", "s", None), "Argument 'scenario' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_structure_argument_types(engine, arguments, message):
    with pytest.raises(TypeError) as error:
        engine._validate_payload_structure(*arguments)
    assert str(error.value) == message


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (({}, "cases", True, None, "a", "s"), "Argument 'min_cases' has incorrect type (expected int, got bool)"),
        (({}, "cases", 1, 1.0, "a", "s"), "Argument 'max_cases' has incorrect type (expected int, got float)"),
        (({}, "cases", 1, None, "a", None), "Argument 'phase_skill' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_case_group_argument_types(engine, arguments, message):
    with pytest.raises(TypeError) as error:
        engine._validate_case_group(*arguments)
    assert str(error.value) == message


@pytest.mark.parametrize(("min_cases", "max_cases"), [(2**63, None), (1, -(2**63) - 1)])
def test_case_group_count_beyond_the_integer_range(engine, min_cases, max_cases):
    with pytest.raises(OverflowError):
        engine._validate_case_group({"cases": []}, "cases", min_cases, max_cases, "a", "s")


def test_input_cases_strips_only_the_advanced_block(engine):
    inputs = {"mach_number": 0.3}
    cases = [
        {"inputs": inputs, "advanced_parameters": {"diffusion_sweeps": 30}},
        {"advanced_parameters": None, "inputs": {}, "extra": 1},
    ]
    before = copy.deepcopy(cases)
    stripped = engine._input_cases(cases)
    assert stripped == [{"inputs": {"mach_number": 0.3}}, {"inputs": {}, "extra": 1}]
    assert [list(case) for case in stripped] == [["inputs"], ["inputs", "extra"]]
    assert stripped[0]["inputs"] is inputs  # shared, not copied
    assert cases == before
    assert engine._input_cases([]) == []


def test_input_cases_leaves_a_dict_subclass_case_untouched(engine):
    class Case(dict):
        pass

    case = Case(inputs={}, advanced_parameters={"a": 1})
    assert engine._input_cases([case]) == [{"inputs": {}}]
    assert type(engine._input_cases([case])[0]) is dict
    assert case == {"inputs": {}, "advanced_parameters": {"a": 1}}


@pytest.mark.parametrize("cases", [None, {"inputs": {}}, ({"inputs": {}},)])
def test_input_cases_needs_a_list(engine, cases):
    with pytest.raises(TypeError) as error:
        engine._input_cases(cases)
    assert str(error.value) == f"Argument 'cases' has incorrect type (expected list, got {type(cases).__name__})"
