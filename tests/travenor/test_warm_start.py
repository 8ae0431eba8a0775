"""The advanced-parameter step between a phase's configuration and its run:
the payload's advanced parameters and the automatic warm start of a batch
whose cases reuse one prerequisite case."""

from __future__ import annotations

import pytest

from tests.travenor.helpers import workflow_record

GEOMETRY, LIFT = "generate-wing-geometry", "estimate-wing-lift"
MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


def lift_record(
    phase="main",
    prereq_names=("g0",),
    cases=({}, {}, {}),
    prereq_cases=1,
    skill=LIFT,
    prereq_skill=GEOMETRY,
    agent="wing",
):
    payload = {
        "prereq_cases": [{"inputs": {}} for _ in range(prereq_cases)],
        "cases": [
            {"inputs": {}, **({"advanced_parameters": advanced} if advanced is not None else {})} for advanced in cases
        ],
    }
    return workflow_record(
        "wf-1",
        scenario="single-skill-with-prereq-multi-run",
        agent=agent,
        skill=skill,
        prereq_skill=prereq_skill,
        phase=phase,
        payload=payload,
        bindings={"prereq_case_names": list(prereq_names)},
    )


def advanced(agent, skill, *cases):
    return {
        "tool": "set_skill_advanced_parameters",
        "arguments": {
            "agent": agent,
            "skill": skill,
            "cases": [{"case_name": name, "updates": updates} for name, updates in cases],
        },
    }


def test_sweep_on_one_geometry_chains_each_case_to_the_one_before(engine, orv):
    call = engine._advanced_call(lift_record(), ["A", "B", "C"])
    assert call == advanced("wing", LIFT, ("B", {"initialize_from": "A"}), ("C", {"initialize_from": "B"}))
    assert list(call["arguments"]["cases"][0]) == ["case_name", "updates"]
    # The automatic step must pass the read gate of the agent's own reads.
    assert orv.skill_advanced_parameter_reads == {("wing", LIFT)}


@pytest.mark.parametrize(
    "record",
    [
        lift_record(prereq_names=("g0", "g1", "g2"), prereq_cases=3),  # one geometry per case
        lift_record(prereq_names=("g0", "g1")),  # names that do not pair
        lift_record(prereq_names=()),
        lift_record(phase="prereq", prereq_names=("g0", "g1", "g2")),  # the prerequisite phase's own cases
        lift_record(skill=CFD, prereq_skill=MESH, agent="airfoil"),  # a skill without the parameter
    ],
)
def test_nothing_chains_and_no_read_is_marked(engine, orv, record):
    assert engine._advanced_call(record, ["A", "B", "C"]) is None
    assert orv.skill_advanced_parameter_reads == set()


def test_payload_values_lay_over_the_automatic_ones(engine, orv):
    record = lift_record(cases=({"reference_speed": 40.0}, {"reference_speed": 45.0, "initialize_from": "X"}, None))
    call = engine._advanced_call(record, ["A", "B", "C"])
    # A's entry entered last but the cases follow the bound order; B's own value replaces the
    # automatic one and keeps its first place.
    assert call == advanced(
        "wing",
        LIFT,
        ("A", {"reference_speed": 40.0}),
        ("B", {"initialize_from": "X", "reference_speed": 45.0}),
        ("C", {"initialize_from": "B"}),
    )
    assert record["payload"]["cases"][1]["advanced_parameters"] == {"reference_speed": 45.0, "initialize_from": "X"}


@pytest.mark.parametrize(
    ("cases", "bound", "expected"),
    [
        # One case: the support check is not made, so nothing is marked either way.
        (({},), ["A"], None),
        (({"reference_speed": 30.0},), ["A"], [("A", {"reference_speed": 30.0})]),
        # An empty mapping is no advanced parameters.
        (({}, None), ["A", "B"], [("B", {"initialize_from": "A"})]),
        # Two payload cases against three names: the third gets only its warm start;
        # three against two: the third payload case is not applied.
        (
            ({"reference_speed": 1.0}, {}),
            ["A", "B", "C"],
            [("A", {"reference_speed": 1.0}), ("B", {"initialize_from": "A"}), ("C", {"initialize_from": "B"})],
        ),
        (({}, {}, {"reference_speed": 1.0}), ["A", "B"], [("B", {"initialize_from": "A"})]),
    ],
)
def test_payload_and_bound_names_pair_by_position(engine, cases, bound, expected):
    call = engine._advanced_call(lift_record(cases=cases), bound)
    assert call == (None if expected is None else advanced("wing", LIFT, *expected))


def test_a_name_that_empties_the_list_while_it_is_walked(engine):
    """The caller's list changes under the walk: every name was taken before."""
    bound = []

    class Emptying(str):
        def __hash__(self):
            if self == "B":
                bound.clear()
            return str.__hash__(self)

        __eq__ = str.__eq__

    bound.extend(Emptying(name) for name in ("A", "B", "C"))
    record = lift_record(skill=CFD, prereq_skill=MESH, agent="airfoil", cases=({"growth_rate": 1.1}, {}, {}))
    assert engine._advanced_call(record, bound) == advanced("airfoil", CFD, ("A", {"growth_rate": 1.1}))


def raising(error):
    def load(self, skill_obj):
        raise error

    return load


def test_a_single_case_makes_no_support_check(engine, orv, monkeypatch):
    monkeypatch.setattr(type(orv), "_load_skill_advanced_parameters", raising(AssertionError("checked")))
    assert engine._warm_start_updates(lift_record(cases=({},)), ["A"]) == {}


@pytest.mark.parametrize(
    ("agent", "skill", "supported"),
    [
        ("wing", LIFT, True),
        ("wing", GEOMETRY, False),
        ("airfoil", CFD, False),
        ("nobody", LIFT, False),  # an agent that is not loaded
        ("wing", "no-such-skill", False),
    ],
)
def test_support_check_answers_without_error_or_read(engine, orv, agent, skill, supported):
    assert engine._supports_warm_start(agent, skill) is supported
    assert orv.skill_advanced_parameter_reads == set()


def test_support_through_commons_and_unreadable_documents(engine, orv, monkeypatch):
    document = {
        "skill-commons": {"initialize_from": {"type": "str", "value": None}},
        LIFT: {"use-commons": ["initialize_from"]},
    }
    loader = type(orv)._load_skill_advanced_parameters

    def resolved(self, skill_obj):
        if skill_obj.name != LIFT:
            return loader(self, skill_obj)
        return ({LIFT: {"initialize_from": document["skill-commons"]["initialize_from"]}}, "packaged", None)

    monkeypatch.setattr(type(orv), "_load_skill_advanced_parameters", resolved)
    assert engine._supports_warm_start("wing", LIFT) is True
    for error in (OSError("gone"), KeyError(LIFT), ValueError("not JSON"), RecursionError("nested too deep")):
        monkeypatch.setattr(type(orv), "_load_skill_advanced_parameters", raising(error))
        assert engine._supports_warm_start("wing", LIFT) is False
    monkeypatch.setattr(type(orv), "_load_skill_advanced_parameters", raising(RuntimeError("plug-in fault")))
    with pytest.raises(RuntimeError, match="plug-in fault"):
        engine._supports_warm_start("wing", LIFT)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda e: e._advanced_call(None, []), "Argument 'workflow' has incorrect type (expected dict, got NoneType)"),
        (
            lambda e: e._advanced_call({}, ("A",)),
            "Argument 'bound_case_names' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda e: e._warm_start_updates({}, None),
            "Argument 'bound_case_names' has incorrect type (expected list, got NoneType)",
        ),
        (
            lambda e: e._supports_warm_start(None, LIFT),
            "Argument 'agent' has incorrect type (expected str, got NoneType)",
        ),
        (lambda e: e._supports_warm_start("wing", 3), "Argument 'skill' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_types(engine, call, message):
    with pytest.raises(TypeError) as raised:
        call(engine)
    assert str(raised.value) == message


def build_warm_started_sweep(engine, orv, origin):
    """The build of a sweep of two lift cases, the second warm-started from
    `origin`."""
    orv.get_pre_context("wing", GEOMETRY)
    for skill in (GEOMETRY, LIFT):
        orv.get_skill_input_info("wing", skill)
    orv.get_skill_advanced_parameters("wing", LIFT)
    payload = {
        "prereq_cases": [{"inputs": {}}],
        "cases": [
            {"inputs": {"alpha_deg": 2.0}},
            {"inputs": {"alpha_deg": 4.0}, "advanced_parameters": {"initialize_from": origin}},
        ],
    }
    return engine.build_workflow("single-skill-with-prereq-multi-run", "wing", LIFT, payload)


# Paths, and plain names of no case: the request configures wing_lift_0000
# and wing_lift_0001 only.
@pytest.mark.parametrize("origin", ["../outside", "/tmp/outside", "..", "wing_lift_0002", "wing_lift_0003"])
def test_a_warm_start_naming_no_case_is_refused_by_the_build(engine, orv, work_dir, origin):
    refused = build_warm_started_sweep(engine, orv, origin)
    assert refused == {
        "status": "workflow_order_error",
        "error_scope": "skill_precondition",
        "message": (
            "`payload.cases` cannot run: case [1]: initialize_from must name a case of the working "
            f"directory, got {origin!r}"
        ),
        "required_action": (
            "Leave `initialize_from` out of `payload.cases[1].advanced_parameters` (the workflow "
            "chains a sweep on one geometry itself), then call `verify_workflow` again."
        ),
    }
    assert engine.workflows == {} and list(work_dir.iterdir()) == []


@pytest.mark.parametrize("origin", ["earlier", "wing_lift_0002"])
def test_a_warm_start_from_a_case_of_the_working_directory_or_of_the_request_is_built(engine, orv, origin):
    """A case configured before (wing_lift_0000 here), or one the same
    request configures (it configures wing_lift_0001 and wing_lift_0002)."""
    [geometry] = [case["case_name"] for case in orv.set_skill_inputs("wing", GEOMETRY, [{"inputs": {}}])["cases"]]
    [earlier] = [
        case["case_name"]
        for case in orv.set_skill_inputs("wing", LIFT, [{"inputs": {}, "prereq_case_name": geometry}])["cases"]
    ]
    built = build_warm_started_sweep(engine, orv, earlier if origin == "earlier" else origin)
    assert built["status"] == "workflow_built", built
