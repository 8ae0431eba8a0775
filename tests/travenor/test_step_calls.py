"""The step-call builders: each step's exact call derived from the workflow
record alone, following its current phase."""

from __future__ import annotations

import copy

import pytest

import brenvik.travenor as travenor_module
from tests.travenor.helpers import workflow_record

MESH, CFD = "generate-cfd-mesh", "run-cfd-simulation"


@pytest.fixture
def engine(tmp_path):
    return travenor_module.Travenor(object(), str(tmp_path))


def prereq_record(phase="prereq", prereq_names=("mesh_0",), names=None, cases=3, prereq_cases=1):
    bindings = {"prereq_case_names": list(prereq_names)}
    if names is not None:
        bindings["case_names"] = list(names)
    payload = {
        "prereq_cases": [{"inputs": {"naca": "0012"}} for _ in range(prereq_cases)],
        "cases": [
            {"inputs": {"alpha_deg": float(i)}, "advanced_parameters": {"max_iterations": 10 + i}} for i in range(cases)
        ],
    }
    return workflow_record(
        "wf-1",
        scenario="single-skill-with-prereq-multi-run",
        skill=CFD,
        prereq_skill=MESH,
        phase=phase,
        payload=payload,
        bindings=bindings,
    )


def test_phase_follows_the_record(engine):
    record = prereq_record()
    assert (engine._phase(record), engine._phase_skill(record), engine._phase_case_names(record)) == (
        "prereq",
        MESH,
        ["mesh_0"],
    )
    assert engine._monitor_wait(record)
    record = prereq_record(phase="main", names=["cfd_0", "cfd_1", "cfd_2"])
    assert (engine._phase(record), engine._phase_skill(record), engine._phase_case_names(record)) == (
        "main",
        CFD,
        ["cfd_0", "cfd_1", "cfd_2"],
    )
    assert not engine._monitor_wait(record)
    del record["phase"]
    assert (engine._phase(record), engine._phase_skill(record)) == ("main", CFD)


def test_calls_name_every_bound_case_in_table_order(engine):
    record = prereq_record()
    assert engine._run_call(record) == {
        "tool": "run",
        "arguments": {"agent": "airfoil", "skill": MESH, "case_names": ["mesh_0"]},
    }
    monitor = engine._monitor_call(record)
    assert monitor == {
        "tool": "monitor_run",
        "arguments": {"agent": "airfoil", "skill": MESH, "case_names": ["mesh_0"], "wait": True},
    }
    assert list(monitor) == ["tool", "arguments"] and list(monitor["arguments"]) == [
        "agent",
        "skill",
        "case_names",
        "wait",
    ]
    main = prereq_record(phase="main", names=["cfd_0", "cfd_1", "cfd_2"])
    assert engine._monitor_call(main)["arguments"] == {
        "agent": "airfoil",
        "skill": CFD,
        "case_names": ["cfd_0", "cfd_1", "cfd_2"],
        "wait": False,
    }
    # Analysis takes the caller's choice, an empty one included.
    assert engine._analyze_call(main, ["cfd_2", "cfd_0"])["arguments"] == {
        "agent": "airfoil",
        "skill": CFD,
        "case_names": ["cfd_2", "cfd_0"],
    }
    assert engine._analyze_call(main, [])["arguments"]["case_names"] == []


@pytest.mark.parametrize(("cases", "wait"), [(1, True), (2, False), (3, False), (0, False)])
def test_the_payload_not_the_binding_decides_the_wait(engine, cases, wait):
    record = prereq_record(phase="main", names=["cfd_0"], cases=cases)
    assert engine._monitor_wait(record) is wait


@pytest.mark.parametrize(
    ("prereq_names", "cases", "expected"),
    [
        # One prerequisite case serves every case; several pair up by position, up to the shorter list.
        (["m0"], 3, ["m0", "m0", "m0"]),
        (["m0", "m1", "m2"], 3, ["m0", "m1", "m2"]),
        (["m0", "m1"], 3, ["m0", "m1", None]),
        (["m0", "m1", "m2"], 2, ["m0", "m1"]),
        ([], 0, []),
    ],
)
def test_dependent_inputs_call(engine, prereq_names, cases, expected):
    # The same call in either phase: the selected skill with the prerequisite binding.
    for phase in ("prereq", "main"):
        record = prereq_record(phase=phase, prereq_names=prereq_names, cases=cases)
        payload = copy.deepcopy(record["payload"])
        call = engine._dependent_inputs_call(record)
        assert call["tool"] == "set_skill_inputs"
        assert list(call["arguments"]) == ["agent", "skill", "cases"] and call["arguments"]["skill"] == CFD
        built = call["arguments"]["cases"]
        assert [case.get("prereq_case_name") for case in built] == expected
        assert [case["inputs"] for case in built] == [case["inputs"] for case in payload["cases"]]
        # The advanced parameters stay in the payload for their own step.
        assert all(list(case) in (["inputs"], ["inputs", "prereq_case_name"]) for case in built)
        assert record["payload"] == payload


def test_dependent_call_without_a_bound_prerequisite_fails(engine):
    with pytest.raises(IndexError):
        engine._dependent_inputs_call(prereq_record(prereq_names=[]))


@pytest.mark.parametrize(
    ("change", "builder", "error"),
    [
        (lambda r: r.pop("bindings"), "_run_call", KeyError),
        (lambda r: r["bindings"].pop("prereq_case_names"), "_monitor_call", KeyError),
        (lambda r: r.pop("prereq_skill"), "_phase_skill", KeyError),
        (lambda r: r.pop("agent"), "_run_call", KeyError),
        (lambda r: r["payload"].pop("prereq_cases"), "_monitor_wait", KeyError),
        (lambda r: r.update(phase="setup"), "_phase_case_names", KeyError),
        (lambda r: r.update(phase=["prereq"]), "_monitor_wait", TypeError),
        (lambda r: r["bindings"].update(prereq_case_names=None), "_dependent_inputs_call", TypeError),
        (lambda r: r["payload"].update(cases="three"), "_dependent_inputs_call", TypeError),
    ],
)
def test_builders_raise_and_leave_the_record(engine, change, builder, error):
    record = prereq_record()
    change(record)
    before = copy.deepcopy(record)
    with pytest.raises(error):
        getattr(engine, builder)(record)
    assert record == before


def test_unknown_phase_counts_as_main_for_the_skill(engine):
    assert engine._phase_skill(prereq_record(phase="setup")) == CFD


@pytest.mark.parametrize(
    "builder",
    [
        "_phase",
        "_phase_skill",
        "_phase_case_names",
        "_monitor_wait",
        "_run_call",
        "_monitor_call",
        "_dependent_inputs_call",
    ],
)
def test_workflow_must_be_a_dictionary(engine, builder):
    with pytest.raises(TypeError, match=r"^Argument 'workflow' has incorrect type \(expected dict, got NoneType\)$"):
        getattr(engine, builder)(None)


def test_analyze_call_takes_a_list(engine):
    with pytest.raises(TypeError, match=r"^Argument 'case_names' has incorrect type \(expected list, got tuple\)$"):
        engine._analyze_call(prereq_record(), ("cfd_0",))
