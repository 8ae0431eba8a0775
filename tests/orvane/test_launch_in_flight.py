"""No case is launched while a launch of it is in flight: from the run the
audit file records as launched until the case's completion marker exists or
a monitor verdict ("pass" or "warning") newer than that run records its end. `validate_workflow`
refuses such a `run` with the way on, and `run` and `submit_run_batch`
raise before anything changes."""

from __future__ import annotations

import json
import sys
import types

import pytest

import brenvik.orvane as orvane_module
from tests.helpers import audit_bytes, wait_until
from tests.travenor import quick_agent
from tests.travenor.helpers import launches

AGENT, SHAPE = quick_agent.AGENT, quick_agent.SHAPE
TOKEN = "0123456789abcdef0123456789abcdef"
BATCHES = "_run_batches"


@pytest.fixture
def orv(monkeypatch, work_dir):
    """The quick agent (one-line runs) as the only installed agent, its runs
    native."""
    module = types.ModuleType(quick_agent.PACKAGE)
    module.QuickAgent = quick_agent.QuickAgent
    monkeypatch.setitem(sys.modules, quick_agent.PACKAGE, module)
    monkeypatch.setattr(orvane_module, "AGENT_REGISTRY", [{"name": quick_agent.PACKAGE, "class": "QuickAgent"}])
    monkeypatch.setenv("ORVANE_RUN_MODE", "native")
    return orvane_module.Orvane(str(work_dir))


def configure(orv, count):
    return [case["case_name"] for case in orv.set_skill_inputs(
        AGENT, SHAPE, [{"inputs": {"size": float(index)}} for index in range(count)])["cases"]]


def record(orv, name, phase, status):
    skill = orv.agents[AGENT].get_skill(SHAPE)
    orv._bind_existing_case_dir(AGENT, skill, name)
    orv._record_workflow_phase(AGENT, SHAPE, skill, phase, {"phase": phase, "status": status, "note": "recorded"})


def staged_with_token(work_dir, name, record_name):
    """The case's staging marker holds the token of a batch launch whose
    folder holds `record_name` (None: no folder)."""
    (work_dir / name / "Allrun.sh").write_text("#!/bin/bash\n")
    (work_dir / name / "run_batch_staged.json").write_text(json.dumps({"launch_token": TOKEN}))
    if record_name is not None:
        folder = work_dir / BATCHES / "quick_shape_20250101T000000Z"
        folder.mkdir(parents=True)
        (folder / record_name).write_text(json.dumps({"cases": [{"case_name": name, "launch_token": TOKEN}]}))


def refusal(names):
    quoted = ", ".join(f"`{name}`" for name in names)
    return {
        "status": "workflow_order_error",
        "error_scope": "case_names",
        "message": f"Cannot call `run` for case(s) {quoted} while a launch of each is still in flight.",
        "required_action": (f"Call `monitor_run` for agent `quick` and skill `shape` using exact case name(s) "
                            f"{quoted} until it returns `pass`, `warning` or `fail`, then call `run` again."),
        "next_tool_call": {"tool": "monitor_run",
                           "arguments": {"agent": AGENT, "skill": SHAPE, "case_names": names, "wait": True}},
    }


def files_of(work_dir):
    return sorted((str(path.relative_to(work_dir)), path.read_bytes()) for path in work_dir.rglob("*")
                  if path.is_file())


# Each row brings the case to a launch in flight.
def running(orv, work_dir, name):
    record(orv, name, "run", "running")


def submitted(orv, work_dir, name):
    record(orv, name, "run", "submitted")


def batch_launched(orv, work_dir, name):
    record(orv, name, "run", "staged")  # the launch took the staging marker


def batch_started_before_a_stop(orv, work_dir, name):
    record(orv, name, "run", "staged")
    staged_with_token(work_dir, name, "batch_started.json")


def monitored_too_early(orv, work_dir, name):
    record(orv, name, "run", "running")
    record(orv, name, "monitor_run", "timeout")


def re_run_after_a_verdict(orv, work_dir, name):
    record(orv, name, "monitor_run", "pass")
    record(orv, name, "run", "running")


def review_raised(orv, work_dir, name):
    """The skill's review raised while the run was going: the monitor records
    "fail" without the completion marker, which only the run's end leaves."""
    record(orv, name, "run", "running")
    skill = orv.agents[AGENT].get_skill(SHAPE)

    def review_run():
        raise OSError("log_run.txt is being written")

    skill.review_run = review_run
    try:
        monitored = orv.monitor_run(AGENT, SHAPE, [name], wait=False)
    finally:
        del skill.review_run
    assert monitored["cases"][0]["monitor_run"]["status"] == "fail"


IN_FLIGHT = [running, submitted, batch_launched, batch_started_before_a_stop, monitored_too_early,
             re_run_after_a_verdict, review_raised]


@pytest.mark.parametrize("launched", IN_FLIGHT, ids=[row.__name__ for row in IN_FLIGHT])
def test_a_case_in_flight_is_not_launched_again_and_nothing_changes(orv, work_dir, launched):
    first, other = configure(orv, 2)
    launched(orv, work_dir, first)
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[first]) == refusal([first])
    # Listed twice, and beside a case that may run: named once, nothing staged.
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[other, first, first]) == refusal([first])
    before = files_of(work_dir)
    expected = refusal([first])
    for case_names in ([first], [other, first, first]):
        with pytest.raises(RuntimeError) as raised:
            orv.run(AGENT, SHAPE, case_names)
        assert str(raised.value) == f"{expected['message']} {expected['required_action']}"
        assert files_of(work_dir) == before
    if launched is batch_started_before_a_stop:
        # Still staged, but the batch that took its staging is running it.
        with pytest.raises(RuntimeError) as raised:
            orv.submit_run_batch(AGENT, SHAPE, [first])
        message = expected["message"].replace("`run`", "`submit_run_batch`", 1)
        assert str(raised.value) == f"{message} {expected['required_action']}"
        assert files_of(work_dir) == before
    assert launches(work_dir, first) == launches(work_dir, other) == 0


def short(name):
    """A case name as `run` also takes it: without the agent's prefix."""
    return name.removeprefix(f"{AGENT}_")


# The names of a case in flight (`first`) and of one that may run (`other`),
# as a call lists them.
SHORT_NAMES = {
    "one_case": lambda first, other: [short(first)],
    "batch": lambda first, other: [short(other), short(first)],
    "short_and_exact": lambda first, other: [short(first), other, first],
}


@pytest.mark.parametrize("listed", SHORT_NAMES.values(), ids=SHORT_NAMES.keys())
def test_a_case_in_flight_named_without_the_agent_prefix_is_not_launched_again(orv, work_dir, listed):
    first, other = configure(orv, 2)
    running(orv, work_dir, first)
    before = files_of(work_dir)
    expected = refusal([first])
    with pytest.raises(RuntimeError) as raised:
        orv.run(AGENT, SHAPE, listed(first, other))
    assert str(raised.value) == f"{expected['message']} {expected['required_action']}"
    assert files_of(work_dir) == before
    assert launches(work_dir, first) == launches(work_dir, other) == 0


# Each row brings the case to a state from which it may be launched.
def finished(orv, work_dir, name):
    record(orv, name, "run", "running")
    (work_dir / name / "run_finished.pid").write_text("1\n")


def staged_and_never_launched(orv, work_dir, name):
    record(orv, name, "run", "staged")
    (work_dir / name / "run_batch_staged.json").write_text("{}")


def launch_failed(orv, work_dir, name):
    record(orv, name, "run", "fail")


def never_started_before_a_stop(orv, work_dir, name):
    """A launch stopped after it wrote its batch's record, before the batch
    started: the launch of the case gives that batch up first."""
    record(orv, name, "run", "staged")
    staged_with_token(work_dir, name, "batch_pending.json")


def ended_by_verdict(verdict):
    def ended(orv, work_dir, name):
        record(orv, name, "run", "running")
        if verdict == "fail":
            # A run that failed has left its marker; "fail" alone may be a
            # review that raised while the run went on (review_raised).
            (work_dir / name / "run_finished.pid").write_text("1\n")
        record(orv, name, "monitor_run", verdict)

    ended.__name__ = f"monitored_{verdict}"
    return ended


MAY_LAUNCH = [finished, staged_and_never_launched, launch_failed, never_started_before_a_stop,
              *(ended_by_verdict(verdict) for verdict in ("pass", "warning", "fail"))]


@pytest.mark.parametrize("state", MAY_LAUNCH, ids=[row.__name__ for row in MAY_LAUNCH])
def test_a_launch_that_ended_or_never_began_does_not_hold_the_case(orv, work_dir, state):
    [name] = configure(orv, 1)
    state(orv, work_dir, name)
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[name]) is None
    orv.run(AGENT, SHAPE, [name])
    assert wait_until(lambda: launches(work_dir, name) == 1, 30)
    if state is never_started_before_a_stop:
        folder = work_dir / BATCHES / "quick_shape_20250101T000000Z"
        assert sorted(path.name for path in folder.iterdir()) == ["batch_abandoned.json"]


def test_a_run_that_ended_may_run_again_and_a_batch_runs_a_case_listed_twice_twice(orv, work_dir):
    first, second = configure(orv, 2)
    orv.run(AGENT, SHAPE, [first])
    assert wait_until((work_dir / first / "run_finished.pid").exists, 30)
    audit = audit_bytes(work_dir)
    assert orv.validate_workflow("run", AGENT, SHAPE, case_names=[first, second, first]) is None
    assert audit_bytes(work_dir) == audit
    result = orv.run(AGENT, SHAPE, [first, second, first])
    assert [case["case_name"] for case in result["cases"]] == [first, second, first]
    # A run's script says it started before its command writes the launch
    # log, so the log is what is waited for.
    log = work_dir / quick_agent.LAUNCH_LOG
    assert wait_until(lambda: len(log.read_text().split()) == 4, 30)
    # The batch runs its cases one after another: the second run of the
    # case starts after its first in the batch has written its result.
    assert log.read_text().split() == [first, first, second, first]
    assert launches(work_dir, first) == 3 and launches(work_dir, second) == 1
