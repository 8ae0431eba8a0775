"""Advanced-parameter blocks of a payload: misplaced standard inputs, the
read gate, and names and values held to Orvane's own rules and wording."""

from __future__ import annotations

import json

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import make_skill
from tests.travenor.helpers import RecordingOrvane

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
CASES_PATH = "payload.cases[].advanced_parameters"
CFD_NAMES = "`hpc_partition`, `lift_slope_correction`, `max_iterations`, `report_precision`, `solver_name`"


def read_gate(agent, skill, path):
    return {
        "status": "workflow_order_error",
        "error_scope": "advanced_parameters",
        "message": f"Cannot include `{path}` for agent `{agent}` and skill `{skill}` before "
        "`get_skill_advanced_parameters` has been called.",
        "required_action": f"Call `get_skill_advanced_parameters`, use its returned `advanced_parameters` to build "
        f"`{path}`, then retry `verify_workflow`.",
        "next_tool_call": {"tool": "get_skill_advanced_parameters", "arguments": {"agent": agent, "skill": skill}},
    }


@pytest.mark.parametrize(
    "cases",
    [
        None,
        [],
        [{"inputs": {}}],
        [{"inputs": {}, "advanced_parameters": {}}],
        [{"inputs": {}, "advanced_parameters": None}, {"inputs": {}}],
    ],
)
def test_nothing_to_apply_needs_no_read(engine, orv, cases):
    assert engine._validate_advanced_group("airfoil", CFD, cases, "cases") is None
    assert orv.skill_advanced_parameter_reads == set()


def test_misplaced_standard_inputs_come_before_the_read_gate(engine):
    cases = [
        {"inputs": {}},
        {"inputs": {}, "advanced_parameters": {"solver_name": "x", "alpha_deg": 2.0, "naca": "0012"}},
    ]
    assert engine._validate_advanced_group("airfoil", CFD, cases, "cases") == {
        "status": "input_error",
        "error_scope": CASES_PATH,
        "message": f"Invalid `{CASES_PATH}`: `payload.cases[1].advanced_parameters.alpha_deg` is a standard input; "
        "move it to `payload.cases[1].inputs.alpha_deg`; `payload.cases[1].advanced_parameters.naca` is a "
        "standard input; move it to `payload.cases[1].inputs.naca`.",
        "required_action": "Move the listed standard inputs into their matching `inputs` dictionary, then call "
        "`verify_workflow` again with the corrected payload.",
    }


def test_read_gate(engine, orv):
    cases = [{"inputs": {}, "advanced_parameters": {"growth_rate": 1.1}}]
    assert engine._validate_advanced_group("airfoil", MESH, cases, "prereq_cases") == read_gate(
        "airfoil", MESH, "payload.prereq_cases[].advanced_parameters"
    )
    # Reading the selected skill's parameters records its prerequisite's too.
    orv.get_skill_advanced_parameters("airfoil", CFD)
    assert engine._validate_advanced_group("airfoil", MESH, cases, "prereq_cases") is None


def test_names_and_values_of_every_block_in_one_answer(engine, orv):
    orv.get_skill_advanced_parameters("airfoil", CFD)
    cases = [
        {"inputs": {}, "advanced_parameters": {"bogus": 1}},
        {"inputs": {}},
        {
            "inputs": {},
            "advanced_parameters": {
                "max_iterations": 2.5,
                "lift_slope_correction": 2,
                "solver_name": True,
                "report_precision": 3,
            },
        },
    ]
    assert engine._validate_advanced_group("airfoil", CFD, cases, "cases") == {
        "status": "input_error",
        "error_scope": CASES_PATH,
        "message": f"Invalid `{CASES_PATH}`: `cases[0].advanced_parameters.bogus` is not a valid advanced parameter "
        f"for agent `airfoil` and skill `run-cfd-simulation`; valid names are: {CFD_NAMES}; "
        "`cases[2].advanced_parameters.max_iterations` must match advanced parameter type `int`, but "
        "received float: 2.5; `cases[2].advanced_parameters.solver_name` must match advanced parameter "
        "type `str`, but received bool: True.",
        "required_action": f"Correct `{CASES_PATH}`, then call `verify_workflow` again with the same scenario.",
    }
    valid = [{"inputs": {}, "advanced_parameters": {"max_iterations": 10, "lift_slope_correction": 2}}]
    assert engine._validate_advanced_group("airfoil", CFD, valid, "cases") is None


@pytest.fixture
def probe(install_agents, make_assets, work_dir):
    """Skill "probe" whose metadata covers the odd kinds; "empty" has none."""
    block = {
        "mesh_size": {"type": "float", "value": 0.5},
        "Alpha": {"type": "int", "value": None},
        "beta": {"value": None},
        "gamma": {"type": 5, "value": 1},
        "frozen": {"type": "str"},
        "odd": 3,
        "labels": {"type": "list[str]", "value": []},
        "grid": {"type": "list[list[float]]", "value": []},
    }
    package = make_assets({"advanced_parameters.json": json.dumps({"probe": block, "empty": {}})})
    install_agents(
        (
            "uav",
            [
                make_skill("probe", assets=package, inputs={"speed": {"type": "float"}}),
                make_skill("empty", assets=package),
                make_skill("bare"),
            ],
        )
    )
    orv = RecordingOrvane(str(work_dir))
    return travenor_module.Travenor(orv, str(work_dir))


PROBE_NAMES = "`Alpha`, `beta`, `frozen`, `gamma`, `grid`, `labels`, `mesh_size`, `odd`"


def mismatch(name, declared, received):
    return (
        f"`cases[0].advanced_parameters.{name}` must match advanced parameter type `{declared}`, "
        f"but received {received}"
    )


@pytest.mark.parametrize(
    ("updates", "problems"),
    [
        ({"mesh_size": 2, "labels": ["a"], "Alpha": None, "beta": None}, []),
        ({"mesh_size": None}, [mismatch("mesh_size", "float", "NoneType: None")]),
        ({"mesh_size": "fine"}, [mismatch("mesh_size", "float", "str: 'fine'")]),
        ({"mesh_size": "it's"}, [mismatch("mesh_size", "float", 'str: "it\'s"')]),
        ({"labels": ["a", 1]}, [mismatch("labels", "list[str]", "list: ['a', 1]")]),
        ({"grid": [[1.0]]}, [mismatch("grid", "list[list[float]]", "list: [[1.0]]")]),
        ({"Alpha": 1.5}, [mismatch("Alpha", "int", "float: 1.5")]),
        # A missing or non-text declared type matches nothing: a problem, no error.
        ({"beta": 3}, [mismatch("beta", "None", "int: 3")]),
        ({"gamma": 1}, [mismatch("gamma", "5", "int: 1")]),
        ({"frozen": "x"}, ["advanced parameter `frozen` does not expose a writable `value`"]),
        ({"odd": None}, ["advanced parameter `odd` does not expose a writable `value`"]),
        (
            {"nope": 1, "mesh_size": 1.5},
            [
                "`cases[0].advanced_parameters.nope` is not a valid advanced parameter for agent `uav` and skill "
                "`probe`; "
                f"valid names are: {PROBE_NAMES}"
            ],
        ),
    ],
)
def test_block_validation(probe, updates, problems):
    assert probe._validate_advanced_updates("uav", "probe", updates, "cases[0]") == problems


def test_empty_metadata_block_lists_no_names(probe):
    assert probe._validate_advanced_updates("uav", "empty", {"x": 1}, "prereq_cases[0]") == [
        "`prereq_cases[0].advanced_parameters.x` is not a valid advanced parameter for agent `uav` and skill "
        "`empty`; valid names are: none"
    ]


def test_missing_type_in_a_payload_gives_a_problem_not_an_error(probe):
    probe.orvane.get_skill_advanced_parameters("uav", "probe")
    answer = probe._validate_advanced_group(
        "uav", "probe", [{"inputs": {}, "advanced_parameters": {"beta": 3}}], "cases"
    )
    assert answer["message"] == (
        f"Invalid `{CASES_PATH}`: `cases[0].advanced_parameters.beta` must match advanced parameter type `None`, "
        "but received int: 3."
    )


def test_unreadable_input_information_reports_nothing_as_misplaced(probe, install_agents):
    skill = probe.orvane._get_agent_skill_objs("uav", "probe")[1]
    skill.get_input_info = lambda: None
    cases = [{"inputs": {}, "advanced_parameters": {"speed": 1.0}}]
    assert probe._validate_advanced_group("uav", "probe", cases, "cases") == read_gate("uav", "probe", CASES_PATH)


def test_metadata_that_cannot_be_read_raises(probe):
    with pytest.raises(ValueError, match="does not define an asset package"):
        probe._validate_advanced_updates("uav", "bare", {"x": 1}, "cases[0]")


@pytest.mark.parametrize(
    ("method", "arguments", "message"),
    [
        (
            "_validate_advanced_updates",
            ("uav", "probe", [], "cases[0]"),
            "Argument 'updates' has incorrect type (expected dict, got list)",
        ),
        (
            "_validate_advanced_updates",
            ("uav", "probe", {}, None),
            "Argument 'case_path' has incorrect type (expected str, got NoneType)",
        ),
        (
            "_validate_advanced_group",
            ("uav", "probe", {}, "cases"),
            "Argument 'cases' has incorrect type (expected list, got dict)",
        ),
        (
            "_validate_advanced_group",
            ("uav", "probe", None, 0),
            "Argument 'cases_key' has incorrect type (expected str, got int)",
        ),
    ],
)
def test_argument_types(probe, method, arguments, message):
    with pytest.raises(TypeError) as error:
        getattr(probe, method)(*arguments)
    assert str(error.value) == message
