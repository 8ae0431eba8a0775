"""Inheritance of "$prereq.<field>" inputs: the caller's value, then the
pending prerequisite inputs, then a walk along the prerequisite chain of the
live skill objects (their stored inputs, then their advanced parameters)."""

from __future__ import annotations

import json
import os

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import make_skill

GEOM_PARAMETERS = {
    "skill-commons": {"area": {"type": "float", "value": 1.0}},
    "geom": {
        "use-commons": ["area"],
        "common-overrides": {"area": {"value": 3.5}},
        "span": {"type": "float", "value": 99.0},
        "bare": 7,
        "novalue": {"type": "float", "note": "no value here"},
    },
}


@pytest.fixture
def chain(install_agents, make_assets, work_dir):
    """Agent "uav": geom <- mid <- leaf. geom has packaged advanced
    parameters; mid has no asset package; leaf inherits through both."""
    package = make_assets({"advanced_parameters.json": json.dumps(GEOM_PARAMETERS)})
    geom = make_skill("geom", tag="geom", assets=package, inputs={"span": {"type": "float", "default": 10.0}})
    mid = make_skill("mid", prereq="geom", tag="mid", inputs={"chord": {"type": "float", "default": 1.0}})
    leaf = make_skill(
        "leaf",
        prereq="mid",
        tag="leaf",
        inputs={
            "alpha": {"type": "float", "default": 2.0},
            "span": {"type": "float", "default": "$prereq.span"},
            "chord": {"type": "float", "default": "$prereq.chord"},
            "area": {"type": "float", "default": "$prereq.area"},
        },
    )
    install_agents(("uav", [geom, mid, leaf]))
    orv = orvane_module.Orvane(str(work_dir))
    geom.inputs = {"span": 12.0}
    mid.inputs = {"chord": 0.8}
    return orv, orv.agents["uav"], geom, mid, leaf


def test_omitted_inputs_are_inherited_along_the_chain_after_the_callers_keys(chain):
    orv, agent_obj, _, _, leaf = chain
    given = {"alpha": 5.0, "extra": "kept"}

    resolved = orv._resolve_skill_inputs(agent_obj, leaf, given)

    # chord from mid's inputs, span from geom's inputs (mid has none),
    # area from geom's packaged advanced parameters (flattened, overridden).
    assert list(resolved.items()) == [("alpha", 5.0), ("extra", "kept"), ("span", 12.0), ("chord", 0.8), ("area", 3.5)]
    assert given == {"alpha": 5.0, "extra": "kept"}
    assert leaf.inputs == {}


def test_callers_value_wins_even_when_null_and_pending_inputs_win_over_skills(chain):
    orv, agent_obj, _, _, leaf = chain

    resolved = orv._resolve_skill_inputs(
        agent_obj, leaf, {"span": None, "area": 0.0}, {"chord": 2.5, "span": 1.0, "unused": True}
    )
    assert resolved == {"span": None, "area": 0.0, "chord": 2.5}

    # Pending inputs without the field (or empty) lead to the walk.
    assert orv._resolve_skill_inputs(agent_obj, leaf, {}, {})["chord"] == 0.8
    assert orv._resolve_skill_inputs(agent_obj, leaf, {}, {"other": 1})["span"] == 12.0


def test_standard_input_beats_advanced_parameter_of_the_same_skill(chain):
    orv, agent_obj, geom, mid, leaf = chain
    mid.inputs = {}
    # geom holds span both as input (12.0) and as advanced parameter (99.0).
    assert orv._resolve_skill_inputs(agent_obj, leaf, {"chord": 1.0})["span"] == 12.0
    geom.inputs = {}
    assert orv._resolve_skill_inputs(agent_obj, leaf, {"chord": 1.0})["span"] == 99.0


def test_advanced_value_comes_from_the_prerequisites_bound_case(chain, work_dir):
    orv, agent_obj, geom, _, leaf = chain
    case_dir = work_dir / "uav_geom_0003"
    case_dir.mkdir()
    geom.case_dir = str(case_dir)
    # Bound to a case without a case-local file: the packaged document.
    assert orv._resolve_skill_inputs(agent_obj, leaf, {})["area"] == 3.5

    (case_dir / "advanced_parameters.json").write_text(json.dumps({"geom": {"area": {"type": "float", "value": 9.25}}}))
    assert orv._resolve_skill_inputs(agent_obj, leaf, {})["area"] == 9.25


@pytest.mark.parametrize(
    ("param", "expected"),
    [
        ("area", (True, 3.5)),
        ("bare", (True, 7)),
        ("novalue", (True, {"type": "float", "note": "no value here"})),
        ("missing", (False, None)),
        ("use-commons", (False, None)),
    ],
)
def test_lookup_of_an_advanced_value(chain, param, expected):
    orv, _, geom, _, _ = chain
    assert tuple(orv._lookup_prereq_advanced_value(geom, param)) == expected


@pytest.mark.parametrize(
    "document",
    [
        None,  # bound case without a file, and no asset package
        "{not json",
        json.dumps({"someone-else": {"chord": {"value": 3.0}}}),  # no block for the skill
        json.dumps({"mid": {"use-commons": "chord"}}),  # invalid block
        json.dumps({"mid": {"use-commons": ["chord"]}}),  # unknown common parameter
        "[1, 2]",  # top level not an object
        json.dumps({"mid": ["chord"]}),  # block not an object
    ],
)
def test_unloadable_advanced_parameters_count_as_absent(chain, work_dir, document):
    orv, agent_obj, geom, mid, leaf = chain
    mid.inputs = {}
    geom.inputs = {"chord": 4.0}
    case_dir = work_dir / "uav_mid_0000"
    case_dir.mkdir()
    mid.case_dir = str(case_dir)
    if document is not None:
        (case_dir / "advanced_parameters.json").write_text(document)

    assert tuple(orv._lookup_prereq_advanced_value(mid, "chord")) == (False, None)
    assert orv._resolve_skill_inputs(agent_obj, leaf, {})["chord"] == 4.0


def test_missing_packaged_document_counts_as_absent(install_agents, make_assets, work_dir):
    package = make_assets({"template.txt": "no advanced parameters here"})
    base = make_skill("base", assets=package, inputs={})
    top = make_skill("top", prereq="base", inputs={"q": {"default": "$prereq.q"}})
    install_agents(("uav", [base, top]))
    orv = orvane_module.Orvane(str(work_dir))

    assert tuple(orv._lookup_prereq_advanced_value(base, "q")) == (False, None)
    with pytest.raises(ValueError, match="^Input `q` for skill `top` requests prereq input `q`"):
        orv._resolve_skill_inputs(orv.agents["uav"], top, {})


def test_default_prefix_is_exact_and_may_leave_an_empty_field(install_agents, work_dir):
    base = make_skill("base")
    top = make_skill(
        "top",
        prereq="base",
        inputs={
            "empty_field": {"default": "$prereq."},
            "upper": {"default": "$Prereq.span"},
            "blank": {"default": " $prereq.span"},
            "number": {"default": 3},
            "no_default": {"type": "str"},
        },
    )
    install_agents(("uav", [base, top]))
    orv = orvane_module.Orvane(str(work_dir))
    base.inputs = {"": "under the empty name", "span": 1.0}

    assert orv._resolve_skill_inputs(orv.agents["uav"], top, {}) == {"empty_field": "under the empty name"}


def _error(orv, agent_obj, skill, inputs=None, pending=None):
    with pytest.raises(ValueError) as raised:
        orv._resolve_skill_inputs(agent_obj, skill, inputs or {}, pending)
    return str(raised.value)


@pytest.mark.parametrize("prereq", [None, ""])
def test_inheriting_input_of_a_skill_without_prerequisite(install_agents, work_dir, prereq):
    solo = make_skill(
        "solo",
        prereq=prereq,
        inputs={"plain": {"default": 1}, "span": {"default": "$prereq.span"}, "later": {"default": "$prereq.x"}},
    )
    install_agents(("uav", [solo]))
    orv = orvane_module.Orvane(str(work_dir))
    agent_obj = orv.agents["uav"]

    assert _error(orv, agent_obj, solo) == (
        "Input `span` for skill `solo` requests prereq inheritance via `$prereq.span`, "
        "but the skill does not define `prereq_skill`."
    )
    # Pending inputs do not help a skill without prerequisite.
    assert _error(orv, agent_obj, solo, {"span": 1.0}, {"x": 2}).startswith("Input `later` for skill `solo`")
    # Set by the caller (null included), nothing is inherited and nothing fails.
    assert orv._resolve_skill_inputs(agent_obj, solo, {"span": None, "later": 0}) == {"span": None, "later": 0}


def test_field_found_nowhere_names_the_direct_prerequisite(chain):
    orv, agent_obj, geom, mid, leaf = chain
    mid.inputs, geom.inputs = {}, {}
    assert _error(orv, agent_obj, leaf, {"span": 1.0, "area": 1.0}) == (
        "Input `chord` for skill `leaf` requests prereq input `chord`, but it was not set as a standard input "
        "or advanced parameter in `mid` or any of its prerequisite skills."
    )


def test_prerequisite_cycles(install_agents, work_dir):
    looped = make_skill("looped", prereq="looped", inputs={"q": {"default": "$prereq.q"}})
    first = make_skill("first", prereq="second", inputs={"q": {"default": "$prereq.q"}})
    second = make_skill("second", prereq="first")
    install_agents(("uav", [looped, first, second]))
    orv = orvane_module.Orvane(str(work_dir))
    agent_obj = orv.agents["uav"]

    assert _error(orv, agent_obj, looped) == (
        "Detected a cyclic prereq chain while resolving input `q` for skill `looped` at `looped`."
    )
    assert _error(orv, agent_obj, first) == (
        "Detected a cyclic prereq chain while resolving input `q` for skill `first` at `second`."
    )
    # The skill itself is searched before the cycle is reported.
    looped.inputs = {"q": "from itself"}
    assert orv._resolve_skill_inputs(agent_obj, looped, {}) == {"q": "from itself"}


def test_unknown_skill_in_the_chain_reaches_the_caller(install_agents, work_dir):
    top = make_skill("top", prereq="ghost", inputs={"q": {"default": "$prereq.q"}})
    install_agents(("uav", [top]))
    orv = orvane_module.Orvane(str(work_dir))
    assert _error(orv, orv.agents["uav"], top) == "Unknown skill `ghost` for agent `uav`."


def test_wrongly_typed_arguments(chain):
    orv, agent_obj, geom, _, leaf = chain
    with pytest.raises(TypeError) as raised:
        orv._resolve_skill_inputs(agent_obj, leaf, [("span", 1.0)])
    assert str(raised.value) == "Argument 'inputs' has incorrect type (expected dict, got list)"
    with pytest.raises(TypeError) as raised:
        orv._lookup_prereq_advanced_value(geom, None)
    assert str(raised.value) == "Argument 'param_name' has incorrect type (expected str, got NoneType)"


def test_wing_lift_inherits_the_efficiency_set_on_the_geometry_case(orv):
    """Stand-in skills: `oswald_efficiency` is an advanced parameter of the
    wing geometry, read from the case its skill object is bound to."""
    geometry = orv.set_skill_inputs("wing", "generate-wing-geometry", [{"inputs": {"span": 8.0}}])
    case_name = geometry["cases"][0]["case_name"]
    orv.set_skill_advanced_parameters(
        "wing", "generate-wing-geometry", [{"case_name": case_name, "updates": {"oswald_efficiency": 0.7}}]
    )

    lift = orv.set_skill_inputs("wing", "estimate-wing-lift", [{"inputs": {"alpha_deg": 3.0}}])

    entry = lift["cases"][0]
    assert entry["inputs"] == {"alpha_deg": 3.0, "span": 8.0, "oswald_efficiency": 0.7}
    assert entry["prereq_case_name"] is None
    assert os.path.basename(orv.agents["wing"].get_skill("estimate-wing-lift").case_dir) == entry["case_name"]
