"""The envelope of set_skill_inputs, level by level: the container, its
entries, then each case's top-level keys."""

from __future__ import annotations

import pytest

from tests.orvane.validation.helpers import AIRFOIL, CFD, MESH

CONTAINER = {"cases": ["<dict>"]}


def envelope(orv, cases, skill=MESH, agent=AIRFOIL, **extra):
    return orv.validate_set_skill_inputs_structure({"agent": agent, "skill": skill, "cases": cases, **extra})


@pytest.mark.parametrize("cases", [None, {}, {"inputs": {}}, "cases", [], 0])
def test_container_that_is_no_non_empty_list(orv, cases):
    # Whatever the pair: the container answers before any lookup.
    for agent in (AIRFOIL, "nobody", None):
        assert envelope(orv, cases, agent=agent) == {
            "error_scope": "cases",
            "problems": ["must be a non-empty list of case dictionaries"],
            "correct_format": CONTAINER,
        }


def test_entries_that_are_no_dictionaries_are_named_by_position(orv):
    finding = envelope(orv, [{"wrong": 1}, 5, "text"], agent=None)
    assert finding == {
        "error_scope": "cases",
        "problems": ["case entries at indexes 1, 2 must be dictionaries"],
        "correct_format": CONTAINER,
    }
    assert list(finding) == ["error_scope", "problems", "correct_format"]
    assert envelope(orv, [[]])["problems"] == ["case entries at indexes 0 must be dictionaries"]


@pytest.mark.parametrize(("agent", "skill"), [("nobody", MESH), (AIRFOIL, "nope")])
def test_unknown_pair_with_a_sound_container_is_left_to_the_case_check(orv, agent, skill):
    assert envelope(orv, [{"stray": 1}], agent=agent, skill=skill) is None


@pytest.mark.parametrize(
    ("skill", "cases", "extra", "problems", "correct_format"),
    [
        (
            MESH,
            [{"inputs": {}, "prereq_case_name": "x"}],
            {},
            ["`cases[0]` contains unexpected keys: `prereq_case_name`"],
            {"inputs": "<dict>"},
        ),
        (
            CFD,
            [{"inputs": {}}],
            {},
            ["`cases[0]` is missing required key `prereq_case_name`"],
            {"inputs": "<dict>", "prereq_case_name": "<str>"},
        ),
        (
            CFD,
            [{"inputs": {}, "prereq_case_name": "x"}],
            {"pending_prereq_inputs": {}},
            ["`cases[0]` contains unexpected keys: `prereq_case_name`"],
            {"inputs": "<dict>"},
        ),
        (
            MESH,
            [{"inputs": [], "naca": "0012", "chord": 1, "zeta": 1, "Alpha": 2}],
            {},
            [
                "`cases[0].inputs` must be dict, but received list",
                "`cases[0]` has skill inputs at the wrong level: `chord`, `naca`; place them inside the `inputs` "
                "dictionary",
                "`cases[0]` contains unexpected keys: `Alpha`, `zeta`",
            ],
            {"inputs": "<dict>"},
        ),
        (MESH, [{}], {}, ["`cases[0]` is missing required key `inputs`"], {"inputs": "<dict>"}),
        (
            CFD,
            [{"inputs": {}, "prereq_case_name": 7}, {"inputs": {}, "prereq_case_name": None}],
            {},
            [
                "`cases[0].prereq_case_name` must be str, but received int",
                "`cases[1].prereq_case_name` must be str, but received NoneType",
            ],
            {"inputs": "<dict>", "prereq_case_name": "<str>"},
        ),
        # Keys that are no text are named by their text.
        (MESH, [{"inputs": {}, 5: 1}], {}, ["`cases[0]` contains unexpected keys: `5`"], {"inputs": "<dict>"}),
    ],
)
def test_case_keys(orv, skill, cases, extra, problems, correct_format):
    assert envelope(orv, cases, skill=skill, **extra) == {
        "error_scope": "cases[]",
        "problems": problems,
        "correct_format": correct_format,
    }


@pytest.mark.parametrize(
    ("skill", "cases", "extra"),
    [
        (CFD, [{"inputs": {"anything": 1}}], {"pending_prereq_inputs": {"naca": "0012"}}),
        (CFD, [{"inputs": {}, "prereq_case_name": ""}], {}),
        (MESH, [{"inputs": {}}, {"inputs": {"naca": 5}}], {}),
    ],
)
def test_sound_envelopes(orv, skill, cases, extra):
    assert envelope(orv, cases, skill=skill, **extra) is None


def test_problems_follow_case_order(orv):
    finding = envelope(orv, [{"inputs": {}}, {"x": 1}, {"inputs": {}, "naca": 1}])
    assert finding["problems"] == [
        "`cases[1]` is missing required key `inputs`",
        "`cases[1]` contains unexpected keys: `x`",
        "`cases[2]` has skill inputs at the wrong level: `naca`; place them inside the `inputs` dictionary",
    ]


def test_missing_keys_and_lookup_errors_reach_the_caller(orv):
    with pytest.raises(KeyError, match="cases"):
        orv.validate_set_skill_inputs_structure({"agent": AIRFOIL, "skill": MESH})
    with pytest.raises(KeyError, match="agent"):
        orv.validate_set_skill_inputs_structure({"skill": MESH, "cases": [{}]})
    with pytest.raises(TypeError, match=r"^Argument 'skill' has incorrect type \(expected str, got int\)$"):
        envelope(orv, [{}], skill=3)
