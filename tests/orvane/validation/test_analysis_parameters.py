"""The one-call overrides of analyze: names only, against every named case's
own advanced_parameters.json, and never a file outside the working
directory."""

from __future__ import annotations

import json

import pytest

from tests.orvane.validation.helpers import AIRFOIL, MESH, assert_response_layout, configure

ACTION = "Correct `analysis_parameters`, then call `analyze` again."


def answer(message):
    return {
        "status": "input_error",
        "error_scope": "analysis_parameters",
        "message": message,
        "required_action": ACTION,
    }


@pytest.fixture
def cases(orv):
    return configure(orv, AIRFOIL, MESH, {"inputs": {}}, {"inputs": {}})


def validate(orv, case_names, parameters):
    return orv.validate_analysis_parameters(AIRFOIL, MESH, case_names, parameters)


def test_null_is_acceptable_without_opening_anything(orv):
    assert validate(orv, ["airfoil_mesh_0007"], None) is None


@pytest.mark.parametrize("parameters", [[], "growth_rate", 1.5, True, ["growth_rate"]])
def test_anything_but_a_dict(orv, parameters):
    result = validate(orv, ["airfoil_mesh_0007"], parameters)
    assert result == answer("Invalid `analysis_parameters`: must be a dict.")
    assert_response_layout(result)


def test_names_of_every_case_block_pass_whatever_their_values(orv, cases):
    assert validate(orv, cases, {"growth_rate": "not a float", "solver_name": None}) is None
    assert validate(orv, cases, {}) is None
    assert validate(orv, [], {"anything": 1}) is None


def test_problems_follow_case_order_then_name_order(orv, cases, work_dir):
    first, second = cases
    (work_dir / second / "advanced_parameters.json").unlink()
    result = validate(orv, [first, second, first], {"zeta": 1, "growth_rate": 1, "alpha": 2})
    error = f"[Errno 2] No such file or directory: '{work_dir / second / 'advanced_parameters.json'}'"
    assert result == answer(
        f"Invalid `analysis_parameters`: `analysis_parameters.zeta` is not an advanced parameter for case `{first}`; "
        f"`analysis_parameters.alpha` is not an advanced parameter for case `{first}`; cannot load advanced "
        f"parameters for case `{second}`: {error}; `analysis_parameters.zeta` is not an advanced parameter for case "
        f"`{first}`; `analysis_parameters.alpha` is not an advanced parameter for case `{first}`."
    )


@pytest.mark.parametrize(
    ("content", "problem"),
    [
        (
            "{broken",
            "cannot load advanced parameters for case `{case}`: Expecting property name enclosed in double "
            "quotes: line 1 column 2 (char 1)",
        ),
        (b'{"generate-cfd-mesh": {"growth_rate": {"value": 1}}, "x": "\xff"}', None),
        (
            '{"run-cfd-simulation": {"growth_rate": {}}}',
            "`analysis_parameters.growth_rate` is not an advanced parameter for case `{case}`",
        ),
        (
            '{"generate-cfd-mesh": 5}',
            "`analysis_parameters.growth_rate` is not an advanced parameter for case `{case}`",
        ),
        ("[1]", "`analysis_parameters.growth_rate` is not an advanced parameter for case `{case}`"),
    ],
)
def test_case_documents(orv, cases, work_dir, content, problem):
    case = cases[0]
    path = work_dir / case / "advanced_parameters.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    expected = None if problem is None else answer(f"Invalid `analysis_parameters`: {problem.format(case=case)}.")
    assert validate(orv, [case], {"growth_rate": 1}) == expected


def test_no_file_outside_the_working_directory_is_opened(orv, cases, work_dir, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    # Were it opened, this document would let every name pass.
    (outside / "advanced_parameters.json").write_text(
        json.dumps({MESH: {"growth_rate": {"value": 1}}}), encoding="utf-8"
    )
    (work_dir / "stray").mkdir()
    (work_dir / "stray" / "advanced_parameters.json").write_text(
        json.dumps({MESH: {"growth_rate": {}}}), encoding="utf-8"
    )
    names = [
        "../outside",
        str(outside),
        f"../work/{cases[0]}",
        str(work_dir / cases[0]),
        "stray",
        ".",
        "..",
        "",
        "stray\x00",
        "\udc80outside",
        5,
    ]
    result = validate(orv, names, {"growth_rate": 1})
    problems = result["message"][len("Invalid `analysis_parameters`: ") : -1]
    assert problems == "; ".join(
        f"`case_names[{index}]` refers to unknown case `{name}`; use the exact `case_name` returned by "
        f"`set_skill_inputs`"
        for index, name in enumerate(names)
    )
