"""Threads sharing one Orvane: one call runs at a time, a second thread's
call waits for it, so the skill objects the instance binds to cases are
never shared by two calls. Answers, case files and audit records always
agree."""

from __future__ import annotations

import json
import threading
from concurrent.futures import ThreadPoolExecutor

import brenvik.orvane as orvane_module
from tests.faults import workers
from tests.helpers import read_audit, read_json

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
        for index in range(count)]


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
    names = [case["case_name"] for case in
             orv.set_skill_inputs("airfoil", MESH, [{"inputs": {"chord": 1.0}}] * 40)["cases"]]
    halves = {1: names[:20], 2: names[20:]}

    def update(label: int):
        return lambda: [orv.set_skill_advanced_parameters(
            "airfoil", MESH, [{"case_name": name, "updates": {"report_precision": label}}])["cases"][0]
            for name in halves[label]]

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
        assert all(list(case) == ["case_name", "run"] and case["run"]["status"] == "running" for case in cases), \
            json.dumps(cases)
    assert all(recorded[name]["phases"]["run"]["commands"] == ["Allrun.sh"] for name in names)
