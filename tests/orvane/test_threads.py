"""Threads sharing one Orvane: one call runs at a time, a second thread's
call waits for it, so the skill objects the instance binds to cases are
never shared by two calls. Answers, case files and audit records always
agree. A skill's call back into the instance that called it is refused."""

from __future__ import annotations

import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import AUDIT_LOCK, LAUNCH_LOCKS, make_skill, read_audit, read_json

MESH = "generate-cfd-mesh"


def at_once(*calls):
    """Runs every call in a thread of its own, all released together; their
    results in order."""
    start = threading.Barrier(len(calls))

    def run(call):
        start.wait()
        return call()

    with ThreadPoolExecutor(len(calls)) as pool:
        return [future.result() for future in [pool.submit(run, call) for call in calls]]


def configure_labelled(orv, label: int, count: int):
    """`count` mesh cases, one call each, their chord naming the thread."""
    return lambda: [
        orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"chord": label + index / 1000}}])["cases"][0]
        for index in range(count)
    ]


def test_threads_configuring_the_same_skill_keep_their_own_inputs(orv, work_dir):
    answers = at_once(configure_labelled(orv, 1, 150), configure_labelled(orv, 2, 150))
    recorded = read_audit(work_dir)["cases"]
    for label, cases in zip((1, 2), answers):
        assert [case["inputs"]["chord"] for case in cases] == [label + index / 1000 for index in range(150)]
        for case in cases:
            name = case["case_name"]
            assert read_json(work_dir / name / "case_info.json")["inputs"] == case["inputs"]
            assert recorded[name]["inputs"] == case["inputs"]
    assert len(recorded) == 300
    assert orv._load_workflow() == read_audit(work_dir)


def test_threads_updating_parameters_of_the_same_skill_write_their_own_values(orv, work_dir):
    names = [
        case["case_name"] for case in orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"chord": 1.0}}] * 40)["cases"]
    ]
    halves = {1: names[:20], 2: names[20:]}

    def update(label: int):
        return lambda: [
            orv.set_skill_advanced_parameters(
                "airfoil", MESH, [{"case_name": name, "updates": {"report_precision": label}}]
            )["cases"][0]
            for name in halves[label]
        ]

    answers = at_once(update(1), update(2))
    recorded = read_audit(work_dir)["cases"]
    for label, cases in zip((1, 2), answers):
        assert [case["case_name"] for case in cases] == halves[label]
        for case in cases:
            assert case["updated_parameters"]["report_precision"]["value"] == label
            parameters = read_json(work_dir / case["case_name"] / "advanced_parameters.json")
            assert parameters[MESH]["report_precision"]["value"] == label
            assert recorded[case["case_name"]]["changed_advanced_parameters"] == {"report_precision": label}


def test_threads_running_cases_of_the_same_skill_run_each_once(light_agent, work_dir):
    orv = orvane_module.Orvane(str(work_dir))
    names = [workers.configure(orv, f"case {index}") for index in range(40)]
    halves = [names[:20], names[20:]]

    def run(half):
        return lambda: [orv.run(workers.AGENT, workers.SKILL, [name])["cases"][0] for name in half]

    answers = at_once(run(halves[0]), run(halves[1]))
    recorded = read_audit(work_dir)["cases"]
    for half, cases in zip(halves, answers):
        assert [case["case_name"] for case in cases] == half
        assert all(list(case) == ["case_name", "run"] and case["run"]["status"] == "running" for case in cases), (
            json.dumps(cases)
        )
    assert all(recorded[name]["phases"]["run"]["commands"] == ["Allrun.sh"] for name in names)


def calling_back(holder: dict, catch: bool):
    """A skill whose run configures one more case of its own skill on the
    instance that called it, then runs as usual."""

    def run(self) -> str:
        try:
            holder["orv"].set_skill_inputs("uav", "echo", [{"inputs": {}}])
        except RuntimeError as error:
            if not catch:
                raise
            holder["refused"] = str(error)
        return "ran"

    return make_skill("echo", tag="echo", run=run)


@pytest.mark.parametrize("catch", [True, False], ids=["skill goes on", "skill fails"])
def test_a_call_back_from_a_skill_is_refused_and_the_outer_call_acts_on_its_own_case(install_agents, work_dir, catch):
    holder: dict = {}
    install_agents(("uav", [calling_back(holder, catch)]))
    orv = holder["orv"] = orvane_module.Orvane(str(work_dir))
    (name,) = [case["case_name"] for case in orv.set_skill_inputs("uav", "echo", [{"inputs": {}}])["cases"]]
    refusal = (
        "RuntimeError: Orvane.set_skill_inputs was called from inside Orvane.run on the same instance (a skill "
        "calling back into the Orvane that called it): calls on one instance do not nest. Make the call once "
        "Orvane.run has returned."
    )

    if catch:
        (entry,) = orv.run("uav", "echo", [name])["cases"]
        assert entry["case_name"] == name == "uav_echo_0000"
        assert holder["refused"] == refusal.removeprefix("RuntimeError: ")
    else:
        with pytest.raises(RuntimeError) as raised:
            orv.run("uav", "echo", [name])
        assert f"{type(raised.value).__name__}: {raised.value}" == refusal

    recorded = read_audit(work_dir)["cases"]
    assert list(recorded) == [name]
    assert recorded[name]["phases"]["run"]["status"] == ("running" if catch else "fail")
    assert sorted(os.listdir(work_dir)) == sorted([name, "agent_workflow.json", AUDIT_LOCK, LAUNCH_LOCKS])
    # The instance serves the next call as usual.
    assert orv.set_skill_inputs("uav", "echo", [{"inputs": {}}])["cases"][0]["case_name"] == "uav_echo_0001"
