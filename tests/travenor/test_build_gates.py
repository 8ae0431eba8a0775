"""The build gates: the metadata-read gates against Orvane's read-tracking
sets, and the skills' own scenario checks and warnings."""

from __future__ import annotations

import pytest

import brenvik.travenor as travenor_module
from tests.helpers import make_skill
from tests.travenor.helpers import RecordingOrvane

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


def test_pre_context_gate(engine, orv):
    assert engine._pre_context_error("airfoil", CFD, "payload.cases") is None  # no packaged pre-context
    expected = {
        "status": "workflow_order_error",
        "error_scope": "pre_context",
        "message": "Skill `generate-cfd-mesh` of agent `airfoil` defines extra setup instructions, but "
        "`get_pre_context` has not been called for it.",
        "required_action": "Call `get_pre_context`, follow every step it returns, then rebuild "
        "`payload.prereq_cases` and call `verify_workflow` again.",
        "next_tool_call": {"tool": "get_pre_context", "arguments": {"agent": "airfoil", "skill": MESH}},
    }
    assert engine._pre_context_error("airfoil", MESH, "payload.prereq_cases") == expected
    orv.pre_context_reads.add(("wing", MESH))
    orv.pre_context_reads.add(("airfoil", CFD))
    assert engine._pre_context_error("airfoil", MESH, "payload.prereq_cases") == expected
    orv.get_pre_context("airfoil", MESH)
    assert engine._pre_context_error("airfoil", MESH, "payload.prereq_cases") is None


def test_input_info_gate(engine, orv):
    expected = {
        "status": "workflow_order_error",
        "error_scope": "input_info",
        "message": "Cannot call `verify_workflow` for agent `airfoil` and skill `generate-cfd-mesh` before "
        "`get_skill_input_info` has been called.",
        "required_action": "Call `get_skill_input_info`, use its returned `input_info` to build `payload.cases`, "
        "then retry `verify_workflow`.",
        "next_tool_call": {"tool": "get_skill_input_info", "arguments": {"agent": "airfoil", "skill": MESH}},
    }
    assert engine._input_info_read_error("airfoil", MESH, "payload.cases") == expected
    orv.get_skill_input_info("airfoil", CFD)  # never marks the prerequisite pair
    assert engine._input_info_read_error("airfoil", MESH, "payload.cases") == expected
    assert engine._input_info_read_error("airfoil", CFD, "payload.cases") is None
    before = set(orv.skill_input_info_reads)
    engine._input_info_read_error("airfoil", MESH, "payload.prereq_cases")
    assert orv.skill_input_info_reads == before


def read_call(tool, skill):
    return {"tool": tool, "arguments": {"agent": "airfoil", "skill": skill}}


ADVANCED = {
    "prereq_cases": [{"inputs": {}, "advanced_parameters": {"growth_rate": 1.3}}],
    "cases": [{"inputs": {}, "advanced_parameters": {"lift_slope_correction": 0.9}}],
}
BUILD = ("single-skill-with-prereq-single-run", "airfoil", CFD, ADVANCED)


def test_missing_reads_are_those_the_gates_ask_for_in_their_order(engine, orv):
    reads = engine._missing_reads("airfoil", CFD, ADVANCED)
    # The selected skill's input information carries the prerequisite's, as
    # its advanced parameters do: no read follows one that records it.
    assert reads == [
        read_call("get_pre_context", MESH),
        read_call("get_skill_input_info", CFD),
        read_call("get_skill_advanced_parameters", MESH),
        read_call("get_skill_advanced_parameters", CFD),
    ]
    assert orv.skill_input_info_reads == set() and orv.pre_context_reads == set()
    assert engine.build_workflow(*BUILD)["next_tool_call"] == reads[0]

    # Orvane's own read records only the pair it reads: the prerequisite's
    # is then missing alone, and the build asks for it.
    orv.get_pre_context("airfoil", MESH)
    orv.get_skill_input_info("airfoil", CFD)
    reads = engine._missing_reads("airfoil", CFD, ADVANCED)
    assert reads[0] == read_call("get_skill_input_info", MESH) == engine.build_workflow(*BUILD)["next_tool_call"]
    for read in reads:
        getattr(orv, read["tool"])(**read["arguments"])
    assert engine._missing_reads("airfoil", CFD, ADVANCED) == []
    assert engine.build_workflow(*BUILD)["status"] == "workflow_built"


@pytest.mark.parametrize(
    "payload",
    [
        {},
        {"cases": "x"},
        {"cases": [1, {"advanced_parameters": "x"}, {"advanced_parameters": {}}]},
        {"prereq_cases": {"advanced_parameters": {"growth_rate": 1.3}}},
    ],
)
def test_missing_reads_of_a_payload_that_sets_no_advanced_parameter(engine, payload):
    assert engine._missing_reads("airfoil", CFD, payload) == [
        read_call("get_pre_context", MESH),
        read_call("get_skill_input_info", CFD),
    ]


@pytest.mark.parametrize(
    "payload", [ADVANCED, {"prereq_cases": [{"inputs": {}}], "cases": [{"inputs": {}}]}], ids=["advanced", "plain"]
)
def test_the_reads_the_list_names_are_what_a_read_through_the_engine_records(engine, payload):
    """A Python caller that makes the listed reads through the engine, as
    the server makes them, meets them in the list's order, each read taking
    exactly itself off the list, and then builds."""
    reads = engine._missing_reads("airfoil", CFD, payload)
    for done, read in enumerate(reads):
        assert engine._missing_reads("airfoil", CFD, payload) == reads[done:]
        assert engine.build_workflow(BUILD[0], "airfoil", CFD, payload)["next_tool_call"] == read
        engine._read_metadata(read["tool"], **read["arguments"])
    assert engine._missing_reads("airfoil", CFD, payload) == []
    assert engine.build_workflow(BUILD[0], "airfoil", CFD, payload)["status"] == "workflow_built"


@pytest.mark.parametrize("tool", ["get_skill_input_info", "get_pre_context", "get_skill_advanced_parameters"])
def test_a_read_through_the_engine_answers_as_orvane_does(engine, orv, tool):
    answer = engine._read_metadata(tool, "airfoil", CFD)
    expected = getattr(orv, tool)("airfoil", CFD)
    if tool == "get_skill_input_info":
        # With the prerequisite's input information, which it records as read.
        expected["prereq_input_info"] = orv.get_skill_input_info("airfoil", MESH)["input_info"]
    assert answer == expected


def test_missing_reads_argument_types(engine):
    with pytest.raises(TypeError, match=r"^Argument 'payload' has incorrect type \(expected dict"):
        engine._missing_reads("airfoil", CFD, [])
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        engine._missing_reads("nobody", CFD, {})
    with pytest.raises(ValueError, match="^Unsupported metadata read `get_post_context`.$"):
        engine._read_metadata("get_post_context", "airfoil", CFD)
    assert engine.orvane.pre_context_reads == set()
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        engine._read_metadata("get_pre_context", "nobody", CFD)


def test_pre_context_gate_lets_lookup_errors_through(engine):
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        engine._pre_context_error("nobody", MESH, "payload.cases")


@pytest.mark.parametrize("method", ["_pre_context_error", "_input_info_read_error"])
@pytest.mark.parametrize(
    ("arguments", "name"),
    [((None, MESH, "s"), "agent"), (("airfoil", 1, "s"), "skill"), (("airfoil", MESH, None), "scope")],
)
def test_gate_argument_types(engine, method, arguments, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str"):
        getattr(engine, method)(*arguments)


class Hooks:
    """Scenario hooks whose answers a test sets, recording their arguments."""

    def __init__(self):
        self.problem = None
        self.warning = None
        self.calls = []

    def check(self, skill, cases, work_dir):
        self.calls.append(("check", cases, work_dir))
        if isinstance(self.problem, Exception):
            raise self.problem
        return self.problem

    def warn(self, skill, cases, work_dir):
        self.calls.append(("warn", cases, work_dir))
        return self.warning


@pytest.fixture
def hooks():
    return Hooks()


@pytest.fixture
def hooked(install_agents, work_dir, hooks):
    skill = make_skill(
        "survey",
        check_scenario_cases=lambda self, cases, wd: hooks.check(self, cases, wd),
        warn_scenario_cases=lambda self, cases, wd: hooks.warn(self, cases, wd),
    )
    install_agents(("uav", [skill]))
    orv = RecordingOrvane(str(work_dir))
    orv.get_skill_input_info("uav", "survey")
    # The engine's own directory differs: the hooks get Orvane's.
    return travenor_module.Travenor(orv, str(work_dir / "elsewhere"))


def test_cases_that_can_run(hooked, hooks):
    cases = [{"inputs": {}}]
    assert hooked._skill_precondition_error("uav", "survey", cases, "cases") is None
    assert hooks.calls == [("check", cases, hooked.orvane.work_dir)]
    assert hooks.calls[0][1] is cases


@pytest.mark.parametrize(
    ("problem", "cases_key", "expected", "still_read"),
    [
        (
            {"message": "mesh too coarse", "required_action": "Refine it."},
            "cases",
            {"message": "`payload.cases` cannot run: mesh too coarse", "required_action": "Refine it."},
            True,
        ),
        (
            {"message": 3, "required_action": ["do", "this"], "reread_input_info": False},
            "prereq_cases",
            {"message": "`payload.prereq_cases` cannot run: 3", "required_action": ["do", "this"]},
            True,
        ),
        (
            {"message": 2.5, "required_action": "x", "next_tool_call": None, "reread_input_info": 0},
            "cases",
            {"message": "`payload.cases` cannot run: 2.5", "required_action": "x"},
            True,
        ),
        (
            {"message": "stale", "required_action": "Read again.", "reread_input_info": True},
            "cases",
            {"message": "`payload.cases` cannot run: stale", "required_action": "Read again."},
            False,
        ),
        (
            {
                "message": "m",
                "required_action": "a",
                "reread_input_info": "yes",
                "next_tool_call": {"tool": "get_skill_input_info", "arguments": {"agent": "uav", "skill": "survey"}},
            },
            "cases",
            {
                "message": "`payload.cases` cannot run: m",
                "required_action": "a",
                "next_tool_call": {"tool": "get_skill_input_info", "arguments": {"agent": "uav", "skill": "survey"}},
            },
            False,
        ),
    ],
)
def test_skill_problem_response(hooked, hooks, problem, cases_key, expected, still_read):
    hooks.problem = problem
    answer = hooked._skill_precondition_error("uav", "survey", [], cases_key)
    assert answer == {"status": "workflow_order_error", "error_scope": "skill_precondition", **expected}
    assert list(answer) == ["status", "error_scope", "message", "required_action"] + (
        ["next_tool_call"] if "next_tool_call" in expected else []
    )
    assert (("uav", "survey") in hooked.orvane.skill_input_info_reads) is still_read
    # Forgetting a pair that is already gone is no error.
    assert hooked._skill_precondition_error("uav", "survey", [], cases_key) == answer


@pytest.mark.parametrize(
    ("problem", "error", "still_read"),
    [
        ({}, KeyError, True),
        ({"required_action": "a"}, KeyError, True),
        ({"message": "m", "reread_input_info": True}, KeyError, False),
        ("not a mapping", AttributeError, True),
        (["message"], AttributeError, True),
        (RuntimeError("hook failed"), RuntimeError, True),
    ],
)
def test_malformed_problem_or_failing_hook_raises(hooked, hooks, problem, error, still_read):
    hooks.problem = problem
    with pytest.raises(error):
        hooked._skill_precondition_error("uav", "survey", [], "cases")
    assert (("uav", "survey") in hooked.orvane.skill_input_info_reads) is still_read


@pytest.mark.parametrize("warning", [None, "Two cases share one mesh.", 7])
def test_warning_is_passed_on_unchanged(hooked, hooks, warning):
    hooks.warning = warning
    cases = [{"inputs": {"x": 1}}]
    assert hooked._skill_precondition_note("uav", "survey", cases) == warning
    assert hooks.calls == [("warn", cases, hooked.orvane.work_dir)]


def test_skill_checks_let_lookup_errors_through(hooked):
    with pytest.raises(ValueError, match="^Unknown agent: nobody$"):
        hooked._skill_precondition_error("nobody", "survey", [], "cases")
    with pytest.raises(ValueError, match="Unknown skill"):
        hooked._skill_precondition_note("uav", "nothing", [])
    with pytest.raises(TypeError, match=r"^Argument 'cases_key' has incorrect type \(expected str, got NoneType\)$"):
        hooked._skill_precondition_error("uav", "survey", [], None)
