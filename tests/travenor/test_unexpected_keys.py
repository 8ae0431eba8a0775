"""Unexpected-key guidance: one focused message per key, with where the key
belongs when the payload format or the skill's own metadata knows it."""

from __future__ import annotations

import json

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import make_skill
from tests.travenor.helpers import RecordingOrvane

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"
CASE_NAME_HINT = (
    "; the workflow generates every case name from the agent and skill; do not include `case_name` in the build payload"
)


@pytest.mark.parametrize(
    ("key", "container", "skill", "prereq", "expected"),
    [
        ("case_name", "payload", CFD, MESH, "`payload.case_name` is unexpected" + CASE_NAME_HINT),
        ("case_name", "payload.cases[0]", CFD, None, "`payload.cases[0].case_name` is unexpected" + CASE_NAME_HINT),
        *[
            (
                word,
                "payload",
                CFD,
                None,
                f"`payload.{word}` is unexpected; `{word}` belongs to the separate `build_workflow` argument, not "
                "inside "
                "`payload`",
            )
            for word in ("scenario", "agent", "skill", "user_approved_recovery")
        ],
        ("skill", "payload.cases[0]", CFD, None, "`payload.cases[0].skill` is unexpected; remove it"),
        (
            "prereq_case_name",
            "payload",
            CFD,
            MESH,
            "`payload.prereq_case_name` is unexpected; the workflow creates `prereq_case_name` for selected cases "
            "after "
            "the prerequisite finishes; do not include it in the build payload",
        ),
        (
            "prereq_case_name",
            "payload.prereq_cases[0]",
            MESH,
            None,
            "`payload.prereq_cases[0].prereq_case_name` is unexpected; do not include `prereq_case_name` in the build "
            "payload; the workflow binds it automatically",
        ),
        ("inputs", "payload", CFD, None, "`payload.inputs` is unexpected; move it to `payload.cases[*].inputs`"),
        ("inputs", "payload", CFD, "", "`payload.inputs` is unexpected; move it to `payload.cases[*].inputs`"),
        (
            "advanced_parameters",
            "payload",
            CFD,
            MESH,
            "`payload.advanced_parameters` is unexpected; valid locations include "
            "`payload.prereq_cases[*].advanced_parameters`, `payload.cases[*].advanced_parameters`",
        ),
        (
            "alpha_deg",
            "payload",
            CFD,
            MESH,
            "`payload.alpha_deg` is unexpected; move it to `payload.cases[*].inputs.alpha_deg`",
        ),
        (
            "n_points",
            "payload",
            CFD,
            MESH,
            "`payload.n_points` is unexpected; move it to `payload.prereq_cases[*].inputs.n_points`",
        ),
        (
            "naca",
            "payload",
            CFD,
            MESH,
            "`payload.naca` is unexpected; valid locations include `payload.prereq_cases[*].inputs.naca`, "
            "`payload.cases[*].inputs.naca`",
        ),
        (
            "report_precision",
            "payload",
            CFD,
            MESH,
            "`payload.report_precision` is unexpected; valid locations include "
            "`payload.prereq_cases[*].advanced_parameters.report_precision`, "
            "`payload.cases[*].advanced_parameters.report_precision`",
        ),
        ("growth_rate", "payload", CFD, None, "`payload.growth_rate` is unexpected; remove it"),
        ("prereq_cases", "payload", CFD, None, "`payload.prereq_cases` is unexpected; remove it"),
        ("case_names", "payload", CFD, MESH, "`payload.case_names` is unexpected; remove it"),
        (
            "lift_slope_correction",
            "payload.cases[1]",
            CFD,
            None,
            "`payload.cases[1].lift_slope_correction` is unexpected; move it to "
            "`payload.cases[1].advanced_parameters.lift_slope_correction`",
        ),
        (
            "growth_rate",
            "payload.prereq_cases[0]",
            MESH,
            None,
            "`payload.prereq_cases[0].growth_rate` is unexpected; move it to "
            "`payload.prereq_cases[0].advanced_parameters.growth_rate`",
        ),
        (
            "alpha_deg",
            "payload.prereq_cases[0]",
            MESH,
            None,
            "`payload.prereq_cases[0].alpha_deg` is unexpected; remove it",
        ),
        (
            "naca",
            "payload.cases[2]",
            CFD,
            MESH,
            "`payload.cases[2].naca` is unexpected; move it to `payload.cases[2].inputs.naca`",
        ),
        ("", "payload", CFD, None, "`payload.` is unexpected; remove it"),
    ],
)
def test_hints(engine, key, container, skill, prereq, expected):
    assert engine._unexpected_payload_key_problem(key, container, "airfoil", skill, prereq) == expected


@pytest.fixture
def overlap_engine(install_agents, make_assets, work_dir):
    """Skill "survey" (prerequisite "plan"): "mach" is a standard input and an
    advanced parameter of "survey"; "shared" a standard input of both."""
    document = {"plan": {"depth": {"type": "int", "value": 1}}, "survey": {"mach": {"type": "float", "value": 0.5}}}
    package = make_assets({"advanced_parameters.json": json.dumps(document)})
    plan = make_skill("plan", assets=package, inputs={"shared": {"type": "str", "default": None}})
    survey = make_skill(
        "survey",
        prereq="plan",
        assets=package,
        inputs={"mach": {"type": "float", "default": 0.3}, "shared": {"type": "str", "default": None}},
    )
    install_agents(("uav", [plan, survey]))
    orv = RecordingOrvane(str(work_dir))
    return travenor_module.Travenor(orv, str(work_dir))


def test_key_that_is_input_and_advanced_parameter(overlap_engine):
    ask = overlap_engine._unexpected_payload_key_problem
    assert ask("mach", "payload", "uav", "survey", "plan") == (
        "`payload.mach` is unexpected; valid locations include `payload.cases[*].inputs.mach`, "
        "`payload.cases[*].advanced_parameters.mach`"
    )
    assert ask("mach", "payload.cases[0]", "uav", "survey", None) == (
        "`payload.cases[0].mach` is unexpected; move it to `payload.cases[0].inputs.mach`"
    )
    assert ask("depth", "payload.cases[0]", "uav", "plan", None) == (
        "`payload.cases[0].depth` is unexpected; move it to `payload.cases[0].advanced_parameters.depth`"
    )
    assert ask("shared", "payload", "uav", "survey", "plan") == (
        "`payload.shared` is unexpected; valid locations include `payload.prereq_cases[*].inputs.shared`, "
        "`payload.cases[*].inputs.shared`"
    )


@pytest.mark.parametrize(("agent", "skill"), [("nobody", CFD), ("airfoil", "no-such-skill")])
def test_metadata_that_cannot_be_read_gives_no_location(engine, agent, skill):
    assert engine._unexpected_payload_key_problem("naca", "payload", agent, skill, None) == (
        "`payload.naca` is unexpected; remove it"
    )
    assert engine._unexpected_payload_key_problem("naca", "payload.cases[0]", agent, skill, None) == (
        "`payload.cases[0].naca` is unexpected; remove it"
    )


def test_argument_types(engine):
    with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
        engine._unexpected_payload_key_problem(1, "payload", "airfoil", CFD, None)
    with pytest.raises(TypeError, match=r"^Argument 'prereq_skill' has incorrect type \(expected str, got bool\)$"):
        engine._unexpected_payload_key_problem("k", "payload", "airfoil", CFD, False)
