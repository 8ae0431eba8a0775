"""The cases of set_skill_inputs against the skill's input information, the
prerequisite-case rules, the input type strings and the skill's own checks."""

from __future__ import annotations

import types

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import make_skill
from tests.orvane.validation.helpers import AIRFOIL, CFD, LIFT, MESH, WING, configure


def validate(orv, cases, skill=MESH, agent=AIRFOIL, **extra):
    return orv.validate_set_skill_inputs({"agent": agent, "skill": skill, "cases": cases, **extra})


MESH_NAMES = "`chord`, `n_points`, `naca`"


@pytest.mark.parametrize("cases", [[], None, {}, "", 0, False])
def test_no_cases(orv, cases):
    assert validate(orv, cases) == ["`cases` must contain at least one case dictionary"]


def test_the_pair_is_looked_up_before_the_cases(orv):
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        validate(orv, [], agent="nobody")
    with pytest.raises(ValueError, match="Unknown skill `nope`"):
        validate(orv, [], skill="nope")
    with pytest.raises(KeyError, match="cases"):
        orv.validate_set_skill_inputs({"agent": AIRFOIL, "skill": MESH})
    with pytest.raises(TypeError, match="not iterable"):
        validate(orv, 5)


@pytest.mark.parametrize(
    ("cases", "problems"),
    [
        (
            [[], {"inputs": {"naca": 12}}],
            [
                "`cases[0]` must be a dict, but received list",
                "`cases[1].inputs.naca` must match the skill input type `str`, but received int: 12",
            ],
        ),
        # A mapping is walked by its keys, a text by its characters.
        ({"ab": 1}, ["`cases[0]` must be a dict, but received str"]),
        ("ab", ["`cases[0]` must be a dict, but received str", "`cases[1]` must be a dict, but received str"]),
        (
            [{"advanced_parameters": {}}],
            [
                "`cases[0]` is missing the required key `inputs` (dict)",
                "`cases[0]` contains the unexpected key `advanced_parameters`; remove it",
            ],
        ),
        (
            [{"inputs": [], "b": 1, "a": 2}],
            [
                "`cases[0].inputs` must be dict, but received list",
                "`cases[0]` contains the unexpected key `b`; remove it",
                "`cases[0]` contains the unexpected key `a`; remove it",
            ],
        ),
        (
            [{"inputs": {"n_points": "many", "mach": 0.3}}],
            [
                "`cases[0].inputs.n_points` must match the skill input type `int`, but received str: 'many'",
                f"`cases[0].inputs.mach` is not a valid input for agent `airfoil` and skill `generate-cfd-mesh`; valid "
                f"input names are: {MESH_NAMES}",
            ],
        ),
        (
            [{"inputs": {"growth_rate": 1.1}}],
            [
                "`cases[0].inputs.growth_rate` is not a standard input for agent `airfoil` and skill "
                "`generate-cfd-mesh`; "
                "`growth_rate` is an advanced parameter. Move it to the matching case's "
                "`advanced_parameters.growth_rate`, "
                "call `get_skill_advanced_parameters`, and retry."
            ],
        ),
        (
            [{"inputs": {}, "prereq_case_name": "x"}],
            [
                "`cases[0]` must not contain `prereq_case_name` because skill `generate-cfd-mesh` has no prerequisite "
                "skill"
            ],
        ),
        # Faults of several cases stand case by case.
        (
            [{"inputs": {"naca": 1}}, {}, {"inputs": {"chord": "long"}}],
            [
                "`cases[0].inputs.naca` must match the skill input type `str`, but received int: 1",
                "`cases[1]` is missing the required key `inputs` (dict)",
                "`cases[2].inputs.chord` must match the skill input type `float`, but received str: 'long'",
            ],
        ),
        ([{"inputs": {}}, {"inputs": {"naca": "0012", "n_points": 41, "chord": 2}}], []),
    ],
)
def test_case_problems(orv, cases, problems):
    assert validate(orv, cases) == problems


@pytest.fixture
def hooked(install_agents, work_dir):
    """A prerequisite skill "mesh" and a dependent "solve" whose own check
    reports what it was shown; `calls` records each check."""
    calls = []

    def check(self, resolved):
        calls.append(dict(resolved))
        return [f"size is {resolved.get('size')}"] if resolved.get("size") != 1 else []

    mesh = make_skill("mesh", tag="mesh", inputs={"size": {"type": "int", "default": 1}})
    solve = make_skill(
        "solve",
        prereq="mesh",
        tag="solve",
        check_inputs=check,
        inputs={"size": {"type": "int", "default": "$prereq.size"}, "speed": {"type": "float", "default": 2.0}},
    )
    bare = make_skill("bare", check_inputs=lambda self, resolved: ["first issue", 42])
    install_agents(("uav", [mesh, solve, bare]))
    return types.SimpleNamespace(orv=orvane_module.Orvane(str(work_dir)), calls=calls)


def test_issues_of_the_skill_follow_as_case_problems(hooked):
    assert validate(hooked.orv, [{"inputs": {"anything": 1}}, {"inputs": {}}], skill="bare", agent="uav") == [
        "`cases[0].inputs.anything` is not a valid input for agent `uav` and skill `bare`; valid input names are: none",
        "`cases[1].inputs`: first issue",
        "`cases[1].inputs`: 42",
    ]


def test_the_skill_judges_only_cases_whose_inputs_passed(hooked):
    cases = [{"inputs": {"speed": "fast", "zz": 1}}, {"inputs": {"size": 4}}]
    assert validate(hooked.orv, cases, skill="solve", agent="uav", pending_prereq_inputs={}) == [
        "`cases[0].inputs.speed` must match the skill input type `float`, but received str: 'fast'",
        "`cases[0].inputs.zz` is not a valid input for agent `uav` and skill `solve`; valid input names are: "
        "`size`, `speed`",
        "`cases[1].inputs`: size is 4",
    ]
    assert hooked.calls == [{"size": 4, "speed": 2.0}]


def test_a_missing_prerequisite_case_name_still_lets_the_inputs_be_checked(hooked):
    assert validate(hooked.orv, [{"inputs": {"size": 3}}], skill="solve", agent="uav") == [
        "`cases[0]` is missing the conditionally required key `prereq_case_name` (str) because skill `solve` "
        "requires prerequisite skill `mesh`",
        "`cases[0].inputs`: size is 3",
    ]


def test_inheritance_follows_the_named_prerequisite_case(hooked):
    first, second = configure(hooked.orv, "uav", "mesh", {"inputs": {"size": 1}}, {"inputs": {"size": 5}})
    # The prerequisite skill is bound to the second case now; a case that
    # names the first inherits the first case's stored size.
    assert validate(hooked.orv, [{"inputs": {}, "prereq_case_name": first}], skill="solve", agent="uav") == []
    assert validate(hooked.orv, [{"inputs": {}, "prereq_case_name": second}], skill="solve", agent="uav") == [
        "`cases[0].inputs`: size is 5"
    ]
    assert [call["size"] for call in hooked.calls] == [1, 5]


def test_pending_prerequisite_inputs_are_resolved_by_the_prerequisite_skill(hooked):
    cases = [{"inputs": {}}, {"inputs": {}, "prereq_case_name": "uav_mesh_0000"}]
    assert validate(hooked.orv, cases, skill="solve", agent="uav", pending_prereq_inputs={"size": None}) == [
        "`cases[1]` must not contain `prereq_case_name` because the prerequisite `mesh` case has not been created "
        "yet; the travenor binds its exact case name once that case exists"
    ]
    # The prerequisite's own default filled in the pending null size.
    assert [call["size"] for call in hooked.calls] == [1, 1]


@pytest.mark.parametrize("pending", [[], "x", 3])
def test_pending_inputs_must_be_a_dict(hooked, pending):
    with pytest.raises(TypeError, match=r"^Argument 'pending_prereq_inputs' has incorrect type \(expected dict"):
        validate(hooked.orv, [{"inputs": {}}], skill="solve", agent="uav", pending_prereq_inputs=pending)


def test_prerequisite_case_names(hooked, work_dir):
    (mesh_case,) = configure(hooked.orv, "uav", "mesh")
    hooked.orv.case_dirs[str(work_dir / "uav_other_0000")] = {"agent": "uav", "skills": {"solve"}}
    hooked.orv.case_dirs[str(work_dir / "foreign_0000")] = {"agent": "airfoil", "skills": {"mesh"}}
    names = [
        "  ",
        5,
        f" {mesh_case}",
        "uav_other_0000",
        "foreign_0000",
        "../work/" + mesh_case,
        str(work_dir / mesh_case),
        "mesh_0000",
    ]
    cases = [{"inputs": {}, "prereq_case_name": name} for name in names]
    assert validate(hooked.orv, cases, skill="solve", agent="uav") == [
        "`cases[0].prereq_case_name` must be a non-empty string",
        "`cases[1].prereq_case_name` must be a non-empty string",
        f"`cases[2].prereq_case_name` refers to unknown case ` {mesh_case}`",
        "prerequisite case `uav_other_0000` does not contain required prerequisite skill `mesh`",
        "prerequisite case `foreign_0000` belongs to agent `airfoil`, not `uav`",
        f"`cases[5].prereq_case_name` refers to unknown case `../work/{mesh_case}`",
        f"`cases[6].prereq_case_name` refers to unknown case `{work_dir / mesh_case}`",
        "`cases[7].prereq_case_name` refers to unknown case `mesh_0000`",
    ]
    # A prerequisite case that cannot be used leaves nothing to inherit from:
    # the skill is not asked to judge inputs resolved from elsewhere.
    assert hooked.calls == []


def test_a_prerequisite_case_of_another_agent(orv):
    (airfoil_case,) = configure(orv, AIRFOIL, MESH)
    cases = [{"inputs": {"span": 1.0}, "prereq_case_name": airfoil_case}]
    assert validate(orv, cases, skill=LIFT, agent=WING) == [
        f"prerequisite case `{airfoil_case}` belongs to agent `airfoil`, not `wing`"
    ]


@pytest.mark.parametrize("document", ["{not json", '{"other": {}}', None, "[" * 100_000 + "]" * 100_000])
def test_an_unreadable_advanced_document_makes_advanced_names_unknown(install_agents, make_assets, work_dir, document):
    assets = None if document is None else make_assets({"advanced_parameters.json": document})
    skill = make_skill("survey", assets=assets, inputs={"height": {"type": "float"}})
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    assert validate(orv, [{"inputs": {"growth_rate": 1}}], skill="survey", agent="uav") == [
        "`cases[0].inputs.growth_rate` is not a valid input for agent `uav` and skill `survey`; valid input names "
        "are: `height`"
    ]


def test_cfd_case_resolves_against_its_configured_mesh(orv):
    (mesh_case,) = configure(orv, AIRFOIL, MESH, {"inputs": {"naca": "0012", "chord": 2.0}})
    assert validate(orv, [{"inputs": {"alpha_deg": 3}, "prereq_case_name": mesh_case}], skill=CFD) == []


# The standard-input vocabulary: (type, default, value, accepted).
TYPE_TABLE = [
    ("int", 0, True, False),
    ("float", 0, True, False),
    ("float", 0, 3, True),
    ("int", 0, 3.0, False),
    ("int", 0, "3", False),
    ("int", 0, 10**30, True),
    ("str", "a", "", True),
    ("str", "a", b"x", False),
    ("list[str]", [], [], True),
    ("list[float]", [], [], True),
    ("list[list[float]]", [], [], True),
    ("list[str]", [], ["a", 1], False),
    ("list[float]", [], [1, "a"], False),
    ("list[float]", [], [1, True], False),
    ("list[float]", [], [1, 2.5], True),
    ("list[float]", [], (1, 2), False),
    ("list[list[float]]", [], [[1, 2.5], []], True),
    ("list[list[float]]", [], [[1, 2], 3], False),
    ("list[list[float]]", [], [1, 2], False),
    ("list[list[float]]", [], [(1, 2)], False),
    ("list[list[float]]", [], [[True]], False),
    # Compared exactly: another letter case, a blank or another type refuses all.
    ("Str", "a", "x", False),
    (" str", "a", "x", False),
    ("bool", False, True, False),
    (5, 0, 5, False),
    (None, 0, 0, False),
    ("dict", {}, {}, False),
    # Null: accepted while the default is null or absent, whatever the type.
    ("int", None, None, True),
    ("Str", None, None, True),
    ("int", 0, None, False),
    ("list[float]", [1.0], None, False),
]


@pytest.mark.parametrize(("declared", "default", "value", "accepted"), TYPE_TABLE)
def test_input_type_strings(install_agents, work_dir, declared, default, value, accepted):
    skill = make_skill(
        "typed", inputs={"x": {"type": declared, "default": default}}, check_inputs=lambda self, resolved: []
    )
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    problems = validate(orv, [{"inputs": {"x": value}}], skill="typed", agent="uav")
    expected = (
        []
        if accepted
        else [
            f"`cases[0].inputs.x` must match the skill input type `{declared}`, but received {type(value).__name__}: "
            f"{value!r}"
        ]
    )
    assert problems == expected


def test_an_input_without_default_accepts_null(install_agents, work_dir):
    skill = make_skill("typed", inputs={"x": {"type": "int"}}, check_inputs=lambda self, resolved: [])
    install_agents(("uav", [skill]))
    orv = orvane_module.Orvane(str(work_dir))
    assert validate(orv, [{"inputs": {"x": None}}], skill="typed", agent="uav") == []


@pytest.mark.parametrize("value", ["it's", 'say "it\'s"', "a\\b\n\t\x00", 1e16, 1e-05, 2.0, {"k": [None, False]}])
def test_values_are_quoted_as_the_host_prints_them(orv, value):
    (problem,) = validate(orv, [{"inputs": {"n_points": value}}])
    assert problem.endswith(f"received {type(value).__name__}: {value!r}")


# Checks of the shapes a skill's check_inputs may have; each notes what it
# was handed as the prerequisite case's inputs ("not handed" when nothing).
def check_defaulted(self, resolved, prereq_inputs=None):
    self.seen.append(prereq_inputs)
    return []


def check_keyword_only(self, resolved, *, prereq_inputs):
    self.seen.append(prereq_inputs)
    return []


def check_old(self, resolved):
    self.seen.append("not handed")
    return []


def check_positional_only(self, resolved, prereq_inputs="not handed", /):
    self.seen.append(prereq_inputs)
    return []


def check_options(self, resolved, **options):
    self.seen.append(options.get("prereq_inputs", "not handed"))
    return []


def prereq_pair(install_agents, work_dir, check):
    """A prerequisite skill "mesh" and a dependent "solve" checked by
    `check`; the Orvane and the dependent skill."""
    mesh = make_skill(
        "mesh", tag="mesh", inputs={"size": {"type": "int", "default": 1}, "grid": {"type": "str", "default": "fine"}}
    )
    solve = make_skill(
        "solve",
        prereq="mesh",
        tag="solve",
        check_inputs=check,
        inputs={"size": {"type": "int", "default": "$prereq.size"}},
    )
    solve.seen = []
    install_agents(("uav", [mesh, solve]))
    return orvane_module.Orvane(str(work_dir)), solve


@pytest.mark.parametrize(
    ("check", "handed"),
    [
        (check_defaulted, True),
        (check_keyword_only, True),
        (check_old, False),
        (check_positional_only, False),
        (check_options, False),
    ],
    ids=["defaulted", "keyword-only", "old", "positional-only", "options"],
)
def test_a_check_that_takes_them_is_handed_the_prerequisite_inputs(install_agents, work_dir, check, handed):
    orv, solve = prereq_pair(install_agents, work_dir, check)
    (mesh_case,) = configure(orv, "uav", "mesh", {"inputs": {"size": 5}})
    # Pending inputs as the prerequisite skill completes them, the named
    # case's stored inputs, and none for a case that names no case.
    assert validate(orv, [{"inputs": {}}], skill="solve", agent="uav", pending_prereq_inputs={"size": 3}) == []
    assert validate(orv, [{"inputs": {}, "prereq_case_name": mesh_case}], skill="solve", agent="uav") == []
    validate(orv, [{"inputs": {}}], skill="solve", agent="uav")
    expected = [{"size": 3, "grid": "fine"}, {"size": 5, "grid": "fine"}, None]
    assert solve.seen == (expected if handed else ["not handed"] * 3)


def test_what_a_check_does_with_the_prerequisite_inputs_stays_with_it(install_agents, work_dir):
    def check(self, resolved, prereq_inputs=None):
        self.seen.append((resolved["size"], dict(prereq_inputs)))
        prereq_inputs.clear()
        return []

    orv, solve = prereq_pair(install_agents, work_dir, check)
    assert (
        validate(orv, [{"inputs": {}}, {"inputs": {}}], skill="solve", agent="uav", pending_prereq_inputs={"size": 3})
        == []
    )
    assert solve.seen == [(3, {"size": 3, "grid": "fine"})] * 2


def test_a_skill_without_prerequisite_is_handed_none(install_agents, work_dir):
    bare = make_skill("bare", check_inputs=check_defaulted)
    bare.seen = []
    install_agents(("uav", [bare]))
    orv = orvane_module.Orvane(str(work_dir))
    assert validate(orv, [{"inputs": {}}], skill="bare", agent="uav", pending_prereq_inputs={"size": 3}) == []
    assert bare.seen == [None]
