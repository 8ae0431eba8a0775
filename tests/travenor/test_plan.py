"""The numbered plan of a build, and the warm-start support check it asks."""

from __future__ import annotations

import json

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import make_skill
from tests.travenor.helpers import RecordingOrvane, numbered, phase

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


def cases(count, advanced_at=()):
    return [
        {"inputs": {}, **({"advanced_parameters": {"p": 1}} if index in advanced_at else {})} for index in range(count)
    ]


@pytest.fixture
def warm_engine(install_agents, make_assets, work_dir):
    """Agent "airfoil" whose CFD skill offers the warm-start parameter through
    the shared block (and its mesh skill directly); agent "wing" whose lift
    skill lacks it and whose "broken" skill's document does not parse."""
    document = {
        "skill-commons": {"initialize_from": {"type": "str", "value": None}},
        MESH: {"initialize_from": {"type": "str", "value": None}},
        CFD: {"use-commons": ["initialize_from"], "p": {"type": "int", "value": 0}},
    }
    airfoil = make_assets({"advanced_parameters.json": json.dumps(document)})
    wing = make_assets({"advanced_parameters.json": json.dumps({"geometry": {}, "lift": {"p": {"value": 0}}})})
    broken = make_assets({"advanced_parameters.json": "{"})
    install_agents(
        ("airfoil", [make_skill(MESH, assets=airfoil), make_skill(CFD, prereq=MESH, assets=airfoil)]),
        (
            "wing",
            [
                make_skill("geometry", assets=wing),
                make_skill("lift", prereq="geometry", assets=wing),
                make_skill("broken", prereq="geometry", assets=broken),
                make_skill("bare", prereq="geometry"),
            ],
        ),
    )
    orv = RecordingOrvane(str(work_dir))
    loads = []
    real_loader = orv._load_skill_advanced_parameters

    def counting_loader(skill_obj):
        loads.append(skill_obj.name)
        return real_loader(skill_obj)

    orv._load_skill_advanced_parameters = counting_loader
    orv.loads = loads
    return travenor_module.Travenor(orv, str(work_dir))


def test_single_run_plan(warm_engine):
    assert warm_engine._build_plan("airfoil", None, MESH, {"cases": cases(1)}) == [
        "1. set_skill_inputs \u2014 configure 1 `generate-cfd-mesh` case(s) in one call",
        "2. run \u2014 submit all 1 `generate-cfd-mesh` case(s) in one call",
        "3. monitor_run \u2014 wait until the run finishes",
        "4. analyze \u2014 analyze the finished case(s) and review the results",
        "5. get_post_context \u2014 read and follow the post-analysis instructions",
    ]


@pytest.mark.parametrize(
    ("payload_cases", "expected"),
    [
        (cases(1, advanced_at=[0]), phase(1, MESH, advanced="the requested")),
        ([{"inputs": {}, "advanced_parameters": {}}], phase(1, MESH)),
        ([{"inputs": {}, "advanced_parameters": None}], phase(1, MESH)),
        (cases(3), phase(3, MESH)),
        (cases(3, advanced_at=[2]), phase(3, MESH, advanced="the requested")),
        (cases(2), phase(2, MESH)),
    ],
)
def test_plan_without_prerequisite(warm_engine, payload_cases, expected):
    # Warm start is never announced without a prerequisite, and not asked.
    assert warm_engine._build_plan("airfoil", None, MESH, {"cases": payload_cases}) == numbered(expected)
    assert warm_engine.orvane.loads == []


def test_shared_prerequisite_with_warm_start(warm_engine):
    plan = warm_engine._build_plan("airfoil", MESH, CFD, {"prereq_cases": cases(1), "cases": cases(3)})
    assert plan == [
        "1. set_skill_inputs \u2014 configure 1 `generate-cfd-mesh` case(s) in one call",
        "2. run \u2014 submit all 1 `generate-cfd-mesh` case(s) in one call",
        "3. monitor_run \u2014 wait until the run finishes",
        "4. analyze \u2014 analyze the finished case(s) and review the results",
        "5. get_post_context \u2014 read and follow the post-analysis instructions",
        "6. set_skill_inputs \u2014 configure 3 `run-cfd-simulation` case(s) in one call",
        "7. set_skill_advanced_parameters \u2014 apply the automatic warm-start `run-cfd-simulation` advanced "
        "parameters",
        "8. run \u2014 submit all 3 `run-cfd-simulation` case(s) in one call",
        "9. monitor_run \u2014 stop first, then check the status once the user asks",
        "10. analyze \u2014 analyze the finished case(s) and review the results",
        "11. get_post_context \u2014 read and follow the post-analysis instructions",
    ]
    assert warm_engine.orvane.loads == [CFD]
    assert warm_engine.orvane.skill_advanced_parameter_reads == set()


@pytest.mark.parametrize(
    ("agent", "prereq", "skill", "payload", "expected", "asked"),
    [
        # Requested parameters in one main case replace the automatic line's wording.
        (
            "airfoil",
            MESH,
            CFD,
            {"prereq_cases": cases(1), "cases": cases(3, advanced_at=[1])},
            numbered(phase(1, MESH), phase(3, CFD, advanced="the requested")),
            True,
        ),
        # The prerequisite phase never warm-starts, but shows its own requested parameters.
        (
            "airfoil",
            MESH,
            CFD,
            {"prereq_cases": cases(1, advanced_at=[0]), "cases": cases(2)},
            numbered(phase(1, MESH, advanced="the requested"), phase(2, CFD, advanced="the automatic warm-start")),
            True,
        ),
        # One prerequisite case per main case: no warm start, and no document read.
        (
            "airfoil",
            MESH,
            CFD,
            {"prereq_cases": cases(3), "cases": cases(3)},
            numbered(phase(3, MESH), phase(3, CFD)),
            False,
        ),
        (
            "airfoil",
            MESH,
            CFD,
            {"prereq_cases": cases(1), "cases": cases(1)},
            numbered(phase(1, MESH), phase(1, CFD)),
            False,
        ),
        # A skill without the parameter, or whose document cannot be read.
        (
            "wing",
            "geometry",
            "lift",
            {"prereq_cases": cases(1), "cases": cases(3)},
            numbered(phase(1, "geometry"), phase(3, "lift")),
            True,
        ),
        (
            "wing",
            "geometry",
            "broken",
            {"prereq_cases": cases(1), "cases": cases(2)},
            numbered(phase(1, "geometry"), phase(2, "broken")),
            True,
        ),
        (
            "wing",
            "geometry",
            "bare",
            {"prereq_cases": cases(1), "cases": cases(2)},
            numbered(phase(1, "geometry"), phase(2, "bare")),
            True,
        ),
    ],
)
def test_plan_with_prerequisite(warm_engine, agent, prereq, skill, payload, expected, asked):
    assert warm_engine._build_plan(agent, prereq, skill, payload) == expected
    assert bool(warm_engine.orvane.loads) is asked


@pytest.mark.parametrize(
    ("scenario", "payload", "expected"),
    [
        ("single-skill-single-run", {"cases": cases(1)}, numbered(phase(1, MESH))),
        (
            "single-skill-multi-run",
            {"cases": cases(4, advanced_at=[3])},
            numbered(phase(4, MESH, advanced="the requested")),
        ),
        (
            "single-skill-with-prereq-single-run",
            {"prereq_cases": cases(1), "cases": cases(1)},
            numbered(phase(1, MESH), phase(1, CFD)),
        ),
        # The stand-in CFD skill offers no warm start: no automatic line.
        (
            "single-skill-with-prereq-multi-run",
            {"prereq_cases": cases(1), "cases": cases(2)},
            numbered(phase(1, MESH), phase(2, CFD)),
        ),
        (
            "single-skill-with-prereq-multi-run",
            {"prereq_cases": cases(2), "cases": cases(2)},
            numbered(phase(2, MESH), phase(2, CFD)),
        ),
    ],
)
def test_plan_of_each_scenario_with_the_stand_in_skills(engine, scenario, payload, expected):
    prereq = MESH if "prereq_cases" in payload else None
    skill = CFD if prereq else MESH
    assert engine._validate_payload_structure(scenario, payload, "airfoil", skill, prereq) == []
    assert engine._build_plan("airfoil", prereq, skill, payload) == expected


def test_phase_plan_direct(warm_engine):
    assert warm_engine._phase_plan("airfoil", CFD, cases(2), automatic_warm_start="yes") == phase(
        2, CFD, advanced="the automatic warm-start"
    )
    assert warm_engine._phase_plan("airfoil", CFD, cases(2), 0) == phase(2, CFD)
    assert warm_engine._phase_plan("airfoil", CFD, []) == phase(0, CFD, wait=False)


@pytest.mark.parametrize(
    ("method", "arguments", "message"),
    [
        (
            "_phase_plan",
            ("airfoil", CFD, {"inputs": {}}),
            "Argument 'cases' has incorrect type (expected list, got dict)",
        ),
        ("_build_plan", ("airfoil", None, CFD, [1]), "Argument 'payload' has incorrect type (expected dict, got list)"),
        (
            "_build_plan",
            ("airfoil", None, CFD, {"cases": None}),
            "Argument 'cases' has incorrect type (expected list, got NoneType)",
        ),
        ("_build_plan", ("airfoil", 1, CFD, {}), "Argument 'prereq_skill' has incorrect type (expected str, got int)"),
    ],
)
def test_plan_argument_types(engine, method, arguments, message):
    with pytest.raises(TypeError) as error:
        getattr(engine, method)(*arguments)
    assert str(error.value) == message


@pytest.mark.parametrize(
    ("agent", "skill", "supported"),
    [
        ("airfoil", CFD, True),
        ("airfoil", MESH, True),
        ("wing", "lift", False),
        ("wing", "broken", False),
        ("wing", "bare", False),
        ("wing", "nothing", False),
        ("nobody", CFD, False),
    ],
)
def test_supports_warm_start(warm_engine, agent, skill, supported):
    assert warm_engine._supports_warm_start(agent, skill) is supported
    assert warm_engine.orvane.skill_advanced_parameter_reads == set()


def test_supports_warm_start_with_the_stand_in_skills(engine):
    assert engine._supports_warm_start("airfoil", CFD) is False
    with pytest.raises(TypeError, match=r"^Argument 'agent' has incorrect type \(expected str, got NoneType\)$"):
        engine._supports_warm_start(None, CFD)
