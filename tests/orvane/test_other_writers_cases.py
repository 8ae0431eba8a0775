"""An instance knows the cases other writers configured after it was made:
another instance of this process, or another process, each with its own
Orvane over the working directory. Asked about such a case, the instance
answers as a new instance over the directory would; a name no writer recorded
keeps its answer, and the skill objects stay bound to their own cases."""

from __future__ import annotations

import shutil

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import RUN_SECONDS, audit_parses, read_json, run_python, wait_until
from tests.travenor import quick_agent

AGENT, SHAPE, SOLVE = quick_agent.AGENT, quick_agent.SHAPE, quick_agent.SOLVE
UNKNOWN = "quick_shape_9999"

# Another process configures one shape case and prints its name.
WRITER = """
import sys
from tests.travenor import quick_agent
quick_agent.install()
import brenvik.orvane as orvane_module
orv = orvane_module.Orvane(sys.argv[1])
print(orv.set_skill_inputs("quick", "shape", [{"inputs": {"size": 2.0}}])["cases"][0]["case_name"])
"""


def configured_by_another_instance(work_dir) -> str:
    orv = orvane_module.Orvane(str(work_dir))
    return orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {"size": 2.0}}])["cases"][0]["case_name"]


def configured_by_another_process(work_dir) -> str:
    done = run_python("-c", WRITER, str(work_dir))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


WRITERS = {"another instance": configured_by_another_instance, "another process": configured_by_another_process}


@pytest.fixture(params=WRITERS.values(), ids=WRITERS.keys())
def writer(request):
    return request.param


@pytest.fixture
def quick(monkeypatch):
    """The quick agent as this process's only agent, its runs native."""
    quick_agent.install_for_test(monkeypatch)
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")


@pytest.fixture
def stale(quick, work_dir):
    """An Orvane made before the other writer configures, with a shape case
    of its own."""
    orv = orvane_module.Orvane(str(work_dir))
    orv.set_skill_inputs(AGENT, SHAPE, [{"inputs": {"size": 1.0}}])
    return orv


def bindings(orv) -> dict:
    skills = (orv.agents[AGENT].get_skill(skill) for skill in (SHAPE, SOLVE))
    return {skill.name: (skill.case_dir, skill.inputs) for skill in skills}


# The validators' checks of a named case: (tool, arguments) for a case name.
CHECKS = {
    "run": lambda name: ("run", {"agent": AGENT, "skill": SHAPE, "case_names": [name]}),
    "monitor_run": lambda name: ("monitor_run", {"agent": AGENT, "skill": SHAPE, "case_names": [name]}),
    "analyze": lambda name: (
        "analyze",
        {"agent": AGENT, "skill": SHAPE, "case_names": [name], "analysis_parameters": {"report_precision": 2}},
    ),
    "set_skill_advanced_parameters": lambda name: (
        "set_skill_advanced_parameters",
        {"agent": AGENT, "skill": SHAPE, "cases": [{"case_name": name, "updates": {"report_precision": 2}}]},
    ),
    "set_skill_inputs of a dependent": lambda name: (
        "set_skill_inputs",
        {"agent": AGENT, "skill": SOLVE, "cases": [{"inputs": {"angle": 1.0}, "prereq_case_name": name}]},
    ),
}


@pytest.mark.parametrize("check", CHECKS.values(), ids=CHECKS.keys())
def test_the_validators_know_a_case_another_writer_configured(stale, work_dir, writer, check):
    before = bindings(stale)
    tool, arguments = check(writer(work_dir))
    assert stale.validate_inputs(tool, **arguments) is None
    assert bindings(stale) == before


# Today's answers to a name of no case, word for word.
UNKNOWN_CASE_NAMES = (
    "Invalid `case_names`: `case_names[0]` refers to unknown case `{name}`; use the exact "
    "`case_name` returned by `set_skill_inputs`."
)
UNKNOWN_ANSWERS = {
    "run": UNKNOWN_CASE_NAMES,
    "monitor_run": UNKNOWN_CASE_NAMES,
    "analyze": UNKNOWN_CASE_NAMES,
    "set_skill_advanced_parameters": "Invalid `cases[]`: `cases[0].case_name` refers to unknown case `{name}`; call "
    "`set_skill_inputs` first.",
    "set_skill_inputs of a dependent": "Invalid `cases[]`: `cases[0].prereq_case_name` refers to unknown case "
    "`{name}`.",
}


def never_recorded(work_dir, writer) -> str:
    writer(work_dir)
    return UNKNOWN


def directory_removed(work_dir, writer) -> str:
    name = writer(work_dir)
    shutil.rmtree(work_dir / name)
    return name


NO_CASES = {"never recorded": never_recorded, "recorded, its directory removed": directory_removed}


@pytest.mark.parametrize("no_case", NO_CASES.values(), ids=NO_CASES.keys())
@pytest.mark.parametrize("check", CHECKS, ids=CHECKS.keys())
def test_a_name_of_no_case_keeps_its_answer(stale, work_dir, writer, check, no_case):
    name = no_case(work_dir, writer)
    tool, arguments = CHECKS[check](name)
    answer = stale.validate_inputs(tool, **arguments)
    assert answer["message"] == UNKNOWN_ANSWERS[check].format(name=name)
    assert answer == orvane_module.Orvane(str(work_dir)).validate_inputs(tool, **arguments)


def test_the_recovery_names_the_same_cases_a_new_instance_names(stale, work_dir, writer):
    other = writer(work_dir)
    arguments = {"agent": AGENT, "skill": SHAPE, "case_names": [UNKNOWN, other]}
    answer = stale.validate_inputs("run", **arguments)
    assert answer == orvane_module.Orvane(str(work_dir)).validate_inputs("run", **arguments)
    assert answer["configured_case_names"] == ["quick_shape_0000", other]
    assert f"`{other}`" not in answer["message"]


def launched(orv, work_dir, name) -> None:
    assert [case["case_name"] for case in orv.run(AGENT, SHAPE, [name])["cases"]] == [name]
    assert wait_until(lambda: (work_dir / name / "run_finished.pid").exists(), RUN_SECONDS)


def configured_on(orv, work_dir, name) -> None:
    (case,) = orv.set_skill_inputs(AGENT, SOLVE, [{"inputs": {"angle": 1.0}, "prereq_case_name": name}])["cases"]
    assert case["prereq_case_name"] == name
    assert read_json(work_dir / case["case_name"] / "case_info.json")["inputs"] == {"size": 2.0, "angle": 1.0}


CALLS = {"run": launched, "set_skill_inputs naming it as prerequisite": configured_on}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_calls_take_a_case_another_writer_configured(stale, work_dir, writer, call):
    call(stale, work_dir, writer(work_dir))


UNKNOWN_CALLS = {
    "run": (lambda orv: orv.run(AGENT, SHAPE, [UNKNOWN]), "Unknown case_name for agent `quick`: quick_shape_9999"),
    "bind": (
        lambda orv: orv._bind_existing_case_dir(AGENT, orv.agents[AGENT].get_skill(SHAPE), UNKNOWN),
        "Unknown case_name for agent `quick`: quick_shape_9999",
    ),
    "prerequisite": (
        lambda orv: orv._match_case_dir_for_prereq_skill(orv.agents[AGENT], SHAPE, UNKNOWN),
        "Prerequisite case `quick_shape_9999` was not found in this Orvane under {work}.",
    ),
}


@pytest.mark.parametrize(("call", "message"), UNKNOWN_CALLS.values(), ids=UNKNOWN_CALLS.keys())
def test_calls_on_a_name_no_writer_recorded_keep_their_error(stale, work_dir, writer, call, message):
    writer(work_dir)
    with pytest.raises(ValueError) as raised:
        call(stale)
    assert str(raised.value) == message.format(work=work_dir)


def test_the_only_prerequisite_case_is_found_though_another_writer_configured_it(quick, work_dir, writer):
    """A dependent case that names no prerequisite case takes the pair's only
    one, as a new instance would."""
    orv = orvane_module.Orvane(str(work_dir))
    other = writer(work_dir)
    found = orv._match_case_dir_for_prereq_skill(orv.agents[AGENT], SHAPE, None)
    assert found == str(work_dir / other)
    fresh = orvane_module.Orvane(str(work_dir))
    assert found == fresh._match_case_dir_for_prereq_skill(fresh.agents[AGENT], SHAPE, None)


def test_only_an_unknown_name_reads_the_audit_file_and_only_once_another_writer_changed_it(
    stale, work_dir, monkeypatch
):
    others = [
        case["case_name"]
        for case in orvane_module.Orvane(str(work_dir)).set_skill_inputs(
            AGENT, SHAPE, [{"inputs": {"size": float(size)}} for size in range(3)]
        )["cases"]
    ]
    parses = audit_parses(monkeypatch)

    def check(names: list[str]):
        return stale.validate_inputs("run", agent=AGENT, skill=SHAPE, case_names=names)

    # A case the instance knows costs no read, though another writer changed the file.
    assert check(["quick_shape_0000"]) is None
    assert parses == []
    # Names it does not know, many in one call: one read of the changed file.
    unknown = [f"quick_shape_{number}" for number in range(9000, 9200)]
    assert check(unknown + others)["message"].count("refers to unknown case") == len(unknown)
    assert len(parses) == 1
    assert check(others) is None
    assert check(unknown) is not None
    assert len(parses) == 1


def test_the_recovery_offers_only_cases_its_call_accepts(stale, work_dir, writer):
    """A recorded case whose directory is gone is no case: offering it would
    send the caller back to the same answer."""
    removed = directory_removed(work_dir, writer)
    arguments = {"agent": AGENT, "skill": SHAPE, "case_names": [UNKNOWN]}
    answer = stale.validate_inputs("run", **arguments)
    assert answer == orvane_module.Orvane(str(work_dir)).validate_inputs("run", **arguments)
    followed = answer["next_tool_call"]["arguments"]
    assert followed["case_names"] == ["quick_shape_0000"] and removed not in str(answer)
    assert stale.validate_inputs("run", **followed) is None


DAMAGED = {"no object": b"[]", "not UTF-8": b"\xff\xfe{"}


@pytest.mark.parametrize("content", DAMAGED.values(), ids=DAMAGED.keys())
@pytest.mark.parametrize("check", ["set_skill_advanced_parameters", "set_skill_inputs of a dependent"])
def test_an_audit_file_that_cannot_be_read_leaves_a_name_of_no_case_its_answer(stale, work_dir, check, content):
    (work_dir / "agent_workflow.json").write_bytes(content)
    tool, arguments = CHECKS[check](UNKNOWN)
    assert stale.validate_inputs(tool, **arguments)["message"] == UNKNOWN_ANSWERS[check].format(name=UNKNOWN)
    assert (work_dir / "agent_workflow.json").read_bytes() == content
