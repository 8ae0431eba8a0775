"""A skill's standard and advanced names straight from its metadata, without
recording a read, and the type match of one advanced value."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import make_skill
from tests.travenor.helpers import RecordingOrvane

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


@pytest.mark.parametrize(
    ("expected_type", "value", "matches"),
    [
        ("float", 3, True),
        ("float", 2.5, True),
        ("float", True, False),
        ("float", "2.5", False),
        ("int", 3, True),
        ("int", 3.0, False),
        ("int", False, False),
        ("int", 10**30, True),
        ("str", "3", True),
        ("str", 3, False),
        ("str", "", True),
        ("list[float]", [], True),
        ("list[float]", [1, 2.5], True),
        ("list[float]", [1, True], False),
        ("list[float]", (1.0,), False),
        ("list[float]", [[1.0]], False),
        ("list[str]", [], True),
        ("list[str]", ["a", "b"], True),
        ("list[str]", ["a", 1], False),
        ("list[str]", "ab", False),
        ("list[list[float]]", [[1.0]], False),
        ("list[list[float]]", [], False),
        ("Float", 1.0, False),
        (" float", 1.0, False),
        ("float ", 1.0, False),
        ("double", 1.0, False),
        ("bool", True, False),
        ("dict", {}, False),
        ("", "", False),
        *[(type_string, None, False) for type_string in ("str", "int", "float", "list[str]", "list[float]")],
    ],
)
def test_matches_type(engine, expected_type, value, matches):
    assert engine._matches_type(expected_type, value) is matches


def test_list_elements_are_read_through_the_host_iteration(engine):
    class Odd(list):
        def __iter__(self):
            return iter(["text"])

    assert engine._matches_type("list[str]", Odd([1, 2])) is True
    assert engine._matches_type("list[float]", Odd([1, 2])) is False


@pytest.mark.parametrize("expected_type", [None, 1, 1.5, ["float"]])
def test_declared_type_must_be_text(engine, expected_type):
    with pytest.raises(TypeError) as error:
        engine._matches_type(expected_type, 1.0)
    assert str(error.value) == (
        f"Argument 'expected_type' has incorrect type (expected str, got {type(expected_type).__name__})"
    )


def test_names_of_the_stand_in_skills(engine, orv):
    assert engine._skill_input_names("airfoil", CFD) == ["naca", "chord", "alpha_deg", "reynolds"]
    assert engine._skill_input_names("airfoil", CFD, advanced=True) == [
        "solver_name",
        "max_iterations",
        "hpc_partition",
        "lift_slope_correction",
        "report_precision",
    ]
    assert engine._skill_input_names("airfoil", MESH, 1) == [
        "solver_name",
        "hpc_partition",
        "growth_rate",
        "report_precision",
    ]
    assert engine._skill_input_names("airfoil", MESH, advanced=0) == ["naca", "n_points", "chord"]
    assert (orv.skill_input_info_reads, orv.skill_advanced_parameter_reads, orv.pre_context_reads) == (
        set(),
        set(),
        set(),
    )


def test_reads_recorded_earlier_stay_exactly_as_they_were(engine, orv):
    orv.get_skill_input_info("airfoil", CFD)
    orv.get_skill_advanced_parameters("airfoil", CFD)
    before = (set(orv.skill_input_info_reads), set(orv.skill_advanced_parameter_reads))
    engine._skill_input_names("airfoil", MESH)
    engine._skill_input_names("airfoil", MESH, True)
    assert (orv.skill_input_info_reads, orv.skill_advanced_parameter_reads) == before


@pytest.mark.parametrize(("agent", "skill"), [("nobody", CFD), ("airfoil", "no-such-skill")])
def test_unknown_pair_gives_no_names(engine, agent, skill):
    assert engine._skill_input_names(agent, skill) == []
    assert engine._skill_input_names(agent, skill, True) == []


def test_advanced_names_follow_the_skill_binding(engine, orv, work_dir):
    case = orv.set_skill_inputs("airfoil", MESH, [{"inputs": {}}])["cases"][0]["case_name"]
    local = Path(work_dir) / case / "advanced_parameters.json"
    document = json.loads(local.read_text())
    document[MESH]["mesh_only_here"] = {"type": "int", "value": 3}
    local.write_text(json.dumps(document))
    assert engine._skill_input_names("airfoil", MESH, True)[-1] == "mesh_only_here"


@pytest.fixture
def odd_skills(install_agents, make_assets, work_dir):
    """Skills whose metadata fails in the ways the name lookup absorbs, and
    one that fails in a way it does not."""
    no_block = make_assets({"advanced_parameters.json": json.dumps({"other": {}})})
    not_json = make_assets({"advanced_parameters.json": "{"})
    missing = make_assets({"readme.txt": "no document"})
    too_deep = make_assets({"advanced_parameters.json": "[" * 100_000 + "]" * 100_000})

    def failing_info(self):
        raise RuntimeError("input information service down")

    skills = [
        make_skill("no-block", assets=no_block, inputs={"a": {"type": "str"}}),
        make_skill("not-json", assets=not_json, inputs={"b": {"type": "str"}}),
        make_skill("no-document", assets=missing),
        make_skill("too-deep", assets=too_deep, inputs={"c": {"type": "str"}}),
        make_skill("no-assets"),
        make_skill("info-none", get_input_info=lambda self: None),
        make_skill("info-fails", get_input_info=failing_info),
    ]
    install_agents(("uav", skills))
    orv = RecordingOrvane(str(work_dir))
    return travenor_module.Travenor(orv, str(work_dir))


@pytest.mark.parametrize(
    ("skill", "standard", "advanced"),
    [
        ("no-block", ["a"], []),
        ("not-json", ["b"], []),
        ("no-document", [], []),
        ("no-assets", [], []),
        ("info-none", [], []),
        ("too-deep", ["c"], []),
    ],
)
def test_unreadable_metadata_gives_no_names(odd_skills, skill, standard, advanced):
    assert odd_skills._skill_input_names("uav", skill) == standard
    assert odd_skills._skill_input_names("uav", skill, True) == advanced


def test_other_errors_of_the_skill_pass_through(odd_skills):
    with pytest.raises(RuntimeError, match="input information service down"):
        odd_skills._skill_input_names("uav", "info-fails")


@pytest.mark.parametrize(("agent", "skill", "name"), [(None, CFD, "agent"), ("airfoil", b"x", "skill")])
def test_name_lookup_argument_types(engine, agent, skill, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str"):
        engine._skill_input_names(agent, skill)
