"""set_skill_advanced_parameters cases against each named case's own
advanced_parameters.json: case, parameter name, writability and type."""

from __future__ import annotations

import json

import pytest

from tests.orvane.validation.helpers import AIRFOIL, CFD, GEOMETRY, MESH, WING, configure

MESH_PARAMETERS = "`growth_rate`, `hpc_partition`, `report_precision`, `solver_name`"


def validate(orv, cases, skill=MESH, agent=AIRFOIL):
    return orv.validate_set_skill_advanced_parameters({"agent": agent, "skill": skill, "cases": cases})


@pytest.fixture
def case(orv):
    (name,) = configure(orv, AIRFOIL, MESH)
    return name


def write_block(work_dir, case_name, block, skill=MESH):
    path = work_dir / case_name / "advanced_parameters.json"
    path.write_text(json.dumps({skill: block}), encoding="utf-8")


@pytest.mark.parametrize("cases", [[], None, "x", {"case_name": "a"}])
def test_no_case_list(orv, cases):
    assert validate(orv, cases) == ["`cases` must be a non-empty list of case dictionaries"]


def test_an_unregistered_pair_fails_even_without_cases(orv):
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        validate(orv, [], agent="nobody")
    with pytest.raises(ValueError, match="Unknown skill `nope`"):
        validate(orv, [], skill="nope")
    with pytest.raises(TypeError, match=r"^Argument 'agent' has incorrect type \(expected str, got NoneType\)$"):
        validate(orv, [], agent=None)


def test_entry_shapes(orv, case):
    valid = {"case_name": case, "updates": {"growth_rate": 1.3}}
    assert validate(orv, [5, valid]) == ["`cases[0]` must be a dict, but received int"]
    assert validate(orv, [{"case": 1}]) == [
        "`cases[0]` is missing the required key `case_name` (str)",
        "`cases[0]` is missing the required key `updates` (dict)",
        "`cases[0]` contains the unexpected key `case`; remove it",
    ]
    assert validate(orv, [{"case_name": 7, "updates": {"growth_rate": 1.3}}]) == [
        "`cases[0].case_name` must be str, but received int"
    ]
    assert validate(orv, [{"case_name": case, "updates": []}]) == ["`cases[0].updates` must be dict, but received list"]
    assert validate(orv, [{"case_name": case, "updates": {}}]) == [
        "`cases[0].updates` must contain at least one parameter"
    ]
    assert validate(orv, [valid, valid]) == []


def test_case_names(orv, case, work_dir):
    (wing_case,) = configure(orv, WING, GEOMETRY)
    names = [" \t", case[len("airfoil_") :], f" {case}", f"{case} ", "../work/" + case, str(work_dir / case), wing_case]
    problems = validate(orv, [{"case_name": name, "updates": {"growth_rate": 1.3}} for name in names])
    assert problems == [
        "`cases[0].case_name` must be a non-empty string",
        *[
            f"`cases[{index}].case_name` refers to unknown case `{names[index]}`; call `set_skill_inputs` first"
            for index in range(1, 6)
        ],
        f"case `{wing_case}` belongs to agent `wing`, not `airfoil`",
    ]
    assert validate(orv, [{"case_name": case, "updates": {"lift_slope_correction": 1}}], skill=CFD) == [
        f"case `{case}` is not registered for skill `run-cfd-simulation`"
    ]


@pytest.mark.parametrize(
    ("content", "problem_start"),
    [
        (None, "cannot load advanced parameters for case `{case}`: [Errno 2] No such file or directory: "),
        ("", "cannot load advanced parameters for case `{case}`: Expecting value: line 1 column 1 (char 0)"),
        (
            '{"run-cfd-simulation": {}}',
            "case `{case}` does not contain advanced parameters for skill `generate-cfd-mesh`",
        ),
        (
            '{"generate-cfd-mesh": []}',
            "case `{case}` does not contain advanced parameters for skill `generate-cfd-mesh`",
        ),
        ("[1, 2]", "case `{case}` does not contain advanced parameters for skill `generate-cfd-mesh`"),
    ],
)
def test_case_files_that_cannot_serve(orv, case, work_dir, content, problem_start):
    path = work_dir / case / "advanced_parameters.json"
    if content is None:
        path.unlink()
    else:
        path.write_text(content, encoding="utf-8")
    (other,) = configure(orv, AIRFOIL, MESH)
    problems = validate(
        orv, [{"case_name": case, "updates": {"growth_rate": 1.3}}, {"case_name": other, "updates": {"nope": 1}}]
    )
    assert problems[0].startswith(problem_start.format(case=case))
    # The next entry is still examined.
    assert problems[1:] == [
        "`cases[1].updates.nope` is not a valid advanced parameter for agent `airfoil` and skill "
        f"`generate-cfd-mesh`; valid names are: {MESH_PARAMETERS}"
    ]


def test_a_directory_in_place_of_the_file(orv, case, work_dir):
    path = work_dir / case / "advanced_parameters.json"
    path.unlink()
    path.mkdir()
    (problem,) = validate(orv, [{"case_name": case, "updates": {"growth_rate": 1.3}}])
    assert problem.startswith(f"cannot load advanced parameters for case `{case}`: [Errno 21] Is a directory")


BLOCK = {
    "i": {"type": "int", "value": 1},
    "f": {"type": "float", "value": 0.5},
    "s": {"type": "str", "value": "a"},
    "lf": {"type": "list[float]", "value": []},
    "ls": {"type": "list[str]", "value": []},
    "llf": {"type": "list[list[float]]", "value": []},
    "untyped": {"value": 1},
    "nullable": {"type": "int", "value": None},
    "readonly": {"type": "int"},
    "odd": [1],
}


@pytest.mark.parametrize(
    ("name", "value", "problem"),
    [
        ("i", 3, None),
        ("i", 3.0, "`cases[0].updates.i` must match advanced parameter type `int`, but received float: 3.0"),
        ("i", True, "`cases[0].updates.i` must match advanced parameter type `int`, but received bool: True"),
        ("f", 3, None),
        ("f", 2.5, None),
        ("f", False, "`cases[0].updates.f` must match advanced parameter type `float`, but received bool: False"),
        ("f", None, "`cases[0].updates.f` must match advanced parameter type `float`, but received NoneType: None"),
        ("s", "b", None),
        ("s", ["b"], "`cases[0].updates.s` must match advanced parameter type `str`, but received list: ['b']"),
        ("lf", [], None),
        ("lf", [1, 2.5], None),
        (
            "lf",
            [1, True],
            "`cases[0].updates.lf` must match advanced parameter type `list[float]`, but received list: [1, True]",
        ),
        (
            "lf",
            [1, "2"],
            "`cases[0].updates.lf` must match advanced parameter type `list[float]`, but received list: [1, '2']",
        ),
        ("ls", ["a"], None),
        # A text is bounded: copied into every case that sets it, and kept in the scenario state.
        ("s", "t" * 4096, None),
        ("ls", ["t" * 4096] * 3, None),
        ("s", "t" * 4097, "`cases[0].updates.s` must be at most 4096 characters long (MAX_ADVANCED_TEXT_LENGTH)"),
        ("s", "t" * 10**7, "`cases[0].updates.s` must be at most 4096 characters long (MAX_ADVANCED_TEXT_LENGTH)"),
        (
            "ls",
            ["a", "t" * 4097, "t" * 4097],
            "`cases[0].updates.ls[1]` must be at most 4096 characters long (MAX_ADVANCED_TEXT_LENGTH)",
        ),
        # Advanced parameters do not know "list[list[float]]".
        (
            "llf",
            [[1.0]],
            "`cases[0].updates.llf` must match advanced parameter type `list[list[float]]`, but received list: [[1.0]]",
        ),
        ("untyped", 2, "`cases[0].updates.untyped` must match advanced parameter type `None`, but received int: 2"),
        ("nullable", None, None),
        ("readonly", 1, "advanced parameter `readonly` does not expose a writable `value`"),
        ("odd", 1, "advanced parameter `odd` does not expose a writable `value`"),
        (
            "Growth",
            1,
            "`cases[0].updates.Growth` is not a valid advanced parameter for agent `airfoil` and skill "
            "`generate-cfd-mesh`; valid names are: `f`, `i`, `lf`, `llf`, `ls`, `nullable`, `odd`, "
            "`readonly`, `s`, `untyped`",
        ),
    ],
)
def test_updates(orv, case, work_dir, name, value, problem):
    write_block(work_dir, case, BLOCK)
    assert validate(orv, [{"case_name": case, "updates": {name: value}}]) == ([] if problem is None else [problem])


def test_update_names_and_order(orv, case, work_dir):
    write_block(work_dir, case, {})
    updates = {"": 1, "a": 1, "  ": 2, 5: 3}
    assert validate(orv, [{"case_name": case, "updates": updates}, {"case_name": 3, "updates": {}}]) == [
        "every key in `cases[0].updates` must be a non-empty string",
        "`cases[0].updates.a` is not a valid advanced parameter for agent `airfoil` and skill `generate-cfd-mesh`; "
        "valid names are: none",
        "every key in `cases[0].updates` must be a non-empty string",
        "every key in `cases[0].updates` must be a non-empty string",
        "`cases[1].case_name` must be str, but received int",
    ]


def test_the_file_is_read_anew_for_every_entry(orv, case, work_dir):
    write_block(work_dir, case, {"a": {"type": "int", "value": 1}})
    entry = {"case_name": case, "updates": {"a": 2}}
    assert validate(orv, [entry]) == []
    write_block(work_dir, case, {"a": {"type": "str", "value": "x"}})
    assert validate(orv, [entry]) == [
        "`cases[0].updates.a` must match advanced parameter type `str`, but received int: 2"
    ]
